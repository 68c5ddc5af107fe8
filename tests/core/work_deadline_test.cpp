#include "core/work_deadline.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/cpu_contention.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using Clock = WorkDeadline::Clock;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

bool kernel_keeps_waits() {
    return thread_run_queue_wait(current_thread_id()).has_value();
}

TEST(WorkDeadlineTest, WaitsForACpuMoveTheEndButSleepDoesNot) {
    if (!kernel_keeps_waits()) GTEST_SKIP() << "no scheduler statistics in /proc";

    // A low-priority thread on a CPU a normal one keeps busy gets almost no time: for 1.2 s it
    // mostly waits, and a 400 ms limit must not have passed when it is done. The limit starts
    // once the thread sits on that CPU, since waits before it enlists are not counted.
    bool passed_after_work = true;
    Clock::duration moved{};
    {
        testing::BusyCpu busy;
        std::thread worker([&] {
            testing::OnBusyCpu on(busy);
            auto starved = std::make_shared<WorkDeadline>(400ms);
            starved->enlist_current_thread();
            testing::spin_until(Clock::now() + 1200ms);
            passed_after_work = starved->passed();
            moved = starved->moved();
        });
        worker.join();
    }
    EXPECT_FALSE(passed_after_work) << "moved " << ms(moved) << " ms";
    EXPECT_GE(moved, 700ms) << "moved " << ms(moved) << " ms";

    // Sleeping is not waiting for a CPU.
    WorkDeadline sleeper(1s);
    sleeper.enlist_current_thread();
    std::this_thread::sleep_for(300ms);
    (void)sleeper.end();
    EXPECT_LT(sleeper.moved(), 100ms);
}

TEST(WorkDeadlineTest, ACapEndsItEarlierAndCountsTheSameThreads) {
    if (!kernel_keeps_waits()) GTEST_SKIP() << "no scheduler statistics in /proc";
    auto cap = std::make_shared<WorkDeadline>(100ms);
    WorkDeadline inner(10s, cap);
    EXPECT_LE(inner.end(), cap->end());
    EXPECT_FALSE(inner.passed());
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(inner.passed());

    // Enlisting in the inner deadline enlists in its cap: the cap moves with the starved thread.
    Clock::duration outer_moved{};
    {
        testing::BusyCpu busy;
        std::thread worker([&] {
            testing::OnBusyCpu on(busy);
            auto outer = std::make_shared<WorkDeadline>(200ms);
            WorkDeadline budget(10s, outer);
            budget.enlist_current_thread();
            budget.enlist_current_thread();  // counted once
            testing::spin_until(Clock::now() + 800ms);
            EXPECT_FALSE(budget.passed()) << "moved " << ms(outer->moved()) << " ms";
            outer_moved = outer->moved();
        });
        worker.join();
    }
    EXPECT_GE(outer_moved, 400ms) << "moved " << ms(outer_moved) << " ms";
}

TEST(WorkDeadlineTest, AThreadThatIsNotThereHasNoWait) {
    EXPECT_FALSE(thread_run_queue_wait(-1).has_value());
    EXPECT_FALSE(thread_run_queue_wait(0).has_value());
    WorkDeadline nobody(50ms);
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(nobody.passed());
    EXPECT_EQ(nobody.moved(), Clock::duration::zero());
}

}  // namespace
}  // namespace vantorel
