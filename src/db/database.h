// `Database`: the handle to the encrypted index database. It owns a pool of keyed
// connections (at most 5, borrowers served in arrival order) and offers the common queries;
// other subsystems run their own SQL through `execute`, `query` and `transaction`. The handle
// is cheap to copy (it shares the pool) and every method may be called from any thread; each
// call borrows one connection for its statement(s) and blocks, so callers run it on a worker
// of the task runtime, never on the GTK main thread.
//
// Opening keys every connection with the raw 32-byte key, turns foreign keys on, waits up to
// 5 s on locks, switches to write-ahead logging and brings the schema up to date. A plaintext
// database found at the path is first converted into an encrypted one in place.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "core/result.h"
#include "core/schedule_store.h"
#include "db/connection_pool.h"
#include "db/indexed_file_states.h"
#include "db/records.h"
#include "db/sql_connection.h"
#include "security/database_key.h"

namespace vantorel {

class Database : public ScheduleStore {
  public:
    // The pool settings of the open database: 5 connections, 30 s to acquire, closed after
    // 600 s idle or 1800 s of life, tested before use, 5 s busy wait.
    static ConnectionPool::Options default_pool_options();

    // Opens or creates the database file `path` (its folder must exist) under `key`.
    // `pool` lets tests shorten the pool's limits; its after_connect hook is replaced.
    static Result<Database> open(const std::filesystem::path& path, const DatabaseKey& key,
                                 ConnectionPool::Options pool = default_pool_options());
    // As above with the key of the database's folder (current_encryption_key).
    static Result<Database> open(const std::filesystem::path& path);

    // ---- Running SQL -----------------------------------------------------------------------

    // A connection for several statements in a row; give it back soon.
    Result<PooledConnection> connection() const;
    // Runs one statement; returns the number of rows it changed.
    Result<int64_t> execute(std::string_view sql, const SqlParams& params = {}) const;
    // Runs one statement and calls on_row(RowReader&) -> Status for each row.
    template <typename F>
    Status query(std::string_view sql, const SqlParams& params, F&& on_row) const {
        VANTOREL_ASSIGN_OR_RETURN(PooledConnection conn, connection());
        SlowStatementTimer timer;
        return conn->query(sql, params, std::forward<F>(on_row));
    }
    // Runs fn(SqlConnection&) -> Status inside BEGIN IMMEDIATE ... COMMIT on one connection;
    // an error from fn or from COMMIT rolls everything back and is returned.
    template <typename F>
    Status transaction(F&& fn) const {
        VANTOREL_ASSIGN_OR_RETURN(PooledConnection conn, connection());
        VANTOREL_TRY(conn->execute("BEGIN IMMEDIATE"));
        Status st = fn(*conn);
        if (st.ok()) {
            auto committed = conn->execute("COMMIT");
            if (committed.ok()) return {};
            st = std::move(committed).error();
        }
        if (!conn->execute("ROLLBACK").ok()) conn.discard();
        return st;
    }

    struct EngineVersions {
        std::string sqlite;  // "3.51.3"
        std::string cipher;  // "4.14.0 community"
    };
    Result<EngineVersions> engine_versions() const;

    // The creation SQL of every table, in sqlite_master order.
    Result<std::vector<std::string>> table_definitions() const;

    // Brings the schema up to date; runs at every open and may run again at any time.
    Status run_migrations() const;

    // ---- Files and chunks ------------------------------------------------------------------

    // The indexing configuration version written with every file row.
    static constexpr int64_t kCurrentIndexConfigVersion = 3;

    // Writes a file row (replacing the row of the same path, which then gets a new id and
    // loses its chunks) with its owning folder's id; returns the new id.
    Result<int64_t> insert_file(const FileRecord& record) const;
    // A file row and its chunks in one transaction: after a crash the file is either absent
    // or indexed whole. Each chunk's file_id is set to the new row's id.
    Result<int64_t> insert_file_with_chunks(const FileRecord& record,
                                            const std::vector<ChunkRecord>& chunks) const;
    Result<int64_t> insert_chunk(const ChunkRecord& chunk) const;
    Status update_file_metadata(int64_t id, std::string_view metadata_json) const;
    Status update_file_path(int64_t id, std::string_view path, std::string_view filename) const;
    // "none", "in_progress", "failed" or "available".
    Status set_file_summary_status(int64_t id, std::string_view status) const;
    Status delete_file(std::string_view path) const;
    Status delete_chunks_by_file(int64_t file_id) const;

    Result<std::optional<FileRecord>> get_file_by_path(std::string_view path) const;
    Result<std::optional<FileRecord>> get_file_by_id(int64_t id) const;
    Result<std::vector<FileRecord>> get_all_files() const;
    // Rows in engine order; ids without a row are missing. Long lists are split to fit the
    // engine's parameter limit.
    Result<std::vector<FileRecord>> get_files_by_ids(const std::vector<int64_t>& ids) const;
    // Newest indexed first, with the total row count.
    Result<std::pair<std::vector<FileRecord>, int64_t>> get_recent_files_paginated(
        int64_t limit, int64_t offset) const;
    // Groups of files sharing a content hash: largest group first, oldest indexed first.
    Result<std::vector<std::vector<FileRecord>>> find_duplicate_hashes() const;

