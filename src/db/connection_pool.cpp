/*
 * Lends database connections to threads, opening them on demand up to a fixed limit and taking
 * them back for reuse. A borrower queues a ticket in acquire(), and only the front ticket may take
 * an idle connection or reserve a slot for a new one. Loans come back through release(), which
 * either shelves the connection or gives up its slot, then wakes the waiters. The queue, the idle
 * list and the open count share one mutex, which is dropped while a connection is opened or
 * tested.
 */
#include "db/connection_pool.h"

#include <algorithm>
#include <thread>

#include "core/logging.h"

namespace vantorel {

namespace {
constexpr const char* kConnectionPoolLogTarget = "app_lib::db";
using SteadyClock = std::chrono::steady_clock;
}  // namespace

PooledConnection::~PooledConnection() {
    give_back();
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        // The connection held so far goes back first. Overwriting entry_ directly would destroy it
        // without lowering open_, and close() would then wait forever.
        give_back();
        pool_ = std::move(other.pool_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void PooledConnection::give_back() {
    // A default-built or moved-from loan has null members, so nothing is released for it. The
    // release comes before the reset because this loan may hold the last reference to the pool.
    if (pool_ && entry_) pool_->release(std::move(entry_), true);
    pool_.reset();
}

void PooledConnection::discard() {
    if (pool_ && entry_) pool_->release(std::move(entry_), false);
    pool_.reset();
}

ConnectionPool::ConnectionPool(std::filesystem::path path, Options options)
    : path_(std::move(path)), options_(std::move(options)) {}

ConnectionPool::~ConnectionPool() = default;

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::create(std::filesystem::path path,
                                                               Options options) {
    // The private constructor rules out std::make_shared. A shared_ptr must own the pool before
    // acquire() can call shared_from_this().
    std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(path), std::move(options)));
    VANTOREL_ASSIGN_OR_RETURN(auto first, pool->connect());
    std::lock_guard lock(pool->mutex_);
    pool->open_ = 1;
    pool->idle_.push_back(std::move(first));
    return pool;
}

// Needs no lock, since it reads only the constant path and options. It leaves open_ alone, so the
// caller must count the connection itself.
Result<std::unique_ptr<ConnectionPool::Entry>> ConnectionPool::connect() {
    VANTOREL_ASSIGN_OR_RETURN(SqlConnection conn, SqlConnection::open(path_, options_.open));
    if (options_.after_connect) VANTOREL_TRY(options_.after_connect(conn));
    auto now = options_.clock->monotonic();
    return std::make_unique<Entry>(Entry{std::move(conn), now, now});
}

// Reaching either limit is enough: with an idle timeout of 600 s, a connection last used exactly
// 600 s ago is expired.
bool ConnectionPool::expired(const PooledConnection::Entry& entry,
                             SteadyClock::time_point now) const {
    return now - entry.created >= options_.max_lifetime ||
           now - entry.last_used >= options_.idle_timeout;
}

Result<PooledConnection> ConnectionPool::acquire() {
    const auto started = options_.clock->monotonic();
    // Waits use the real clock; the pool's clock only ages connections.
    const auto deadline = SteadyClock::now() + options_.acquire_timeout;
    std::unique_lock lock(mutex_);
    if (closed_) return Error(ErrorCode::unavailable, "the connection pool is closed");
    const uint64_t ticket = next_ticket_++;
    waiters_.push_back(ticket);
    auto leave_queue = [&] {
        // The ticket must be in the queue here, as erasing the end iterator is undefined. The
        // wake-up is for the next ticket, which may now be at the front.
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
        changed_.notify_all();
    };
    // Counts from before the lock was taken, so queueing, testing and opening all add to the time.
    auto log_slow = [&] {
        auto waited = options_.clock->monotonic() - started;
        if (waited > options_.slow_acquire)
            VLOG_WARN(kConnectionPoolLogTarget,
                      "acquired connection, but time to acquire exceeded slow threshold ({} ms)",
                      std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    };

    std::string last_connect_error;
    auto backoff = std::chrono::milliseconds(10);
    for (;;) {
        if (closed_) {
            leave_queue();
            return Error(ErrorCode::unavailable, "the connection pool is closed");
        }
        if (!waiters_.empty() && waiters_.front() == ticket) {
            // Old and long-idle connections are closed here rather than by a timer thread.
            std::vector<std::unique_ptr<Entry>> stale;
            auto now = options_.clock->monotonic();
            for (auto it = idle_.begin(); it != idle_.end();) {
                if (expired(**it, now)) {
                    stale.push_back(std::move(*it));
                    it = idle_.erase(it);
                    --open_;
                } else {
                    ++it;
                }
            }
            if (!idle_.empty()) {
                // Taking the most recently used connection lets surplus ones sit untouched until
                // they expire.
                std::unique_ptr<Entry> entry = std::move(idle_.back());
                idle_.pop_back();
                leave_queue();
                lock.unlock();
                stale.clear();
                if (options_.test_before_acquire && !entry->connection.execute("SELECT 1").ok()) {
                    // The failed connection gives up its slot, and the borrower returns to the
                    // front, ahead of later arrivals.
                    release(std::move(entry), false);
                    lock.lock();
                    waiters_.push_front(ticket);
                    continue;
                }
                log_slow();
                return PooledConnection(shared_from_this(), std::move(entry));
            }
            if (open_ < options_.max_connections) {
                ++open_;  // reserve the slot while opening outside the lock
                leave_queue();
                lock.unlock();
                stale.clear();
                auto entry = connect();
                if (entry) {
                    log_slow();
                    return PooledConnection(shared_from_this(), std::move(*entry));
                }
                last_connect_error = entry.error().message();
                lock.lock();
                // Returns the reserved slot; otherwise each failed opening would shrink the pool
                // for good.
                --open_;
                changed_.notify_all();
                // Gives up when the next pause would reach the deadline. The ticket has already
                // left the queue, so it is not removed again.
                if (SteadyClock::now() + backoff >= deadline)
                    return make_error(ErrorCode::busy,
                                      "pool timed out while waiting for an open connection: {}",
                                      last_connect_error);
                // Try again after a growing pause, keeping our place at the front.
                waiters_.push_front(ticket);
                lock.unlock();
                std::this_thread::sleep_for(backoff);
                // The pauses run 10, 20, 40 and so on up to 640 ms, then stay at 1000 ms because
                // 1280 is capped.
                backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
                lock.lock();
                continue;
            }
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
            SteadyClock::now() >= deadline) {
            // At the deadline, a front borrower who could now use an idle connection or a free
            // slot gets another pass; others give up.
            bool front = !waiters_.empty() && waiters_.front() == ticket;
            if (!front || (idle_.empty() && open_ >= options_.max_connections)) {
                leave_queue();
                return Error(ErrorCode::busy,
                             "pool timed out while waiting for an open connection");
            }
        }
    }
}

void ConnectionPool::release(std::unique_ptr<Entry> entry, bool keep) {
    auto now = options_.clock->monotonic();
    std::unique_lock lock(mutex_);
    // After close() has emptied the idle list, a returning loan must not refill it, so it is
    // dropped whatever `keep` says.
    if (keep && !closed_ && now - entry->created < options_.max_lifetime) {
        entry->last_used = now;
        idle_.push_back(std::move(entry));
    } else {
        --open_;
        lock.unlock();
        entry.reset();  // closes the connection outside the lock
        lock.lock();
    }
    // Wakes everyone, because a single notification could go to a borrower who is not at the front
    // and be lost. close() waits on the same condition.
    changed_.notify_all();
}

void ConnectionPool::close() {
    std::unique_lock lock(mutex_);
    // Set before the wait below: queued borrowers now leave with an error, and release() stops
    // shelving connections.
    closed_ = true;
    changed_.notify_all();
    std::vector<std::unique_ptr<Entry>> idle = std::move(idle_);
    idle_.clear();
    open_ -= idle.size();
    lock.unlock();
    idle.clear();
    lock.lock();
    // The count still includes loans and connections being opened. A caller that holds a loan
    // itself would never get past this.
    changed_.wait(lock, [&] { return open_ == 0; });
}

size_t ConnectionPool::open_connections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

size_t ConnectionPool::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

size_t ConnectionPool::idle_connections() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace vantorel
