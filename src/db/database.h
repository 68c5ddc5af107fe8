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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "core/result.h"
#include "db/connection_pool.h"
#include "db/records.h"
#include "db/sql_connection.h"
#include "security/database_key.h"

namespace vantorel {

class Database {
  public:
    // The pool settings of the open database: 5 connections, 30 s to acquire, closed after
    // 600 s idle or 1800 s of life, tested before use, 5 s busy wait.
    static ConnectionPool::Options default_pool_options();

    // Opens or creates the database file `path` (its folder must exist) under `key`.
    // `pool` lets tests shorten the pool's limits; its after_connect hook is replaced.
    static Result<Database> open(const std::filesystem::path& path, const DatabaseKey& key,
                                 ConnectionPool::Options pool = default_pool_options());
    // As above with the process key of the database's folder (current_encryption_key).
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

    const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }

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

// Whether the file at `path` is an SQLite database that opens without a key. An empty or
// missing file, or one that cannot be read, is not.
bool is_plaintext_db(const std::filesystem::path& path);

// Rewrites the plaintext database at `path` as an encrypted one under `key`. The encrypted
// copy is made beside it ("<name>.enc"), flushed, and renamed over the original in one step,
// so a failure at any point leaves the original file usable.
Status migrate_plaintext_to_encrypted(const std::filesystem::path& path, const DatabaseKey& key);

}  // namespace vantorel
