#include "ml/tensor/compute_pool.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/task_runtime.h"
#include "core/thread_priority.h"

namespace vantorel::ml {
namespace {

using namespace std::chrono_literals;

// What each part of one parallel_for saw of its thread.
struct PartThreads {
    std::mutex mutex;
    std::set<long> threads;  // guarded by mutex
    std::set<int> nice;      // guarded by mutex
    std::set<bool> io_idle;  // guarded by mutex
    std::atomic<int> parts{0};

    void record() {
        std::lock_guard lock(mutex);
        threads.insert(::syscall(SYS_gettid));
        nice.insert(current_thread_nice().value_or(-100));
        io_idle.insert(current_thread_io_idle().value_or(false));
        ++parts;
    }
};

// 32 parts that each take a moment, so that the workers join.
void slow_parts(PartThreads& seen) {
    parallel_for(
        32, 1,
        [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                seen.record();
                std::this_thread::sleep_for(2ms);
            }
        },
        1);
}

bool multicore() {
    return std::thread::hardware_concurrency() >= 2 && compute_threads() >= 2;
}

TEST(ComputePoolPriority, PartsOfABackgroundCallRunAtBackgroundPriority) {
    if (!multicore()) GTEST_SKIP() << "one core: parallel_for runs inline";
    TaskRuntime rt(TaskRuntime::Options{1, 1});
    PartThreads background, normal;
    rt.background().submit([&] { slow_parts(background); }).get();
    rt.blocking().submit([&] { slow_parts(normal); }).get();

    EXPECT_GT(background.threads.size(), 1u);
    EXPECT_EQ(background.nice, std::set<int>{19});
    EXPECT_EQ(background.io_idle, std::set<bool>{true});
    EXPECT_GT(normal.threads.size(), 1u);
    EXPECT_EQ(normal.nice.count(19), 0u);
    EXPECT_EQ(normal.io_idle, std::set<bool>{false});
}

// A foreground thread waits on `demand` for as long as it lives.
class ForegroundWaiter {
  public:
    explicit ForegroundWaiter(ForegroundDemand& demand)
        : thread_([this, &demand] {
              ForegroundDemand::Wait wait(demand);
              std::unique_lock lock(mutex_);
              counted_ = true;
              cv_.notify_all();
              cv_.wait(lock, [this] { return done_; });
          }) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return counted_; });
    }
    ~ForegroundWaiter() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool counted_ = false, done_ = false;  // guarded by mutex_
    std::thread thread_;
};

// Calls parallel_for(n) on a background thread that holds `demand`, running `each` per
// index; a foreground waiter arrives as the first index starts and stays to the end.
void background_call_joined_by_waiter(TaskRuntime& rt, ForegroundDemand& demand, int64_t n,
                                      int parts_per_thread, const std::function<void()>& each) {
    rt.background()
        .submit([&] {
            ForegroundDemand::Hold hold(&demand);
            std::optional<ForegroundWaiter> waiter;
            std::once_flag arrive;
            parallel_for(
                n, 1,
                [&](int64_t b, int64_t e) {
                    for (int64_t i = b; i < e; ++i) {
                        std::call_once(arrive, [&] { waiter.emplace(demand); });
                        each();
                    }
                },
                parts_per_thread);
        })
        .get();
}

TEST(ComputePoolPriority, AWaitingForegroundThreadMovesTheHoldersWorkToNormalPriority) {
    if (!multicore()) GTEST_SKIP() << "one core: parallel_for runs inline";
    TaskRuntime rt(TaskRuntime::Options{1, 1});
    ForegroundDemand demand;

    // Later calls go to the normal workers; the holder's own thread runs none of their parts.
    PartThreads later;
    long holder = 0;
    rt.background()
        .submit([&] {
            holder = ::syscall(SYS_gettid);
            ForegroundDemand::Hold hold(&demand);
            ForegroundWaiter waiter(demand);
            slow_parts(later);
        })
        .get();
    EXPECT_EQ(later.nice.count(19), 0u);
    EXPECT_EQ(later.threads.count(holder), 0u);
    EXPECT_EQ(later.parts.load(), 32);

    // So do calls made inside parts that run on background workers, which otherwise run
    // inline.
    PartThreads nested;
    background_call_joined_by_waiter(rt, demand, 2, 1, [&] { slow_parts(nested); });
    EXPECT_EQ(nested.nice.count(19), 0u);
    EXPECT_EQ(nested.parts.load(), 64);

    // A waiter that arrives while a call runs on the background workers: the normal workers
    // take the parts still unclaimed.
    PartThreads running;
    background_call_joined_by_waiter(rt, demand, 256, 16, [&] {
        running.record();
        std::this_thread::sleep_for(1ms);
    });
    EXPECT_EQ(running.parts.load(), 256);
    EXPECT_EQ(running.nice.count(19), 1u);  // the parts begun before the waiter came
    EXPECT_EQ(running.nice.size(), 2u);     // and those the normal workers took over

    // A background thread waiting for a background holder is no inversion.
    PartThreads calm;
    rt.background()
        .submit([&] {
            ForegroundDemand::Hold hold(&demand);
            ForegroundDemand::Wait not_counted(demand);
            EXPECT_FALSE(demand.waiting());
            slow_parts(calm);
        })
        .get();
    EXPECT_EQ(calm.nice, std::set<int>{19});
}

}  // namespace
}  // namespace vantorel::ml
