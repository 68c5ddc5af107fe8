// The app-mode switch's effect on the language models: leaving the active mode cancels the
// running summary and answer and unloads both handles; other switches leave them alone.
#include "app/llm_mode_cascade.h"

#include <gtest/gtest.h>

#include "fakes/scripted_llm_engine.h"

namespace vantorel {
namespace {

llm::LlmHandle loaded_handle() {
    llm::LlmHandle h("/tmp/models", true, "lite",
                     [](const llm::LlmModelSpec& entry, const std::filesystem::path&, bool) {
                         return Result<llm::LlmEngine>(testing::scripted_llm_engine(entry));
                     });
    EXPECT_TRUE(h.load("qwen2.5-0.5b").ok());
    return h;
}

TEST(LlmModeCascade, LeavingActiveCancelsAndUnloads) {
    struct Case {
        AppMode previous;
        AppMode next;
        bool cascades;
    };
    const std::vector<Case> cases = {{AppMode::Active, AppMode::Gaming, true},
                                     {AppMode::Active, AppMode::Performance, true},
                                     {AppMode::Gaming, AppMode::Active, false},
                                     {AppMode::Performance, AppMode::Gaming, false}};
    for (const Case& c : cases) {
        llm::LlmHandle chat = loaded_handle();
        llm::LlmHandle summary = loaded_handle();
        const llm::LlmCancel answer = chat.install_qa_cancel();
        auto run = summary.admit_summary(3);
        {
            ThreadPool pool("test", 1);
            cascade_llm_for_mode(chat, summary, c.previous, c.next, pool);
        }  // the pool runs its queued unloads before it ends
        EXPECT_EQ(answer.is_cancelled(), c.cascades);
        EXPECT_EQ(std::get<llm::SummaryRun>(run).cancel().is_cancelled(), c.cascades);
        EXPECT_EQ(chat.is_loaded(), !c.cascades);
        EXPECT_EQ(summary.is_loaded(), !c.cascades);
    }
}

}  // namespace
}  // namespace vantorel
