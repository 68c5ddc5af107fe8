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
    { auto permit = load_gate::acquire(kLoadLabelTextEmbedder); }
    EXPECT_EQ(log.count("[load-gate] text embedder finished loading in 0.0s"), 1u);
    EXPECT_EQ(log.count("waited"), 0u);
}

TEST(LoadGate, ASecondLoadWaitsForTheWholeFirstOneAndLogsTheWait) {
    LogCapture log;
    std::atomic<bool> first_holds{false};
    std::atomic<bool> first_done{false};
    std::atomic<bool> overlapped{false};
    std::thread first([&] {
        auto permit = load_gate::acquire(kLoadLabelCaptioner);
        first_holds = true;
        std::this_thread::sleep_for(600ms);  // a download in progress
        first_done = true;
    });
    while (!first_holds) std::this_thread::sleep_for(1ms);
    {
        auto permit = load_gate::acquire(kLoadLabelClip);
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

// The poisoned mark lasts for the process, so this runs in a process of its own.
TEST(LoadGateDeathTest, ALoadThatThrowsPoisonsTheLaneButLaterLoadsProceed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LogCapture log;
            try {
                auto permit = load_gate::acquire(kLoadLabelReranker);
                throw std::runtime_error("weights are corrupt");
            } catch (const std::runtime_error&) {
            }
            bool poisoned = load_gate::lane_poisoned();
            { auto p = load_gate::acquire(kLoadLabelLanguageModel); }
            { auto p = load_gate::acquire(kLoadLabelLanguageModel); }
            bool ok = poisoned &&
                      log.count(
                          "[load-gate] lane was poisoned by an earlier load panic; "
                          "recovering") == 2 &&
                      log.count("language model finished loading") == 2 &&
                      log.count("reranker finished loading") == 1;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantorel::ml
