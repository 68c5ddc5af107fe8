// Freeing the summary model: a running summary stops at its next token and the model is
// unloaded in the background, without the caller waiting for either.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "chat/summary_lane.h"
#include "chat_fixture.h"
#include "llm/llm_tasks.h"

namespace vantorel::chat {
namespace {

using testing::ReplyKind;

struct SummaryLane : testing::ChatFixture {
    bool wait_unloaded() {
        for (int i = 0; i < 2000 && ctx.summary_llm.is_loaded(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !ctx.summary_llm.is_loaded();
    }
};

TEST_F(SummaryLane, ARunningSummaryIsCancelledAndTheModelUnloaded) {
    using Free = void (*)(llm::LlmHandle, ThreadPool&);
    for (Free free_lane : {&free_summary_lane_for_chat, &free_summary_lane_and_trim}) {
        script->set_reply(ReplyKind::Summary, "A lease between two tenants for a flat.");
        script->hold(ReplyKind::Summary, 2);
        auto admitted = ctx.summary_llm.admit_summary(7);
        auto* run = std::get_if<llm::SummaryRun>(&admitted);
        ASSERT_NE(run, nullptr);
        const llm::LlmCancel cancel = run->cancel();
        llm::LlmHandle handle = ctx.summary_llm;
        auto summary = std::async(std::launch::async,
                                  [&] { return llm::summary_task(handle, "lease text", cancel); });
        ASSERT_TRUE(script->wait_held());
        free_lane(ctx.summary_llm, runtime->blocking());
        EXPECT_TRUE(cancel.is_cancelled());
        // The unload waits for the generation, which is still held.
        EXPECT_TRUE(ctx.summary_llm.is_loaded());
        script->release();
        auto text = summary.get();
        ASSERT_TRUE(text.ok() && text->ok());
        EXPECT_LT((*text)->text.size(), std::string("A lease between two tenants").size());
        EXPECT_TRUE(wait_unloaded());
    }
}

TEST_F(SummaryLane, TrimmingUnloadsAnIdleModel) {
    ASSERT_TRUE(llm::load_only_task(ctx.summary_llm).ok());
    ASSERT_TRUE(ctx.summary_llm.is_loaded());
    free_summary_lane_and_trim(ctx.summary_llm, runtime->blocking());
    EXPECT_TRUE(wait_unloaded());
    // With nothing loaded, freeing for chat loads nothing either.
    free_summary_lane_for_chat(ctx.summary_llm, runtime->blocking());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ctx.summary_llm.is_loaded());
    EXPECT_EQ(script->loads(), 1u);
}

}  // namespace
}  // namespace vantorel::chat
