// Summary bookkeeping, statistics and maintenance statements of Database.
#include <array>

#include "core/folder_paths.h"
#include "db/database.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// Tracks which files still need a summary, reports index statistics and runs whole-database
// upkeep. Summary work starts with pick_next_folder_for_summary, which finds a fully indexed
// folder that still owes summaries, and goes on with find_next_file_to_summarise inside it. Counts
// and picks share the same SQL conditions, so a folder with a positive owed count has a file to
// offer. The clearing calls run as one transaction, while compact has to work outside one.
constexpr std::array<std::string_view, 39> kSummarisable = {
    "pdf",  "docx", "doc",  "txt", "md",   "rtf", "odt", "epub", "pptx", "ppt",
    "odp",  "xlsx", "xls",  "ods", "csv",  "py",  "js",  "ts",   "tsx",  "jsx",
    "rs",   "go",   "java", "c",   "cpp",  "h",   "hpp", "cs",   "rb",   "php",
    "html", "json", "yaml", "yml", "toml", "ini", "xml", "sh",   "sql"};

// A fragment that starts and ends with AND, so it has to stand between two other conditions. A
// file owes a summary when it has chunks, has none stored and is not marked 'failed'.
constexpr const char* kOwedCondition =
    " AND chunk_count > 0 AND (metadata_json IS NULL OR json_extract(metadata_json, '$.summary') "
    "IS NULL) AND COALESCE(summary_status, 'none') != 'failed' AND ";
// Looks at the stored summary and not at summary_status. A 'failed' file without a summary is
// therefore counted neither here nor as owed.
constexpr const char* kHasSummaryCondition =
    " AND chunk_count > 0 AND metadata_json IS NOT NULL AND json_extract(metadata_json, "
    "'$.summary') IS NOT NULL AND ";
// A folder whose enabled column is NULL counts as enabled.
constexpr const char* kSummaryFolders =
    "SELECT path FROM folders WHERE fully_indexed_at IS NOT NULL AND COALESCE(enabled, 1) = 1";

SqlParams maintenance_folder_files_params(std::optional<int64_t> folder_id,
                                          std::string_view folder_path) {
    FolderPathRange range = folder_path_range(folder_path);
    return {folder_id.value_or(-1), std::move(range.lower), std::move(range.upper)};
}

}  // namespace

// Builds a condition such as LOWER(extension) IN ('pdf', 'docx', ...). The column becomes part of
// the SQL text, so pass a column name and not outside input. The list entries must be lower case,
// because the column is lowered before the comparison.
std::string summarisable_ext_clause(std::string_view column) {
    std::string out = "LOWER(" + std::string(column) + ") IN (";
    // The loop runs over the declared array size, so that size must change with the list: unfilled
    // places would add '' and match files with an empty extension.
    for (size_t i = 0; i < kSummarisable.size(); ++i) {
        if (i) out += ", ";
        out += "'" + std::string(kSummarisable[i]) + "'";
    }
    return out + ")";
}

Result<int64_t> Database::count_files_with_summary_for_folder(std::string_view folder_path) const {
    VANTOREL_ASSIGN_OR_RETURN(const std::optional<int64_t> folder_id,
                              folder_id_by_path(folder_path));
    return query_int(std::string("SELECT COUNT(*) FROM files WHERE ") + kFolderFilesClause +
                         kHasSummaryCondition + summarisable_ext_clause("extension"),
                     maintenance_folder_files_params(folder_id, folder_path));
}

Result<int64_t> Database::count_files_without_summary_for_folder(
    std::string_view folder_path) const {
    VANTOREL_ASSIGN_OR_RETURN(const std::optional<int64_t> folder_id,
                              folder_id_by_path(folder_path));
    return query_int(std::string("SELECT COUNT(*) FROM files WHERE ") + kFolderFilesClause +
                         kOwedCondition + summarisable_ext_clause("extension"),
                     maintenance_folder_files_params(folder_id, folder_path));
}

// Adds up the two counts per eligible folder as (with, without). Files in folders that are
// disabled or not yet fully indexed do not enter through those folders.
Result<std::pair<int64_t, int64_t>> Database::count_library_summary_totals() const {
    VANTOREL_ASSIGN_OR_RETURN(
        auto folders,
        query_list<std::string>(kSummaryFolders, {}, [](RowReader& r) { return r.text(); }));
    int64_t with = 0;
    int64_t without = 0;
    for (const std::string& folder : folders) {
        // A folder whose count fails adds 0, so one bad read lowers the totals instead of failing
        // the call.
        with += count_files_with_summary_for_folder(folder).value_or(0);
        without += count_files_without_summary_for_folder(folder).value_or(0);
    }
    return std::make_pair(with, without);
}

Result<int64_t> Database::count_files_without_summary() const {
    VANTOREL_ASSIGN_OR_RETURN(auto totals, count_library_summary_totals());
    return totals.second;
}

