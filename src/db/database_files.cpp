// File and chunk queries of Database.
#include <set>

#include "core/clock.h"
#include "db/database.h"

namespace vantorel {

namespace {

// Reads and writes the files and chunks tables of an SQLite database. Fixed statements go to the
// shared run and query helpers, while calls that bind a variable number of values hold one pooled
// connection and cut the values into slices that fit its parameter limit. Storing a file first
// asks folder_for_path for the owning folder, so a folder has to be stored before its files if
// their rows are to carry its id. Rows become records through reader callbacks that take the
// columns in SELECT order, and errors travel back as Result or Status.
const std::string kSelectFiles = std::string("SELECT ") + kFileColumns + " FROM files";
// A reader takes columns by position, so a change to this column list needs a matching change in
// read_chunk_record; kFileColumns and read_file_record are tied in the same way.
const std::string kSelectChunks = std::string("SELECT ") + kChunkColumns + " FROM chunks";
// json_extract fails the whole statement on one malformed row, so it only sees valid JSON
// (CASE evaluates its branch lazily); a row whose metadata is not JSON has no caption.
constexpr const char* kImageCondition =
    "LOWER(extension) IN ('jpg','jpeg','png','gif','bmp','webp','tiff','tif','heic') AND "
    "(metadata_json IS NULL OR CASE WHEN json_valid(metadata_json) THEN "
    "json_extract(metadata_json, '$.ai_caption') END IS NULL)";

// A reader call takes the next column, so the id gets its own statement ahead of the text.
// find_chunks_containing uses this for (id, text) rows as well.
std::pair<int64_t, std::string> read_id_path(RowReader& r) {
    int64_t id = r.i64();
    return {id, r.text()};
}

// "?,?,?" for n marks.
std::string marks(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

// Escapes LIKE's wildcards with "!" so that a needle matches only itself.
std::string like_literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        // The escape character needs escaping too, or a "!" in the text would be read as the start
        // of an escape: "50%!" becomes "50!%!!".
        if (c == '!' || c == '%' || c == '_') out.push_back('!');
        out.push_back(c);
    }
    return out;
}

// Folds A to Z and leaves other bytes alone, as SQLite's built-in LOWER does, so needle and column
// are folded by the same rule.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// How many values one statement may bind on `conn`, leaving room for the fixed ones.
size_t parameter_budget(PooledConnection& conn, size_t fixed) {
    // The floor of 1 keeps the slice loops moving, since a slice of 0 would leave their start
    // index where it is. A limit of 999 with 0 fixed values gives 999; a limit of 5 with 8 fixed
    // gives 1.
    return static_cast<size_t>(std::max(1, conn->max_parameters() - static_cast<int>(fixed)));
}

}  // namespace

// Stores the file row alone and returns its id; insert_file_with_chunks writes the same row
// together with its chunks.
Result<int64_t> Database::insert_file(const FileRecord& f) const {
    // A failed read of the folders stops the write: a file stored without its folder would
    // fall out of that folder's counts and deletes.
    VANTOREL_ASSIGN_OR_RETURN(const std::optional<FolderOwner> owner, folder_for_path(f.path));
    std::optional<int64_t> folder_id;
    // Without an owner the column stays NULL, which is what backfill_file_folder_ids looks for
    // later.
    if (owner) folder_id = owner->id;
    VANTOREL_ASSIGN_OR_RETURN(PooledConnection conn, connection());
    // When REPLACE meets a conflicting row, SQLite deletes that row and inserts a new one. Columns
    // not listed here, such as summary_status, then fall back to their defaults, and an id read
    // before the call may no longer be valid.
    VANTOREL_TRY(conn->execute(
        "INSERT OR REPLACE INTO files (path, filename, extension, size_bytes, modified_at, "
        "indexed_at, content_hash, chunk_count, metadata_json, index_config_version, folder_id)\n"
        "               VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {f.path, f.filename, f.extension, f.size_bytes, f.modified_at, f.indexed_at, f.content_hash,
         f.chunk_count, f.metadata_json, kCurrentIndexConfigVersion, folder_id}));
    // SQLite keeps this value per connection, so it has to come from the connection that ran the
    // insert.
    return conn->last_insert_rowid();
}