    Result<std::vector<ChunkRecord>> get_chunks_by_file(int64_t file_id) const;
    Result<std::vector<ChunkRecord>> get_all_chunks() const;
    // Chunks whose text holds any needle, ignoring ASCII letter case; "%" and "_" in a
    // needle match only themselves.
    Result<std::vector<std::pair<int64_t, std::string>>> find_chunks_containing(
        const std::vector<std::string>& needles) const;
    Status update_chunk_text(int64_t id, std::string_view text) const;

    Result<int64_t> count_files_with_pending_captions() const;
    Result<std::vector<std::pair<int64_t, std::string>>> get_files_with_pending_captions(
        int64_t limit) const;
    Status clear_caption_pending(int64_t id) const;
    Result<int64_t> count_files_with_stale_index_config(int64_t version) const;
    Result<std::vector<std::pair<int64_t, std::string>>> get_files_with_stale_index_config(
        int64_t version, int64_t limit) const;
    Status mark_index_config_current(int64_t id, int64_t version) const;
    Result<int64_t> count_images_without_caption() const;
    Result<std::vector<FileRecord>> list_image_files_without_caption() const;

    // Distinct text values of one of "camera", "artist", "album", "author", "genre" in the
    // files' metadata, ascending, at most 200; any other field gives an empty list.
    Result<std::vector<std::string>> get_distinct_metadata_values(std::string_view field) const;
    Result<std::vector<ExtensionCount>> get_extension_counts() const;

    // ---- Folders ----------------------------------------------------------------------------

    Result<std::vector<FolderRecord>> get_folders() const;
    // A path that already has a row keeps it unchanged.
    Status insert_folder(std::string_view path) const;
    Status set_folder_scope(std::string_view path, std::string_view scope) const;
    // The folder row only; its files go with delete_files_by_folder_id.
    Status delete_folder(std::string_view path) const;
    // Absent when the folder has no row; an error when the read fails.
    Result<std::optional<std::string>> get_folder_scope(std::string_view path) const;
    Result<std::optional<int64_t>> folder_id_by_path(std::string_view path) const;
    Status update_folder_stats(std::string_view path, int64_t file_count,
                               std::string_view last_scan) const;
    Status set_folder_indexing_in_progress(std::string_view path, bool flag) const override;
    Status set_folder_scheduled_at(std::string_view path,
                                   const std::optional<std::string>& time) const override;
    // Folders never scanned that carry a start time, by path.
    Result<std::vector<ScheduledStart>> get_pending_scheduled_starts() const override;
    Status mark_folder_fully_indexed(std::string_view path) const;
    Status set_folder_watcher_enabled(std::string_view path, bool flag) const;
    Status update_folder_active_hours(std::string_view path, std::optional<int64_t> start,
                                      std::optional<int64_t> end) const;
    // Absent when the folder has no row.
    Result<std::optional<FolderHours>> get_folder_active_hours(
        std::string_view path) const override;
    Status update_folder_ai_flags(std::string_view path, bool transcribe_audio, bool analyze_video,
                                  int64_t max_media_minutes) const;
    Status update_folder_priority(std::string_view path, int64_t priority) const;
    // The folder that owns a file path (owning_folder_index); absent when none does, an error
    // when the read fails.
    Result<std::optional<FolderOwner>> folder_for_path(std::string_view path) const;

    // Files under a folder's path, by path: content hash; and hash and indexed_at, in path
    // order.
    Result<std::map<std::string, std::optional<std::string>>> get_indexed_file_hashes(
        std::string_view folder_path) const;
    Result<IndexedFileStates> get_indexed_file_states(std::string_view folder_path) const;
    // Deletes the folder's files (by id, or by path when they carry none) in one transaction
    // and returns their ids; their chunks go with them.
    Result<std::vector<int64_t>> delete_files_by_folder_id(std::optional<int64_t> folder_id,
                                                           std::string_view folder_path) const;
    Result<std::vector<ExtensionCount>> get_folder_extension_breakdown(
        std::string_view folder_path) const;
    // Stamps folder_id on rows written without it; returns how many rows were stamped.
    Result<uint64_t> backfill_file_folder_ids() const;
    // Clears folder_id on the rows that carry this folder's id (the folder's row is gone), so
    // that the back-fill gives each the id of a registered folder that still contains it.
    Status detach_files_from_folder(int64_t folder_id) const;

    // ---- Settings ---------------------------------------------------------------------------

    Result<std::optional<std::string>> get_setting(std::string_view key) const override;
    Status set_setting(std::string_view key, std::string_view value) const override;
    Status delete_setting(std::string_view key) const;

    // ---- Chat jobs, search history, saved views ----------------------------------------------

