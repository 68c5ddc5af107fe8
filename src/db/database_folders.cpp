// Folder queries of Database: folder rows, the owner of a path and per-folder file reads.
#include "core/clock.h"
#include "core/folder_paths.h"
#include "db/database.h"

namespace vantorel {

namespace {

// Keeps the folder rows and answers which files belong to a folder. Setters address a folder by
// its exact path, while file reads turn that path into a text range or combine the range with a
// folder id. folder_for_path picks the owner when a file is stored, and backfill_file_folder_ids
// applies the same ownership rule later to files still without an id. Scan and schedule fields
// work together: a start counts as pending while it has a time and the folder has no last_scan.
std::string now_text() {
    return format_rfc3339(system_clock()->now());
}

// (folder id or -1, lower, upper): the parameters of kFolderFilesClause.
SqlParams folder_files_params(std::optional<int64_t> folder_id, std::string_view folder_path) {
    // The order of the three values is the order of the marks in kFolderFilesClause. A missing
    // folder id is bound as -1 instead of NULL, so the parameter list keeps its shape and the path
    // range still applies.
    FolderPathRange range = folder_path_range(folder_path);
    return {folder_id.value_or(-1), std::move(range.lower), std::move(range.upper)};
}

// For queries that go by path alone; files are found here whatever their folder_id says.
SqlParams range_params(std::string_view folder_path) {
    FolderPathRange range = folder_path_range(folder_path);
    return {std::move(range.lower), std::move(range.upper)};
}

ExtensionCount read_extension_count(RowReader& r) {
    // The reads follow the SELECT order extension, cnt, total_size; swapping two of them would mix
    // up the values.
    ExtensionCount e;
    e.extension = r.text();
    e.cnt = r.i64();
    e.total_size = r.i64();
    return e;
}

}  // namespace

Result<std::vector<FolderRecord>> Database::get_folders() const {
    return query_list<FolderRecord>(
        std::string("SELECT ") + kFolderColumns + " FROM folders ORDER BY path", {},
        read_folder_record);
}

// A path that conflicts with a stored folder is ignored, so adding it again keeps its id, priority
// and counts. New folders start enabled with priority 0 and a count of 0.
Status Database::insert_folder(std::string_view path) const {
    return run(
        "INSERT OR IGNORE INTO folders (path, enabled, priority, file_count, created_at) VALUES "
        "(?, 1, 0, 0, ?)",
        {path, now_text()});
}

Status Database::set_folder_scope(std::string_view path, std::string_view scope) const {
    return run("UPDATE folders SET scope = ? WHERE path = ?", {scope, path});
}

// Removes the folder row by exact path. Its files are handled separately by
// delete_files_by_folder_id or detach_files_from_folder, which need the folder id, so look that up
// before this call.
Status Database::delete_folder(std::string_view path) const {
    return run("DELETE FROM folders WHERE path = ?", {path});
}

// An empty optional means that the folder is not stored; a stored folder without a scope reads as
// 'picked'.
Result<std::optional<std::string>> Database::get_folder_scope(std::string_view path) const {
    return query_optional<std::string>(
        "SELECT COALESCE(scope, 'picked') FROM folders WHERE path = ?", {path},
        [](RowReader& row) { return row.text(); });
}

Result<std::optional<int64_t>> Database::folder_id_by_path(std::string_view path) const {
    return query_optional<int64_t>("SELECT id FROM folders WHERE path = ?", {path},
                                   [](RowReader& row) { return row.i64(); });
}

// Setting last_scan also takes the folder out of get_pending_scheduled_starts, which lists folders
// that have none.
Status Database::update_folder_stats(std::string_view path, int64_t file_count,
                                     std::string_view last_scan) const {
    return run("UPDATE folders SET file_count = ?, last_scan = ? WHERE path = ?",
               {file_count, last_scan, path});
}

Status Database::set_folder_indexing_in_progress(std::string_view path, bool flag) const {
    return run("UPDATE folders SET indexing_in_progress = ? WHERE path = ?",
               {SqlValue::flag(flag), path});
}

// An empty time stores NULL and so cancels a pending start.
Status Database::set_folder_scheduled_at(std::string_view path,
                                         const std::optional<std::string>& time) const {
    return run("UPDATE folders SET scheduled_at = ? WHERE path = ?", {time, path});
}

// A folder is listed while it has a scheduled time and no last_scan. The time itself is not
// compared with the clock here, so starts in the future are included.
Result<std::vector<ScheduleStore::ScheduledStart>> Database::get_pending_scheduled_starts() const {
    return query_list<ScheduledStart>(
        "SELECT path, scheduled_at FROM folders WHERE last_scan IS NULL AND scheduled_at IS NOT "
        "NULL ORDER BY path",
        {}, [](RowReader& r) {
            ScheduledStart start;
            start.path = r.text();
            start.scheduled_at = r.text();
            return start;
        });
}

// The time stamp makes an enabled folder eligible for summaries, and earlier stamps go first among
// folders of equal priority.
Status Database::mark_folder_fully_indexed(std::string_view path) const {
    return run("UPDATE folders SET fully_indexed_at = ? WHERE path = ?", {now_text(), path});
}

Status Database::set_folder_watcher_enabled(std::string_view path, bool flag) const {
    return run("UPDATE folders SET watcher_enabled = ? WHERE path = ?",
               {SqlValue::flag(flag), path});
}

// Both ends are written together, so an empty value clears that end and does not keep the old one.
Status Database::update_folder_active_hours(std::string_view path, std::optional<int64_t> start,
                                            std::optional<int64_t> end) const {
    return run("UPDATE folders SET active_hours_start = ?, active_hours_end = ? WHERE path = ?",
               {start, end, path});
}

Result<std::optional<ScheduleStore::FolderHours>> Database::get_folder_active_hours(
    std::string_view path) const {
    using Hours = FolderHours;
    return query_optional<Hours>(
        "SELECT active_hours_start, active_hours_end FROM folders WHERE path = ?", {path},
        [](RowReader& r) {
            // The start is read in its own statement because C++ leaves the order of function
            // arguments open; two reads inside the call could swap start and end.
            auto start = r.opt_i64();
            return Hours(start, r.opt_i64());
        });
}

// Writes the three settings together, so a caller changing one has to pass the current values of
// the others.
Status Database::update_folder_ai_flags(std::string_view path, bool transcribe_audio,
                                        bool analyze_video, int64_t max_media_minutes) const {
    return run(
        "UPDATE folders SET transcribe_audio = ?, analyze_video = ?, max_media_minutes = ? WHERE "
        "path = ?",
        {SqlValue::flag(transcribe_audio), SqlValue::flag(analyze_video), max_media_minutes, path});
}

// Larger numbers go first when pick_next_folder_for_summary chooses a folder.
Status Database::update_folder_priority(std::string_view path, int64_t priority) const {
    return run("UPDATE folders SET priority = ? WHERE path = ?", {priority, path});
}

// Loads the folders and lets owning_folder_index choose among their paths. An empty result means
// that no folder owns the path; a failed read is an error, which lets insert_file stop instead of
// storing a file without its folder.
Result<std::optional<FolderOwner>> Database::folder_for_path(std::string_view path) const {
    VANTOREL_ASSIGN_OR_RETURN(
        std::vector<FolderOwner> folders,
        query_list<FolderOwner>("SELECT id, path, COALESCE(scope, 'picked') FROM folders", {},
                                [](RowReader& r) {
                                    FolderOwner o;
                                    o.id = r.i64();
                                    o.path = r.text();
                                    o.scope = r.text();
                                    return o;
                                }));
    if (folders.empty()) return std::optional<FolderOwner>();
    // paths mirrors folders entry by entry, so the index found in one can be used in the other.
    std::vector<std::string> paths;
    paths.reserve(folders.size());
    for (const auto& f : folders) paths.push_back(f.path);
    auto index = owning_folder_index(path, paths);
    if (!index) return std::optional<FolderOwner>();
    return std::optional<FolderOwner>(std::move(folders[*index]));
}

// Maps the path of each file in the folder's range to its hash. A file stored without a hash is
// present with an empty optional, which differs from a path that is missing from the map.
Result<std::map<std::string, std::optional<std::string>>> Database::get_indexed_file_hashes(
    std::string_view folder_path) const {
    std::map<std::string, std::optional<std::string>> out;
    VANTOREL_TRY(query("SELECT path, content_hash FROM files WHERE path > ? AND path < ?",
                       range_params(folder_path), [&](RowReader& r) {
                           // The path needs its own statement: in an assignment C++ evaluates the
                           // right side first, so reading both in one line would take the hash
                           // from the path column.
                           std::string path = r.text();
                           out[std::move(path)] = r.opt_text();
                           return Status();
                       }));
    return out;
}

Result<IndexedFileStates> Database::get_indexed_file_states(std::string_view folder_path) const {
    IndexedFileStates out;
    // The path index yields the rows in path order; the texts are copied once, into `out`.
    VANTOREL_TRY(query(
        "SELECT path, content_hash, indexed_at FROM files WHERE path > ? AND path < ? ORDER BY "
        "path",
        range_params(folder_path), [&](RowReader& r) {
            const std::string_view path = r.text_view();
            const std::optional<std::string_view> hash = r.opt_text_view();
            // One reader call is left among the arguments, so the columns are still taken in the
            // order path, hash, indexed_at.
            out.add(path, hash, r.text_view());
            return Status();
        }));
    return out;
}

// Deletes the files matched by folder id or path range and returns their ids, so the caller can
// drop what it holds for them elsewhere.
Result<std::vector<int64_t>> Database::delete_files_by_folder_id(
    std::optional<int64_t> folder_id, std::string_view folder_path) const {
    // Built once and used for both the read and the delete, so the two statements select by the
    // same values.
    const SqlParams params = folder_files_params(folder_id, folder_path);
    std::vector<int64_t> ids;
    // One transaction: a file written between the read and the delete can be neither
    // deleted unreported nor left behind.
    VANTOREL_TRY(transaction([&](SqlConnection& conn) -> Status {
        VANTOREL_TRY(conn.query(std::string("SELECT id FROM files WHERE ") + kFolderFilesClause,
                                params, [&](RowReader& r) {
                                    ids.push_back(r.i64());
                                    return Status();
                                }));
        // Nothing matched, so the delete is skipped and the transaction ends successfully with an
        // empty list.
        if (ids.empty()) return {};
        VANTOREL_TRY(
            conn.execute(std::string("DELETE FROM files WHERE ") + kFolderFilesClause, params));
        return {};
    }));
    return ids;
}

// Counts the folder's files per extension, most frequent first. A path that has no folder row is
// no error: the id is then bound as -1 and the path range is used.
Result<std::vector<ExtensionCount>> Database::get_folder_extension_breakdown(
    std::string_view folder_path) const {
    VANTOREL_ASSIGN_OR_RETURN(const std::optional<int64_t> folder_id,
                              folder_id_by_path(folder_path));
    return query_list<ExtensionCount>(
        std::string("SELECT extension, COUNT(*) as cnt, COALESCE(SUM(size_bytes), 0) as "
                    "total_size FROM files WHERE ") +
            kFolderFilesClause + " GROUP BY extension ORDER BY cnt DESC",
        folder_files_params(folder_id, folder_path), read_extension_count);
}

// Keeps the files and clears their link. They then qualify for backfill_file_folder_ids, which may
// give them to another folder that owns their path.
Status Database::detach_files_from_folder(int64_t folder_id) const {
    return run("UPDATE files SET folder_id = NULL WHERE folder_id = ?", {folder_id});
}

// Gives files without a folder id the id of the folder that owns their path and returns how many
// rows changed. Files are read in pages of 5000 by ascending id. Updates are separate statements,
// so an error leaves earlier ones in place, and a later run continues with the rows still NULL.
Result<uint64_t> Database::backfill_file_folder_ids() const {
    using IdPath = std::pair<int64_t, std::string>;
    VANTOREL_ASSIGN_OR_RETURN(
        auto folders, query_list<IdPath>("SELECT id, path FROM folders", {}, [](RowReader& r) {
            int64_t id = r.i64();
            return std::make_pair(id, r.text());
        }));
    // Without folders no file can have an owner, so reading the files would be wasted work.
    if (folders.empty()) return uint64_t{0};
    std::vector<std::string> paths;
    for (const auto& f : folders) paths.push_back(f.second);

    uint64_t total = 0;
    int64_t last_id = 0;
    for (;;) {
        VANTOREL_ASSIGN_OR_RETURN(
            auto page, query_list<IdPath>(
                           "SELECT id, path FROM files WHERE folder_id IS NULL AND id > ? ORDER BY "
                           "id LIMIT 5000",
                           {last_id}, [](RowReader& r) {
                               int64_t id = r.i64();
                               return std::make_pair(id, r.text());
                           }));
        if (page.empty()) return total;
        // Files that no folder owns keep their NULL and would match the query again. Moving past
        // the last id of the page is what lets the loop reach an empty page and end.
        last_id = page.back().first;
        // Grouped by folder so that one UPDATE can serve many files with the same folder id.
        std::map<int64_t, std::vector<int64_t>> by_folder;
        for (const auto& [id, path] : page) {
            if (auto owner = owning_folder_index(path, paths))
                by_folder[folders[*owner].first].push_back(id);
        }
        for (const auto& [folder_id, ids] : by_folder) {
            // Caps the IN list at 500 ids: 1200 files of one folder run as 500, 500 and 200. With
            // the folder id in front, a statement binds at most 501 values.
            for (size_t start = 0; start < ids.size(); start += 500) {
                size_t n = std::min<size_t>(500, ids.size() - start);
                std::string sql = "UPDATE files SET folder_id = ? WHERE id IN (";
                SqlParams params = {folder_id};
                for (size_t i = 0; i < n; ++i) {
                    sql += i ? ",?" : "?";
                    params.emplace_back(ids[start + i]);
                }
                sql += ")";
                VANTOREL_ASSIGN_OR_RETURN(int64_t changed, execute(sql, params));
                total += static_cast<uint64_t>(changed);
            }
        }
    }
}

}  // namespace vantorel