// Writes the file and its chunks in one transaction, so readers do not see a file with half of its
// chunks. The folder lookup runs before the transaction starts.
Result<int64_t> Database::insert_file_with_chunks(const FileRecord& f,
                                                  const std::vector<ChunkRecord>& chunks) const {
    // A failed read of the folders stops the write: a file stored without its folder would
    // fall out of that folder's counts and deletes.
    VANTOREL_ASSIGN_OR_RETURN(const std::optional<FolderOwner> owner, folder_for_path(f.path));
    std::optional<int64_t> folder_id;
    if (owner) folder_id = owner->id;
    // Lives outside the lambda so that the id found inside the transaction can be returned after
    // it.
    int64_t file_id = 0;
    VANTOREL_TRY(transaction([&](SqlConnection& conn) -> Status {
        VANTOREL_TRY(conn.execute(
            "INSERT OR REPLACE INTO files (path, filename, extension, size_bytes, modified_at, "
            "indexed_at, content_hash, chunk_count, metadata_json, index_config_version, "
            "folder_id)\n"
            "               VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {f.path, f.filename, f.extension, f.size_bytes, f.modified_at, f.indexed_at,
             f.content_hash, f.chunk_count, f.metadata_json, kCurrentIndexConfigVersion,
             folder_id}));
        file_id = conn.last_insert_rowid();
        // SQLite may hand a replaced row's id out again, so chunks stored under this id are
        // cleared before the new ones go in.
        VANTOREL_TRY(conn.execute("DELETE FROM chunks WHERE file_id = ?", {file_id}));
        // Prepared once and reused for the whole list, which saves parsing the SQL again per
        // chunk.
        VANTOREL_ASSIGN_OR_RETURN(
            SqlStatement insert,
            conn.prepare("INSERT INTO chunks (file_id, chunk_index, text, token_count, "
                         "created_at, source_location) VALUES (?, ?, ?, ?, ?, ?)"));
        for (const ChunkRecord& c : chunks) {
            // The new file_id is bound here; the file_id inside the ChunkRecord is ignored, so
            // callers need not know it in advance.
            SqlParams p = {file_id,       c.chunk_index, c.text,
                           c.token_count, c.created_at,  c.source_location};
            VANTOREL_TRY(insert.bind(p));
            VANTOREL_TRY(insert.step());
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the next round depends on this.
            insert.reset();
        }
        return {};
    }));
    return file_id;
}

// Adds one chunk under the file_id held in the record. The chunk_count of the file row is not
// touched.
Result<int64_t> Database::insert_chunk(const ChunkRecord& c) const {
    VANTOREL_ASSIGN_OR_RETURN(PooledConnection conn, connection());
    VANTOREL_TRY(conn->execute(
        "INSERT INTO chunks (file_id, chunk_index, text, token_count, created_at, "
        "source_location) VALUES (?, ?, ?, ?, ?, ?)",
        {c.file_id, c.chunk_index, c.text, c.token_count, c.created_at, c.source_location}));
    return conn->last_insert_rowid();
}

// Replaces the whole JSON text. Keys that other queries rely on, such as summary, ai_caption and
// caption_pending, are gone unless the new text contains them.
Status Database::update_file_metadata(int64_t id, std::string_view metadata_json) const {
    return run("UPDATE files SET metadata_json = ? WHERE id = ?", {metadata_json, id});
}

// Changes path and filename and nothing else; extension and folder_id keep their stored values.
Status Database::update_file_path(int64_t id, std::string_view path,
                                  std::string_view filename) const {
    return run("UPDATE files SET path = ?, filename = ? WHERE id = ?", {path, filename, id});
}

// The text steers the summary queries: 'failed' keeps a file out of the owed count, and
// 'in_progress' is what count_summaries_in_progress counts.
Status Database::set_file_summary_status(int64_t id, std::string_view status) const {
    return run("UPDATE files SET summary_status = ? WHERE id = ?", {status, id});
}

// Matches the exact path. A path that is not stored deletes nothing, which SQL does not treat as
// an error.
Status Database::delete_file(std::string_view path) const {
    return run("DELETE FROM files WHERE path = ?", {path});
}

// Leaves the file row in place with its chunk_count unchanged.
Status Database::delete_chunks_by_file(int64_t file_id) const {
    return run("DELETE FROM chunks WHERE file_id = ?", {file_id});
}

// An unknown path gives an empty optional inside a successful Result, so callers can tell "not
// stored" from a failed read.
Result<std::optional<FileRecord>> Database::get_file_by_path(std::string_view path) const {
    return query_optional<FileRecord>(kSelectFiles + " WHERE path = ?", {path}, read_file_record);
}

Result<std::optional<FileRecord>> Database::get_file_by_id(int64_t id) const {
    return query_optional<FileRecord>(kSelectFiles + " WHERE id = ?", {id}, read_file_record);
}

Result<std::vector<FileRecord>> Database::get_all_files() const {
    return query_list<FileRecord>(kSelectFiles, {}, read_file_record);
}