    Status upsert_chat_job(const ChatJobRecord& record) const;
    Result<std::vector<ChatJobRecord>> get_chat_conversation(
        std::string_view conversation_id) const;
    Result<std::vector<RecentConversation>> list_recent_chat_conversations(int64_t limit) const;
    Status mark_chat_job_status(std::string_view job_id, std::string_view status) const;
    Status mark_chat_jobs_interrupted() const;
    Status delete_chat_conversation(std::string_view conversation_id) const;

    // Stores a trimmed, non-empty query, refreshing the newest row of the same text or
    // inserting a new one and keeping the newest 500 rows.
    Status add_search_history(std::string_view query, std::string_view search_mode,
                              int64_t result_count, int64_t search_time_ms) const;
    Result<std::vector<SearchHistoryRecord>> get_search_history(int64_t limit) const;
    Status clear_search_history() const;

    // Replaces a view of the same name; returns the new id.
    Result<int64_t> save_view(std::string_view name, std::string_view filters_json) const;
    Result<std::vector<SavedViewRecord>> list_views() const;
    Status delete_view(int64_t id) const;

    // ---- Summaries, statistics, maintenance ---------------------------------------------------

    Result<int64_t> count_files_with_summary_for_folder(std::string_view folder_path) const;
    Result<int64_t> count_files_without_summary_for_folder(std::string_view folder_path) const;
    // (with, without) summed over the fully indexed, enabled folders.
    Result<std::pair<int64_t, int64_t>> count_library_summary_totals() const;
    Result<int64_t> count_files_without_summary() const;
    Result<std::optional<std::string>> pick_next_folder_for_summary() const;
    Result<std::optional<std::pair<int64_t, std::string>>> find_next_file_to_summarise(
        std::string_view folder_path) const;
    Result<int64_t> clear_all_summaries() const;
    Result<int64_t> count_summaries_in_progress() const;
    Result<int64_t> reset_interrupted_summaries() const;
    // Row counts, the newest indexed_at and the on-disk size of the database, its WAL
    // companions and the text vector file in `app_data_dir`.
    Result<IndexStats> get_stats(const std::filesystem::path& app_data_dir) const;
    // Checkpoint, VACUUM, checkpoint.
    Status compact() const;
    // Removes every file and chunk and resets the folders' scan state.
    Status clear_indexed_content() const;
    // Removes every file, chunk, folder, search and chat job (answers quote file content);
    // settings and saved views stay. Call compact() afterwards.
    Status clear_all_content() const;

    const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }

    // ---- Helpers for statements written elsewhere ----------------------------------------------

    // Runs a statement for its side effect.
    Status run(std::string_view sql, const SqlParams& params = {}) const {
        VANTOREL_TRY(execute(sql, params));
        return {};
    }
    // The first column of the first row as an integer (0 when there is no row).
    Result<int64_t> query_int(std::string_view sql, const SqlParams& params = {}) const {
        int64_t n = 0;
        VANTOREL_TRY(query(sql, params, [&](RowReader& r) {
            n = r.i64();
            return Status();
        }));
        return n;
    }
    // Every row read through read(RowReader&) -> T.
    template <typename T, typename F>
    Result<std::vector<T>> query_list(std::string_view sql, const SqlParams& params,
                                      F&& read) const {
        std::vector<T> out;
        VANTOREL_TRY(query(sql, params, [&](RowReader& r) {
            out.push_back(read(r));
            return Status();
        }));
        return out;
    }
    // The first row, if any.
    template <typename T, typename F>
    Result<std::optional<T>> query_optional(std::string_view sql, const SqlParams& params,
                                            F&& read) const {
        std::optional<T> out;
        VANTOREL_TRY(query(sql, params, [&](RowReader& r) {
            if (!out) out = read(r);
            return Status();
        }));
        return out;
    }

  private:
    explicit Database(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

    // Logs statements that ran longer than a second.
    class SlowStatementTimer {
      public:
        SlowStatementTimer() : start_(std::chrono::steady_clock::now()) {}
        ~SlowStatementTimer();

      private:
        std::chrono::steady_clock::time_point start_;
    };

    std::shared_ptr<ConnectionPool> pool_;
};

// LOWER(<column>) IN ('pdf', 'docx', ...): the extensions whose files get summaries.
std::string summarisable_ext_clause(std::string_view column);

// Whether the file at `path` is an SQLite database that opens without a key. An empty or
// missing file, or one that cannot be read, is not.
bool is_plaintext_db(const std::filesystem::path& path);

// Rewrites the plaintext database at `path` as an encrypted one under `key`. The encrypted
// copy is made beside it ("<name>.enc"), flushed, and renamed over the original in one step,
// so a failure at any point leaves the original file usable.
Status migrate_plaintext_to_encrypted(const std::filesystem::path& path, const DatabaseKey& key);

// A handle of `db` shared by the scheduling layer's holders (the mode switcher, the
// scheduled-start and profile tasks); null for no database.
std::shared_ptr<const ScheduleStore> schedule_store_of(const Database& db);
std::shared_ptr<const ScheduleStore> schedule_store_of(const std::optional<Database>& db);

}  // namespace vantorel
