/*
 * Checks how the pool opens, lends, queues and retires database connections. The fixture counts
 * openings through the after_connect hook, so a test can tell a reused connection from a new one.
 * Idle time and lifetime follow a fake clock that the tests advance by hand, while waiting in
 * acquire takes real time. Assigning an empty PooledConnection ends a loan.
 */
#include "db/connection_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db_test_support.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using testing::must;
using testing::TempDir;

struct PoolFixture : ::testing::Test {
    TempDir dir;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(TimePoint{});
    std::atomic<int> connects{0};

    ConnectionPool::Options options() {
        ConnectionPool::Options o;
        o.max_connections = 5;
        o.acquire_timeout = 300ms;
        o.idle_timeout = 600s;
        o.max_lifetime = 1800s;
        o.clock = clock;
        // Runs for each connection the pool opens, including the one opened by create, so connects
        // starts at 1 once a pool exists.
        o.after_connect = [this](SqlConnection&) {
            ++connects;
            return Status();
        };
        return o;
    }
    std::shared_ptr<ConnectionPool> make(ConnectionPool::Options o) {
        return must(ConnectionPool::create(dir / "pool.db", std::move(o)));
    }
};

TEST_F(PoolFixture, LendsAtMostFiveAndTimesOutTheSixth) {
    auto pool = make(options());
    EXPECT_EQ(connects, 1);  // the first connection is opened at once
    std::vector<PooledConnection> held;
    // The first loan takes the connection opened by create; the other four are opened on demand,
    // which makes five.
    for (int i = 0; i < 5; ++i) held.push_back(must(pool->acquire()));
    EXPECT_EQ(pool->open_connections(), 5u);
    EXPECT_EQ(connects, 5);

    auto start = std::chrono::steady_clock::now();
    auto sixth = pool->acquire();
    ASSERT_FALSE(sixth.ok());
    EXPECT_EQ(sixth.error().message(), "pool timed out while waiting for an open connection");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    held.pop_back();  // a returned connection is lent again, not reopened
    EXPECT_TRUE(pool->acquire().ok());
    EXPECT_EQ(connects, 5);
}

TEST_F(PoolFixture, WaitersAreServedInArrivalOrder) {
    auto o = options();
    o.max_connections = 1;
    o.acquire_timeout = 5s;
    auto pool = make(o);
    PooledConnection only = must(pool->acquire());
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            PooledConnection c = must(pool->acquire());
            // Locals are destroyed in reverse order, so the number is recorded and the mutex
            // released before c goes back to the pool. The next waiter can therefore not record
            // itself first.
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        });
        // Each thread joins the queue before the next one starts.
        while (pool->waiting() < static_cast<size_t>(i + 1)) std::this_thread::sleep_for(1ms);
    }
    only = PooledConnection();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(PoolFixture, OldAndIdleConnectionsAreReplaced) {
    auto pool = make(options());
    { PooledConnection c = must(pool->acquire()); }
    EXPECT_EQ(connects, 1);
    clock->advance(599s);
    { PooledConnection c = must(pool->acquire()); }
    EXPECT_EQ(connects, 1);  // used within the idle limit
    // The loan at 599 s restarted the idle time, so 601 s more exceeds the 600 s limit. The
    // connection is then 1200 s old, below the 1800 s lifetime, so idleness alone explains the
    // replacement.
    clock->advance(601s);
    { PooledConnection c = must(pool->acquire()); }
    EXPECT_EQ(connects, 2);  // idle too long: closed and replaced

    // Kept busy but past its lifetime: closed when returned.
    PooledConnection c = must(pool->acquire());
    clock->advance(1801s);
    c = PooledConnection();
    EXPECT_EQ(pool->open_connections(), 0u);
    EXPECT_TRUE(pool->acquire().ok());
    EXPECT_EQ(connects, 3);
}

TEST_F(PoolFixture, FailingHookIsRetriedUntilTheTimeout) {
    auto o = options();
    std::atomic<bool> refuse{false};
    // The hook refers to locals declared before the pool, so they outlive it.
    o.after_connect = [&](SqlConnection&) {
        ++connects;
        return refuse ? Status(Error("key rejected")) : Status();
    };
    auto pool = make(o);
    PooledConnection first = must(pool->acquire());
    refuse = true;
    auto second = pool->acquire();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(),
              "pool timed out while waiting for an open connection: key rejected");
    // One opening came from create and the first loan reused it, so a count above 3 means at least
    // three refused attempts within the 300 ms.
    EXPECT_GT(connects, 3);  // retried with growing pauses
    EXPECT_EQ(pool->open_connections(), 1u);

    // Creating a pool whose first connection fails is an immediate error.
    EXPECT_FALSE(ConnectionPool::create(dir / "missing" / "x.db", options()).ok());
}

TEST_F(PoolFixture, CloseWaitsForLoansAndRefusesNewBorrowers) {
    auto pool = make(options());
    PooledConnection c = must(pool->acquire());
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        pool->close();
        closed = true;
    });
    // Gives the closer time to enter close(), which must still be blocked by the loan held in c.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed);
    c = PooledConnection();
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(pool->open_connections(), 0u);
    EXPECT_FALSE(pool->acquire().ok());
}

}  // namespace
}  // namespace vantorel