// Rows come back in whatever order SQLite yields them, not in the order of ids, and ids without a
// row are left out. Callers that need a position have to match on the record's id.
Result<std::vector<FileRecord>> Database::get_files_by_ids(const std::vector<int64_t>& ids) const {
    std::vector<FileRecord> out;
    if (ids.empty()) return out;
    VANTOREL_ASSIGN_OR_RETURN(PooledConnection conn, connection());
    // The IN list is the sole user of parameters here, hence 0 fixed ones. With a limit of 999,
    // 2500 ids run as slices of 999, 999 and 502.
    const size_t slice = parameter_budget(conn, 0);
    for (size_t start = 0; start < ids.size(); start += slice) {
        size_t n = std::min(slice, ids.size() - start);
        SqlParams params(ids.begin() + static_cast<ptrdiff_t>(start),
                         ids.begin() + static_cast<ptrdiff_t>(start + n));
        VANTOREL_TRY(conn->query(kSelectFiles + " WHERE id IN (" + marks(n) + ")", params,
                                 [&](RowReader& r) {
                                     out.push_back(read_file_record(r));
                                     return Status();
                                 }));
    }
    return out;
}

// Returns one page, newest first, plus the number of files in the whole table so that a caller can
// work out the page count. A limit of 20 with an offset of 40 gives rows 41 to 60.
Result<std::pair<std::vector<FileRecord>, int64_t>> Database::get_recent_files_paginated(
    int64_t limit, int64_t offset) const {
    VANTOREL_ASSIGN_OR_RETURN(int64_t total, query_int("SELECT COUNT(*) FROM files"));
    VANTOREL_ASSIGN_OR_RETURN(
        auto files,
        query_list<FileRecord>(kSelectFiles + " ORDER BY indexed_at DESC LIMIT ? OFFSET ?",
                               {limit, offset}, read_file_record));
    return std::make_pair(std::move(files), total);
}

// Works in two steps: find the hashes shared by several files, then load the files of each hash.
// Groups come largest first, and within a group the file indexed earliest leads. Files without a
// hash are left out.
Result<std::vector<std::vector<FileRecord>>> Database::find_duplicate_hashes() const {
    VANTOREL_ASSIGN_OR_RETURN(
        auto hashes,
        query_list<std::string>("SELECT content_hash, COUNT(*) as cnt FROM files WHERE "
                                "content_hash IS NOT NULL GROUP BY content_hash HAVING cnt > 1 "
                                "ORDER BY cnt DESC",
                                {}, [](RowReader& r) { return r.text(); }));
    std::vector<std::vector<FileRecord>> groups;
    for (const std::string& hash : hashes) {
        VANTOREL_ASSIGN_OR_RETURN(
            auto group,
            query_list<FileRecord>(kSelectFiles + " WHERE content_hash = ? ORDER BY indexed_at ASC",
                                   {hash}, read_file_record));
        // The group is read by a later statement than the count, so files may have gone in
        // between; a group of one is no longer a duplicate.
        if (group.size() >= 2) groups.push_back(std::move(group));
    }
    return groups;
}

// Sorted by chunk_index, so the texts come in the order of their index and not of their insertion.
Result<std::vector<ChunkRecord>> Database::get_chunks_by_file(int64_t file_id) const {
    return query_list<ChunkRecord>(kSelectChunks + " WHERE file_id = ? ORDER BY chunk_index",
                                   {file_id}, read_chunk_record);
}

Result<std::vector<ChunkRecord>> Database::get_all_chunks() const {
    return query_list<ChunkRecord>(kSelectChunks, {}, read_chunk_record);
}

// Finds chunks whose text contains at least one needle, ignoring ASCII case, and returns (chunk
// id, text). No needles gives an empty list, but an empty needle becomes the pattern "%%", which
// matches any non-NULL text.
Result<std::vector<std::pair<int64_t, std::string>>> Database::find_chunks_containing(
    const std::vector<std::string>& needles) const {
    std::vector<std::pair<int64_t, std::string>> out;
    if (needles.empty()) return out;
    std::set<int64_t> seen;  // a chunk matching needles of two slices is listed once
    VANTOREL_ASSIGN_OR_RETURN(PooledConnection conn, connection());
    const size_t slice = parameter_budget(conn, 0);
    for (size_t start = 0; start < needles.size(); start += slice) {
        size_t n = std::min(slice, needles.size() - start);
        std::string sql = "SELECT id, text FROM chunks WHERE ";
        SqlParams params;
        for (size_t i = 0; i < n; ++i) {
            sql += i ? " OR LOWER(text) LIKE ? ESCAPE '!'" : "LOWER(text) LIKE ? ESCAPE '!'";
            // The needle is lowered and escaped before the outer wildcards are added, so those two
            // stay active: "50%" becomes "%50!%%".
            params.emplace_back("%" + like_literal(ascii_lower(needles[start + i])) + "%");
        }
        VANTOREL_TRY(conn->query(sql, params, [&](RowReader& r) {
            auto row = read_id_path(r);
            // insert reports whether the id was new, so the row is kept on its first match and
            // dropped on later ones.
            if (seen.insert(row.first).second) out.push_back(std::move(row));
            return Status();
        }));
    }
    return out;
}

