// A bounded pool of open connections to one database file. Borrowers wait in arrival order
// for a free connection up to the acquire timeout; new connections run the after-connect
// hook (the key statement) before anyone uses them; idle and old connections are closed when
// the pool is next used. Shared by every thread through std::shared_ptr; all methods are
// thread-safe. A borrowed connection keeps the pool alive until it is returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "db/sql_connection.h"

namespace vantorel {

class ConnectionPool;

// A connection on loan: use it through -> and *, give it back by destroying the object.
class PooledConnection {
  public:
    PooledConnection() = default;
    ~PooledConnection();
    PooledConnection(PooledConnection&& other) noexcept = default;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;

    SqlConnection* operator->() { return &entry_->connection; }
    SqlConnection& operator*() { return entry_->connection; }

    // Drop the connection instead of returning it (after a fault that may have left it in a
    // bad state).
    void discard();

  private:
    friend class ConnectionPool;
    struct Entry {
        SqlConnection connection;
        std::chrono::steady_clock::time_point created;
        std::chrono::steady_clock::time_point last_used;
    };
    PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Entry> entry)
        : pool_(std::move(pool)), entry_(std::move(entry)) {}
    void give_back();

    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Entry> entry_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
  public:
    struct Options {
        size_t max_connections = 5;
        std::chrono::milliseconds acquire_timeout{30000};
        std::chrono::milliseconds idle_timeout{600000};
        std::chrono::milliseconds max_lifetime{1800000};
        bool test_before_acquire = true;
        SqlConnection::OpenOptions open;
        // Runs on every new connection before it is used; a failure discards it.
        std::function<Status(SqlConnection&)> after_connect;
        // Borrowers that waited longer than this are logged at warn level.
        std::chrono::milliseconds slow_acquire{2000};
        std::shared_ptr<const Clock> clock = system_clock();
    };

    // Opens the first connection at once; its failure is the pool's failure.
    static Result<std::shared_ptr<ConnectionPool>> create(std::filesystem::path path,
                                                          Options options);
    ~ConnectionPool();

    // Waits (in arrival order) for a free connection, opening a new one while fewer than
    // max_connections exist. Times out with "pool timed out while waiting for an open
    // connection".
    Result<PooledConnection> acquire();

    // Refuses new borrowers, waits until every loan is back and closes every connection.
    void close();

    size_t open_connections() const;
    size_t idle_connections() const;
    // Borrowers waiting for a connection right now.
    size_t waiting() const;

  private:
    using Entry = PooledConnection::Entry;
    friend class PooledConnection;
    ConnectionPool(std::filesystem::path path, Options options);

    Result<std::unique_ptr<Entry>> connect();
    bool expired(const Entry& entry, std::chrono::steady_clock::time_point now) const;
    void release(std::unique_ptr<Entry> entry, bool keep);

    const std::filesystem::path path_;
    const Options options_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Entry>> idle_;  // guarded by mutex_; most recently used last
    std::deque<uint64_t> waiters_;              // guarded by mutex_; tickets in arrival order
    uint64_t next_ticket_ = 0;                  // guarded by mutex_
    size_t open_ = 0;                           // guarded by mutex_; idle, on loan, or being opened
    bool closed_ = false;                       // guarded by mutex_
};

}  // namespace vantorel