// Tries folders by highest priority, then by earliest full indexing, and stops at the first that
// owes a summary. An empty optional means that none was found.
Result<std::optional<std::string>> Database::pick_next_folder_for_summary() const {
    VANTOREL_ASSIGN_OR_RETURN(
        auto folders, query_list<std::string>(std::string(kSummaryFolders) +
                                                  " ORDER BY priority DESC, fully_indexed_at ASC",
                                              {}, [](RowReader& r) { return r.text(); }));
    for (const std::string& folder : folders) {
        auto owed = count_files_without_summary_for_folder(folder);
        // A failed count is passed over like a folder with nothing owed, so one folder cannot
        // block the rest.
        if (owed.ok() && *owed > 0) return std::optional<std::string>(folder);
    }
    return std::optional<std::string>();
}

// Returns the file indexed longest ago. 'in_progress' does not exclude a file, so repeated calls
// give the same one until a summary is stored, it is marked 'failed' or it otherwise stops
// matching.
Result<std::optional<std::pair<int64_t, std::string>>> Database::find_next_file_to_summarise(
    std::string_view folder_path) const {
    VANTOREL_ASSIGN_OR_RETURN(const std::optional<int64_t> folder_id,
                              folder_id_by_path(folder_path));
    return query_optional<std::pair<int64_t, std::string>>(
        std::string("SELECT id, path FROM files WHERE ") + kFolderFilesClause + kOwedCondition +
            summarisable_ext_clause("extension") + " ORDER BY indexed_at ASC LIMIT 1",
        maintenance_folder_files_params(folder_id, folder_path), [](RowReader& r) {
            int64_t id = r.i64();
            return std::make_pair(id, r.text());
        });
}

// Removes the summary key and keeps the other metadata. The WHERE clause limits the returned count
// to files that had a summary. summary_status stays, so files marked 'failed' remain excluded
// until they are reset.
Result<int64_t> Database::clear_all_summaries() const {
    return execute(
        "UPDATE files SET metadata_json = json_remove(metadata_json, '$.summary') WHERE "
        "metadata_json IS NOT NULL AND json_extract(metadata_json, '$.summary') IS NOT NULL");
}

Result<int64_t> Database::count_summaries_in_progress() const {
    return query_int("SELECT COUNT(*) FROM files WHERE summary_status = 'in_progress'");
}

// Resets 'failed' along with 'in_progress', which lets files that failed earlier count as owed
// again.
Result<int64_t> Database::reset_interrupted_summaries() const {
    return execute(
        "UPDATE files SET summary_status = 'available' WHERE summary_status IN ('in_progress', "
        "'failed')");
}

Result<IndexStats> Database::get_stats(const fs::path& app_data_dir) const {
    IndexStats s;
    VANTOREL_ASSIGN_OR_RETURN(s.file_count, query_int("SELECT COUNT(*) FROM files"));
    VANTOREL_ASSIGN_OR_RETURN(s.chunk_count, query_int("SELECT COUNT(*) FROM chunks"));
    VANTOREL_ASSIGN_OR_RETURN(s.folder_count, query_int("SELECT COUNT(*) FROM folders"));
    // MAX yields one row even for an empty table, with NULL in it. Hence the two optionals: the
    // outer one for the row, the inner one for the value.
    auto last = query_optional<std::optional<std::string>>(
        "SELECT MAX(indexed_at) FROM files WHERE indexed_at IS NOT NULL", {},
        [](RowReader& r) { return r.opt_text(); });
    // A failed read leaves last_indexed unset and does not fail the statistics, unlike the three
    // counts above.
    if (last.ok() && *last) s.last_indexed = **last;
    for (const char* name : {"vantorel.db", "vectors.bin", "vantorel.db-wal", "vantorel.db-shm"}) {
        std::error_code ec;
        auto size = fs::file_size(app_data_dir / name, ec);
        // A file that is missing or cannot be read adds nothing; the -wal and -shm files, for
        // instance, may not exist at the time.
        if (!ec) s.index_size_bytes += size;
    }
    return s;
}

Status Database::compact() const {
    // One connection for all three, so the checkpoints see the VACUUM's own log.
    VANTOREL_ASSIGN_OR_RETURN(PooledConnection conn, connection());
    // SQLite refuses VACUUM inside a transaction, so the statements run directly on the
    // connection. The first checkpoint empties the existing log, and the last one moves the
    // rebuilt pages into the main file and truncates the log again.
    for (const char* sql :
         {"PRAGMA wal_checkpoint(TRUNCATE)", "VACUUM", "PRAGMA wal_checkpoint(TRUNCATE)"})
        VANTOREL_TRY(conn->execute(sql));
    return {};
}

// Drops files and chunks but keeps the folders and their settings. With last_scan back to NULL, a
// folder that still has a scheduled time is pending again.
Status Database::clear_indexed_content() const {
    return transaction([](SqlConnection& conn) -> Status {
        for (const char* sql : {"DELETE FROM chunks", "DELETE FROM files",
                                "UPDATE folders SET file_count = 0, last_scan = NULL"})
            VANTOREL_TRY(conn.execute(sql));
        return {};
    });
}

// Also removes folders, search history and chat jobs. If one statement fails, the transaction
// returns the error and the earlier deletes do not take effect.
Status Database::clear_all_content() const {
    return transaction([](SqlConnection& conn) -> Status {
        for (const char* sql : {"DELETE FROM chunks", "DELETE FROM files", "DELETE FROM folders",
                                "DELETE FROM search_history", "DELETE FROM chat_jobs"})
            VANTOREL_TRY(conn.execute(sql));
        return {};
    });
}

}  // namespace vantorel
