#include <gtest/gtest.h>

#include <atomic>

#include "core/task_runtime.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

TEST(TaskRuntime, StopWakesSleepingTasksPromptly) {
    TaskRuntime rt(TaskRuntime::Options{2, 1});
    std::atomic<bool> woke_by_stop{false};
    auto handle = rt.spawn("sleeper", [&](std::stop_token st) {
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
            wait_for(cv, lock, st, std::chrono::hours(1), [] { return false; });
            ++stopped;
        });
    }
    auto failing = rt->spawn("fails", [](std::stop_token) { throw std::runtime_error("boom"); });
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
    EXPECT_THROW(bad.get(), std::runtime_error);
}

}  // namespace
}  // namespace vantorel
