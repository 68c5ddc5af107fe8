/*
 * Checks the task runtime: how large its pools are by default, how its tasks are stopped through a
 * stop token, and how pool jobs hand back results and exceptions. The tasks wait for an hour, so a
 * test that ends soon shows that the stop woke them and not the timeout.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/task_runtime.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// Pools sized by default follow the processors the process may run on (taskset, a cpuset),
// not every processor online: a start narrowed to one core gets the smallest pools.
TEST(TaskRuntime, DefaultPoolsFollowTheAffinityMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    // The allowed processors need not start at 0 or be consecutive, so their numbers are collected
    // first.
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    struct Case {
        size_t cores, blocking, background;
    };
    for (const Case& c : {Case{1, 2, 1}, Case{4, 4, 2}}) {
        // A mask of four cores cannot be set where fewer are allowed, so that case is skipped.
        if (cpus.size() < c.cores) continue;
        size_t blocking = 0, background = 0;
        // The mask is narrowed on a thread of its own, which leaves the test's main thread as it
        // was.
        std::thread narrowed([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t i = 0; i < c.cores; ++i) CPU_SET(cpus[i], &some);
            // If the mask is refused, both sizes stay 0 and the expectations below fail.
            if (::pthread_setaffinity_np(pthread_self(), sizeof some, &some) != 0) return;
            // The runtime is created after the mask is set, because its default sizes follow the
            // mask found at that point.
            TaskRuntime rt;
            blocking = rt.blocking().size();
            background = rt.background().size();
            rt.shutdown();
        });
        narrowed.join();
        EXPECT_EQ(blocking, c.blocking) << c.cores << " cores";
        EXPECT_EQ(background, c.background) << c.cores << " cores";
    }
}

TEST(TaskRuntime, StopWakesSleepingTasksPromptly) {
    TaskRuntime rt(TaskRuntime::Options{2, 1});
    std::atomic<bool> woke_by_stop{false};
    auto handle = rt.spawn("sleeper", [&](std::stop_token st) {
        // sleep_for returns false when a stop cut it short and true after the full time.
        woke_by_stop = !sleep_for(st, std::chrono::hours(1));
    });
    EXPECT_EQ(rt.running_tasks(), std::vector<std::string>{"sleeper"});
    auto start = std::chrono::steady_clock::now();
    handle.request_stop();
    rt.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(woke_by_stop);
    EXPECT_TRUE(handle.finished());
}

TEST(TaskRuntime, SleepRunsItsFullTimeWithoutStop) {
    std::stop_source src;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(sleep_for(src.get_token(), 20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(TaskRuntime, ShutdownStopsEveryTaskAndAFailingTaskDoesNotEndTheProcess) {
    auto rt = std::make_unique<TaskRuntime>(TaskRuntime::Options{2, 1});
    std::atomic<int> stopped{0};
    for (int i = 0; i < 3; ++i) {
        rt->spawn("t" + std::to_string(i), [&](std::stop_token st) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            // The predicate never holds, so the wait ends through the stop or after the hour.
            wait_for(cv, lock, st, std::chrono::hours(1), [] { return false; });
            ++stopped;
        });
    }
    auto failing = rt->spawn("fails", [](std::stop_token) { throw std::runtime_error("boom"); });
    // Destroying the runtime has to stop the tasks and wait for them, or the count could still be
    // below three. The handle stays usable afterwards.
    rt.reset();
    EXPECT_EQ(stopped.load(), 3);
    EXPECT_TRUE(failing.finished());
}

TEST(ThreadPool, RunsJobsAndCarriesResultsAndExceptions) {
    TaskRuntime rt(TaskRuntime::Options{3, 1});
    std::vector<std::future<int>> futures;
    for (int i = 0; i < 50; ++i) futures.push_back(rt.blocking().submit([i] { return i * i; }));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(futures[i].get(), i * i);
    auto bad = rt.background().submit([]() -> int { throw std::runtime_error("bad input"); });
    // The job's exception is kept in the future and thrown again by get().
    EXPECT_THROW(bad.get(), std::runtime_error);
}

}  // namespace
}  // namespace vantorel
