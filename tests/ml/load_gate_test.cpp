/*
 * Checks that a LoadLane lets one load through at a time and reports hold and wait times in the
 * log. A permit from acquire keeps the lane until its scope ends, by normal exit or by exception.
 * Log capture starts before the lane is used, and the tests judge the outcome from its lines, the
 * lane's poisoned state and flags shared between two threads.
 */
#include "ml/load_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/log_capture.h"

namespace vantorel::ml {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

TEST(LoadGate, ASingleLoadLogsOnlyItsHoldTime) {
    LogCapture log;
    LoadLane lane;
    { auto permit = lane.acquire(kLoadLabelTextEmbedder); }
    EXPECT_EQ(log.count("[load-gate] text embedder finished loading in 0.0s"), 1u);
    EXPECT_EQ(log.count("waited"), 0u);
}

TEST(LoadGate, ASecondLoadWaitsForTheWholeFirstOneAndLogsTheWait) {
    LogCapture log;
    LoadLane lane;
    std::atomic<bool> first_holds{false};
    std::atomic<bool> first_done{false};
    std::atomic<bool> overlapped{false};
    std::thread first([&] {
        auto permit = lane.acquire(kLoadLabelCaptioner);
        // Lets the main thread ask for the lane only once this thread has it, so the main thread
        // is the one that waits.
        first_holds = true;
        std::this_thread::sleep_for(600ms);  // a download in progress
        first_done = true;
    });
    while (!first_holds) std::this_thread::sleep_for(1ms);
    {
        auto permit = lane.acquire(kLoadLabelClip);
        // first_done is set while the first permit is still held, so false here means that both
        // loads were in the lane together.
        if (!first_done) overlapped = true;
    }
    first.join();
    EXPECT_FALSE(overlapped);
    auto waits = log.matching("[load-gate] CLIP waited ");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_TRUE(std::regex_search(waits[0], std::regex(R"(CLIP waited \d+\.\ds for the lane$)")))
        << waits[0];
    EXPECT_EQ(log.count("[load-gate] image captioner finished loading in 0."), 1u);
}

TEST(LoadGate, ALoadThatThrowsPoisonsItsLaneButLaterLoadsProceed) {
    LogCapture log;
    LoadLane lane;
    LoadLane other;
    try {
        auto permit = lane.acquire(kLoadLabelReranker);
        throw std::runtime_error("weights are corrupt");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lane.poisoned());
    EXPECT_FALSE(other.poisoned());
    { auto p = lane.acquire(kLoadLabelLanguageModel); }
    { auto p = lane.acquire(kLoadLabelLanguageModel); }
    { auto p = other.acquire(kLoadLabelClip); }
    // Both later loads on lane report the recovery, so recovering does not clear the mark; other
    // adds no line.
    EXPECT_EQ(log.count("[load-gate] lane was poisoned by an earlier load panic; recovering"), 2u);
    EXPECT_EQ(log.count("language model finished loading"), 2u);
    EXPECT_EQ(log.count("reranker finished loading"), 1u);
}

}  // namespace
}  // namespace vantorel::ml
