// The index view in the real web view over the indexed page corpus: the folders tab lists the
// corpus folder as indexed, switching the active hours on is stored by the back end, and a
// chip click on the file-types tab lands in the disabled extensions.
#include <algorithm>
#include <thread>

#include "page_suite.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

class PagesIndexView : public PagesTest {
  protected:
    static void SetUpTestSuite() { start_app(); }

    void open_index() {
        click("[data-vn-nav='home']");
        ASSERT_TRUE(driver().wait_for_selector("[data-vn-home]", 10s).ok());
        ASSERT_TRUE(session().settle().ok());
        click("[data-vn-nav='index']");
        ASSERT_TRUE(driver().wait_for_selector("[data-vn-index]", 10s).ok());
    }
};

TEST_F(PagesIndexView, TheFoldersTabListsTheCorpusAndStoresTheActiveHours) {
    open_index();
    ASSERT_FALSE(HasFatalFailure());
    const std::string corpus = app().corpus.string();
    auto card = driver().wait_until(
        "return document.querySelector(\"[data-vn-folder-section='Indexed'] "
        "[data-vn-folder-card]\")"
        "?.getAttribute('data-vn-folder-card') === " +
            dump_json(Json(corpus)) + ";",
        30s);
    EXPECT_TRUE(card.ok()) << run("return document.querySelector('[data-vn-index]').innerText;");
    // The panel writes once it has read the stored hours; the switch is enabled then.
    ASSERT_TRUE(driver()
                    .wait_until("return !document.querySelector(\"[aria-label='Active "
                                "hours'][role='switch']\").disabled;",
                                30s)
                    .ok());
    auto before = call_command("get_global_active_hours");
    ASSERT_TRUE(before.ok()) << before.error().message();
    click("[aria-label='Active hours'][role='switch']");
    ASSERT_TRUE(driver().screenshot("shots/PagesIndexView.Folders.png").ok());
    Json hours;
    for (int i = 0; i < 50; ++i) {
        auto h = call_command("get_global_active_hours");
        ASSERT_TRUE(h.ok()) << h.error().message();
        hours = *h;
        if (hours.value("enabled", false)) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(hours.value("enabled", false), true) << dump_json(hours);
    // Only the switch changed: the window read from the back end is written back as it was.
    EXPECT_EQ(hours["start_min"], (*before)["start_min"]) << dump_json(hours);
    EXPECT_EQ(hours["end_min"], (*before)["end_min"]) << dump_json(hours);
}

TEST_F(PagesIndexView, AChipClickDisablesItsExtension) {
    open_index();
    ASSERT_FALSE(HasFatalFailure());
    click("[data-vn-index-tab='types']");
    ASSERT_TRUE(driver().wait_for_selector("[data-vn-ext-chip='log']", 10s).ok());
    click("[data-vn-ext-chip='log']");
    Json disabled;
    for (int i = 0; i < 50; ++i) {
        auto d = call_command("get_disabled_extensions");
        ASSERT_TRUE(d.ok()) << d.error().message();
        disabled = *d;
        if (std::find(disabled.begin(), disabled.end(), Json("log")) != disabled.end()) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(std::find(disabled.begin(), disabled.end(), Json("log")), disabled.end())
        << dump_json(disabled);
    const Json pressed =
        run("return "
            "document.querySelector(\"[data-vn-ext-chip='log']\").getAttribute('aria-pressed');");
    EXPECT_EQ(pressed, "false");
    ASSERT_TRUE(driver().screenshot("shots/PagesIndexView.FileTypes.png").ok());
    // Put it back for any later test.
    click("[data-vn-ext-chip='log']");
}

}  // namespace
}  // namespace vantorel::testing