// Replaces the text alone; the stored token_count stays as it was.
Status Database::update_chunk_text(int64_t id, std::string_view text) const {
    return run("UPDATE chunks SET text = ? WHERE id = ?", {text, id});
}

Result<int64_t> Database::count_files_with_pending_captions() const {
    return query_int(
        "SELECT COUNT(*) FROM files WHERE json_extract(metadata_json, '$.caption_pending') = 1");
}

// Takes the lowest ids first and keeps no cursor. A file leaves the list once its flag is cleared,
// so a caller that does not clear it gets the same file again.
Result<std::vector<std::pair<int64_t, std::string>>> Database::get_files_with_pending_captions(
    int64_t limit) const {
    return query_list<std::pair<int64_t, std::string>>(
        "SELECT id, path FROM files\n"
        "             WHERE json_extract(metadata_json, '$.caption_pending') = 1\n"
        "             ORDER BY id LIMIT ?",
        {limit}, read_id_path);
}

// Removes one key and keeps the rest of the metadata. Rows with NULL metadata stay NULL, and a
// missing key is no error.
Status Database::clear_caption_pending(int64_t id) const {
    return run(
        "UPDATE files SET metadata_json = json_remove(metadata_json, '$.caption_pending') WHERE "
        "id = ?",
        {id});
}

// A row without a version counts as version 0. Asked for version 3, rows with NULL or 2 are
// counted and rows with 3 are not.
Result<int64_t> Database::count_files_with_stale_index_config(int64_t version) const {
    return query_int("SELECT COUNT(*) FROM files WHERE COALESCE(index_config_version, 0) < ?",
                     {version});
}

// Uses the same test as the count above. Progress depends on mark_index_config_current or a fresh
// insert raising the version, since the query restarts from the lowest id.
Result<std::vector<std::pair<int64_t, std::string>>> Database::get_files_with_stale_index_config(
    int64_t version, int64_t limit) const {
    return query_list<std::pair<int64_t, std::string>>(
        "SELECT id, path FROM files\n"
        "             WHERE COALESCE(index_config_version, 0) < ?\n"
        "             ORDER BY id LIMIT ?",
        {version, limit}, read_id_path);
}

Status Database::mark_index_config_current(int64_t id, int64_t version) const {
    return run("UPDATE files SET index_config_version = ? WHERE id = ?", {version, id});
}

// Shares kImageCondition with list_image_files_without_caption, so the number and the list follow
// one rule.
Result<int64_t> Database::count_images_without_caption() const {
    return query_int(std::string("SELECT COUNT(*) FROM files WHERE ") + kImageCondition);
}

Result<std::vector<FileRecord>> Database::list_image_files_without_caption() const {
    return query_list<FileRecord>(kSelectFiles + " WHERE " + kImageCondition, {}, read_file_record);
}

// Lists the distinct text values of one metadata field in sorted order. A field outside the fixed
// set gives an empty list, not an error.
Result<std::vector<std::string>> Database::get_distinct_metadata_values(
    std::string_view field) const {
    std::vector<std::string> out;
    // Only these names are ever put into the statement text.
    static constexpr std::string_view kFields[] = {"camera", "artist", "album", "author", "genre"};
    if (std::find(std::begin(kFields), std::end(kFields), field) == std::end(kFields)) return out;
    // A JSON path is built into the text here, which is why the name is checked first. The limit
    // of 200 applies before non-text values are skipped, so fewer than 200 may come back.
    std::string sql = "SELECT DISTINCT json_extract(metadata_json, '$." + std::string(field) +
                      "') as v FROM files WHERE v IS NOT NULL AND v != '' ORDER BY v LIMIT 200";
    VANTOREL_TRY(query(sql, {}, [&](RowReader& r) {
        if (r.is_text(0)) out.push_back(r.text());  // numbers and other values are skipped
        return Status();
    }));
    return out;
}

// Groups by the extension as stored, so "JPG" and "jpg" form separate groups under SQLite's
// default comparison. A group whose sizes are NULL totals 0.
Result<std::vector<ExtensionCount>> Database::get_extension_counts() const {
    return query_list<ExtensionCount>(
        "SELECT extension, COUNT(*) as cnt, COALESCE(SUM(size_bytes), 0) as total_size FROM files "
        "GROUP BY extension ORDER BY cnt DESC",
        {}, [](RowReader& r) {
            ExtensionCount e;
            e.extension = r.text();
            e.cnt = r.i64();
            e.total_size = r.i64();
            return e;
        });
}

}  // namespace vantorel
