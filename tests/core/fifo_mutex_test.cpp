#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/fifo_mutex.h"

namespace vantorel {
namespace {

// Lockers that arrive one after another while the lock is held get it in that order, however
// the threads are scheduled once it is released.
TEST(FifoShared, ServesWaitersInArrivalOrder) {
    constexpr int kWaiters = 12;
    FifoShared<std::vector<int>> shared(std::vector<int>{});
    std::vector<std::thread> threads;
    {
        auto held = shared.lock();
        for (int i = 0; i < kWaiters; ++i) {
            threads.emplace_back([shared, i] { shared.lock()->push_back(i); });
            while (shared.waiting() < static_cast<uint64_t>(i + 1)) std::this_thread::yield();
        }
        EXPECT_TRUE(held->empty());
    }
    for (auto& t : threads) t.join();
    std::vector<int> expected;
    for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
    EXPECT_EQ(*shared.lock(), expected);
    EXPECT_EQ(shared.waiting(), 0u);
}

TEST(FifoMutex, TryLockFailsWhileHeld) {
    FifoMutex m;
    ASSERT_TRUE(m.try_lock());
    EXPECT_FALSE(m.try_lock());
    m.unlock();
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

}  // namespace
}  // namespace vantorel
