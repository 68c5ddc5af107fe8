// The overlay's "Ask your files" chat in the real web view over the indexed page corpus, with
// the tiny Qwen2 model (8192 positions, random weights) in the place of the language model the
// "balanced" profile loads: a question asked in the chat shows its bubble and the waiting line
// with the job's step, the answer arrives whole with the job's end and shows its Sources row
// naming the retrieved files, and closing the tab removes the conversation from the back end.
#include <thread>

#include "page_suite.h"
#include "start_data.h"
#include "tools/webdriver/overlay_driver.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PagesChat : public PagesTest {
  protected:
    static void SetUpTestSuite() {
        PageAppOptions options;
        options.settings = {{"performance_profile", "balanced"}, {"has_launched_before", "1"}};
        options.before_start = [](const fs::path& app_dir) {
            cache_chat_model(app_dir / "models");
        };
        start_app(options);
    }

    void SetUp() override {
        PagesTest::SetUp();
        if (HasFatalFailure()) return;
        show_overlay(overlay_);
    }

    static void TearDownTestSuite() {
        overlay_.reset();
        PagesTest::TearDownTestSuite();
    }

    static inline std::unique_ptr<webdriver::OverlayDriver> overlay_;
};

// The chat job events of the page's conversations as a raw listener of the page hears them.
constexpr const char* kListenScript = R"JS(
    window.__vnChatEvents = [];
    for (const name of ['chat-job-update', 'chat-job-done'])
      window.__VANTOREL_SHELL__.listen(name, (e) => window.__vnChatEvents.push({ name, payload: e.payload }));
    return true;
)JS";

TEST_F(PagesChat, AQuestionIsAnsweredWithSourcesAndClosingTheTabForgetsIt) {
    ASSERT_EQ(run(kListenScript), true);
    ASSERT_EQ(
        run("const b = [...document.querySelectorAll('button')].find((x) => x.innerText.trim() "
            "=== 'Ask'); if (!b) return false; b.click(); return true;"),
        true);
    ASSERT_TRUE(driver().wait_for_selector("[data-vn-chat-input]", 20s).ok())
        << run("return document.body.innerText.slice(0, 500);");
    auto input = driver().find_element("[data-vn-chat-input]");
    ASSERT_TRUE(input.ok());
    ASSERT_TRUE(driver().send_keys(*input, "When does the harbour flat lease end?").ok());
    ASSERT_TRUE(driver().send_keys(*input, "\xEE\x80\x87").ok());  // Enter

    // The question's bubble at once, and the waiting line with the job's step while it runs
    // (a chat job sends its answer whole, with its last update).
    ASSERT_TRUE(driver().wait_for_selector("[data-vn-user-bubble]", 10s).ok());
    auto waiting = driver().wait_until(
        "return !!document.querySelector('[data-vn-answer-waiting] [data-vn-step]') && "
        "!window.__vnChatEvents.some((e) => e.name === 'chat-job-done');",
        60s);
    EXPECT_TRUE(waiting.ok()) << "no waiting line while the job ran\n"
                              << run("return document.body.innerText.slice(0, 800);");
    if (waiting.ok()) {
        EXPECT_TRUE(driver().screenshot("shots/PagesChat.waiting.png").ok());
    }

    ASSERT_TRUE(
        driver()
            .wait_until("return window.__vnChatEvents.some((e) => e.name === 'chat-job-done');",
                        300s)
            .ok())
        << app().logs();
    const Json done =
        run("return window.__vnChatEvents.find((e) => e.name === 'chat-job-done').payload;");
    ASSERT_TRUE(done.is_object()) << dump_json(done);
    EXPECT_EQ(done.value("status", ""), "done") << dump_json(done);
    const std::string conversation = done.value("conversation_id", "");
    ASSERT_FALSE(conversation.empty()) << dump_json(done);

    // The finished answer: its text and the Sources row with the lease notes among them.
    ASSERT_TRUE(driver().wait_for_selector("[data-vn-answer='done'] [data-vn-sources]", 20s).ok())
        << run("return document.body.innerText.slice(0, 800);");
    EXPECT_EQ(run("return document.querySelector('[data-vn-answer-markdown]').innerText.trim() "
                  "!== '';"),
              true);
    const Json sources = run("return document.querySelector('[data-vn-sources]').innerText;");
    ASSERT_TRUE(sources.is_string());
    EXPECT_NE(sources.get<std::string>().find("lease-notes.txt"), std::string::npos)
        << sources.get<std::string>();
    EXPECT_EQ(run("return !!document.querySelector('[data-vn-answer-waiting]');"), false);
    EXPECT_TRUE(driver().screenshot("shots/PagesChat.answered.png").ok());

    auto stored = call_command("get_chat_conversation", {{"conversationId", conversation}});
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    ASSERT_TRUE(stored->is_array());
    EXPECT_FALSE(stored->empty()) << dump_json(*stored);

    // Closing the tab deletes its conversation.
    click("[data-vn-chat-tab] button[title='Close tab']");
    ASSERT_TRUE(driver()
                    .wait_until("return document.querySelectorAll('[data-vn-user-bubble]').length "
                                "=== 0;",
                                10s)
                    .ok());
    bool emptied = false;
    for (int i = 0; i < 50 && !emptied; ++i) {
        auto after = call_command("get_chat_conversation", {{"conversationId", conversation}});
        ASSERT_TRUE(after.ok()) << after.error().message();
        emptied = after->is_array() && after->empty();
        if (!emptied) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(emptied) << "the closed tab's conversation is still stored";
}

}  // namespace
}  // namespace vantorel::testing
