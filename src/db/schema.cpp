/*
 * Supplies the SQL that builds the database as two ordered lists, which the accessors at the end
 * expose without copying. The creation list comes first, since the additive one alters its tables.
 * Creation statements use IF NOT EXISTS and can be repeated, but they leave an existing table as
 * it is, so a new column for existing databases belongs in the additive list. SQLite has no such
 * clause for ADD COLUMN: repeating one raises a duplicate-column error, which the caller has to
 * expect.
 */
#include "db/schema.h"

#include <array>

namespace vantorel {

namespace {

// Each table statement is one line so that the stored schema text reads one table a line.
constexpr std::array<std::string_view, 14> kCreation = {
    "CREATE TABLE IF NOT EXISTS files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL "
    "UNIQUE, filename TEXT NOT NULL, extension TEXT, size_bytes INTEGER, modified_at TEXT, "
    "indexed_at TEXT NOT NULL, content_hash TEXT, chunk_count INTEGER DEFAULT 0, metadata_json "
    "TEXT)",
    "CREATE TABLE IF NOT EXISTS chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, file_id INTEGER NOT "
    "NULL REFERENCES files(id) ON DELETE CASCADE, chunk_index INTEGER NOT NULL, text TEXT NOT "
    "NULL, token_count INTEGER, created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS folders (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL "
    "UNIQUE, enabled INTEGER DEFAULT 1, priority INTEGER DEFAULT 0, last_scan TEXT, file_count "
    "INTEGER DEFAULT 0, created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT, updated_at TEXT NOT "
    "NULL)",
    "CREATE TABLE IF NOT EXISTS search_history (id INTEGER PRIMARY KEY AUTOINCREMENT, query TEXT "
    "NOT NULL, search_mode TEXT NOT NULL, result_count INTEGER, search_time_ms INTEGER, created_at "
    "TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_files_path ON files(path)",
    "CREATE INDEX IF NOT EXISTS idx_files_extension ON files(extension)",
    "CREATE INDEX IF NOT EXISTS idx_chunks_file_id ON chunks(file_id)",
    "CREATE INDEX IF NOT EXISTS idx_chunks_file_id_chunk_index ON chunks(file_id, chunk_index)",
    "CREATE INDEX IF NOT EXISTS idx_folders_path ON folders(path)",
    "CREATE INDEX IF NOT EXISTS idx_files_content_hash ON files(content_hash)",
    "CREATE TABLE IF NOT EXISTS saved_views (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT "
    "NULL UNIQUE, filters_json TEXT NOT NULL, created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS chat_jobs (job_id TEXT PRIMARY KEY, conversation_id TEXT NOT "
    "NULL, question TEXT NOT NULL, pinned_ids_json TEXT, status TEXT NOT NULL, answer TEXT, "
    "citations_json TEXT, error TEXT, created_at TEXT NOT NULL, started_at TEXT, finished_at "
    "TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_chat_jobs_conversation ON chat_jobs(conversation_id, "
    "created_at)",
};

// Order matters: folder_id must exist before its index, and fully_indexed_at and
// indexing_in_progress before the closing UPDATE reads them. Existing rows take the column's
// default, so an older folder gets 30 for max_media_minutes, and NULL where no default is given.
// The UPDATE fills only NULLs and never overwrites a recorded time. Change the array size with the
// list: too small does not compile, too large leaves an empty statement at the end.
constexpr std::array<std::string_view, 18> kAdditive = {
    "ALTER TABLE chunks ADD COLUMN source_location TEXT",
    "ALTER TABLE folders ADD COLUMN transcribe_audio INTEGER DEFAULT 0",
    "ALTER TABLE folders ADD COLUMN analyze_video INTEGER DEFAULT 0",
    "ALTER TABLE folders ADD COLUMN max_media_minutes INTEGER DEFAULT 30",
    "ALTER TABLE folders ADD COLUMN schedule_interval INTEGER DEFAULT 0",
    "ALTER TABLE folders ADD COLUMN scope TEXT DEFAULT 'picked'",
    "ALTER TABLE folders ADD COLUMN active_hours_start INTEGER",
    "ALTER TABLE folders ADD COLUMN active_hours_end INTEGER",
    "ALTER TABLE folders ADD COLUMN indexing_in_progress INTEGER DEFAULT 0",
    "ALTER TABLE files ADD COLUMN summary_status TEXT DEFAULT 'none'",
    "ALTER TABLE files ADD COLUMN index_config_version INTEGER DEFAULT 0",
    "ALTER TABLE files ADD COLUMN folder_id INTEGER",
    "CREATE INDEX IF NOT EXISTS idx_files_folder_id ON files(folder_id)",
    "ALTER TABLE folders ADD COLUMN watcher_enabled INTEGER DEFAULT 1",
    "ALTER TABLE folders ADD COLUMN scheduled_at TEXT",
    // The retired automatic re-index switch.
    "DELETE FROM settings WHERE key = 'auto_reindex'",
    "ALTER TABLE folders ADD COLUMN fully_indexed_at TEXT",
    // Folders scanned before fully_indexed_at existed count as fully indexed at their last
    // scan, unless a run was under way.
    "UPDATE folders SET fully_indexed_at = last_scan WHERE last_scan IS NOT NULL AND "
    "fully_indexed_at IS NULL AND COALESCE(indexing_in_progress, 0) = 0",
};

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run of the
// program.
std::span<const std::string_view> schema_creation_statements() {
    return kCreation;
}

// Run the statements one by one in list order, so that a column that already exists does not hold
// back the ones after it.
std::span<const std::string_view> schema_additive_statements() {
    return kAdditive;
}

}  // namespace vantorel
