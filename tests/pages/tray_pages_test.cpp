// The tray pop-up in the real web view, shown as its status icon shows it: "Idle: ready to
// search" over a finished index, and Pause on its card pausing a run that indexes a folder
// added meanwhile.
#include <thread>

#include "page_suite.h"
#include "tools/webdriver/tray_driver.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PagesTray : public PagesTest {
  protected:
    static void SetUpTestSuite() { start_app(); }
    static void TearDownTestSuite() {
        tray_.reset();
        PagesTest::TearDownTestSuite();
    }

    void SetUp() override {
        PagesTest::SetUp();
        if (HasFatalFailure()) return;
        if (!tray_) {
            auto attached = webdriver::TrayDriver::attach(driver(), app().app_dir / "logs");
            ASSERT_TRUE(attached.ok()) << attached.error().message();
            tray_ = std::make_unique<webdriver::TrayDriver>(std::move(attached).value());
        }
        ASSERT_TRUE(tray_->to_main().ok());
    }

    // The card's facts once `predicate` holds for them (or the last ones).
    Json card_when(const std::function<bool(const Json&)>& predicate, std::chrono::seconds limit) {
        Json facts;
        for (auto waited = 0ms; waited < limit; waited += 200ms) {
            auto f = tray_->facts();
            if (f.ok()) facts = *f;
            if (f.ok() && predicate(facts)) break;
            std::this_thread::sleep_for(200ms);
        }
        return facts;
    }

    static inline std::unique_ptr<webdriver::TrayDriver> tray_;
};

Json button(const Json& facts, const std::string& label) {
    for (const auto& b : facts["buttons"])
        if (b["label"] == label) return b;
    return nullptr;
}

TEST_F(PagesTray, ShowsIdleWithItsButtonsOverAFinishedIndex) {
    auto shown = tray_->show();
    ASSERT_TRUE(shown.ok()) << shown.error().message();
    EXPECT_GE(shown->painted_ms, shown->focus_in_ms);
    const Json facts =
        card_when([](const Json& f) { return f["status_line"] == "Idle: ready to search"; }, 20s);
    EXPECT_EQ(facts["status_line"], "Idle: ready to search") << dump_json(facts);
    EXPECT_EQ(facts["mode"], "active");
    EXPECT_EQ(button(facts, "Search")["enabled"], true);
    EXPECT_EQ(button(facts, "Search")["title"], "Open Alt+Space search");
    EXPECT_EQ(button(facts, "Pause")["enabled"], false);
    EXPECT_EQ(button(facts, "Pause")["title"], "Nothing to pause");
    EXPECT_EQ(run("return document.body.classList.contains('tray-at-top');"), true);
    // The web view hands over its last drawn frame: the page settles first.
    EXPECT_TRUE(session().settle().ok());
    EXPECT_TRUE(driver().screenshot("shots/PagesTray.Idle.png").ok());
    ASSERT_TRUE(tray_->to_main().ok());
}

TEST_F(PagesTray, PauseOnTheCardPausesARun) {
    // Enough files, read gently, that the run is still going when the card is used.
    const fs::path folder = app().home / "many";
    fs::create_directories(folder);
    for (int i = 0; i < 1500; ++i)
        write_file(folder / ("note-" + std::to_string(i) + ".txt"),
                   "Note " + std::to_string(i) + " about the harbour and its lighthouse.\n");
    ASSERT_TRUE(call_command("set_indexing_speed", {{"speed", "quiet"}}).ok());
    auto added = call_command("add_folder", {{"path", folder.string()}});
    ASSERT_TRUE(added.ok()) << added.error().message();
    ASSERT_TRUE(tray_->show().ok());
    const Json running =
        card_when([](const Json& f) { return button(f, "Pause")["enabled"] == true; }, 60s);
    ASSERT_EQ(button(running, "Pause")["title"], "Pause indexing") << dump_json(running);
    ASSERT_TRUE(tray_->to_tray().ok());
    click("[data-vn-tray-button=\"pause\"]");
    const Json paused =
        card_when([](const Json& f) { return f["status_line"] == "Indexing paused"; }, 30s);
    EXPECT_EQ(paused["status_line"], "Indexing paused") << dump_json(paused);
    EXPECT_EQ(button(paused, "Resume")["title"], "Resume indexing");
    if (tray_->visible()) {
        // The web view hands over its last drawn frame: the page settles first.
        EXPECT_TRUE(session().settle().ok());
        EXPECT_TRUE(driver().screenshot("shots/PagesTray.Paused.png").ok());
    }
    ASSERT_TRUE(tray_->to_main().ok());
    ASSERT_TRUE(call_command("resume_indexing").ok());
}

}  // namespace
}  // namespace vantorel::testing
