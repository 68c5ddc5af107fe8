// The main window in the real web view: each sidebar entry opens its view, the search view's
// narrow sidebar widens on the other views, and gaming mode shows its banner with only Home
// reachable.
#include "page_suite.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

// Both tests run against the one application that SetUpTestSuite starts, so a mode or view left
// behind by one is what the next one finds.
class PagesMainWindow : public PagesTest {
  protected:
    // Started with the default options. If the start fails, PagesTest::SetUp fails each test of
    // the suite instead of letting it run without an application.
    static void SetUpTestSuite() { start_app(); }
    void opens_its_view(const std::string& view);
};

// Opens `view` from the sidebar, checks it and leaves shots/PagesMainWindow.View.<view>.png.
void PagesMainWindow::opens_its_view(const std::string& view) {
    // The helper runs in a loop, so the trace puts the view's name on a failure.
    SCOPED_TRACE(view);
    click("[data-vn-nav='" + view + "']");
    // A fatal failure inside click returns from click alone; without this check the wait below
    // would still run its full 10 s.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driver()
                    .wait_until("return document.querySelector('[data-vn-view-container]')"
                                "?.getAttribute('data-vn-view-container') === " +
                                    dump_json(Json(view)) + ";",
                                10s)
                    .ok());
    // Read before the page is at rest, so this width may be caught in mid-animation. It serves the
    // failure message; the width that is checked is measured again below.
    const Json page = run(R"JS(
        const nav = document.querySelector('[data-vn-sidebar]');
        return {
          current: document.querySelector('[aria-current="page"]')?.getAttribute('data-vn-nav'),
          width: Math.round(nav.getBoundingClientRect().width),
          search: !!document.querySelector('[data-vn-search-input="1"]'),
          home: !!document.querySelector('[data-vn-home]'),
        };)JS");
    EXPECT_EQ(page["current"], view) << dump_json(page);
    // The width animates over 0.3 s; measure it once the page is at rest.
    ASSERT_TRUE(session().settle().ok());
    const Json width =
        run("return Math.round(document.querySelector('[data-vn-sidebar]')"
            ".getBoundingClientRect().width);");
    // The script rounds to whole pixels, so an exact comparison holds: 62 on the search view, 220
    // on the other four.
    EXPECT_EQ(width, view == "search" ? 62 : 220);
    EXPECT_EQ(page["search"], view == "search");
    EXPECT_EQ(page["home"], view == "home");
    // The session's own reading of the page must name the same view as the DOM does.
    auto facts = session().page_facts();
    ASSERT_TRUE(facts.ok());
    EXPECT_EQ((*facts)["view"], view);
    EXPECT_TRUE(driver().screenshot("shots/PagesMainWindow.View." + view + ".png").ok());
}

TEST_F(PagesMainWindow, EachSidebarEntryOpensItsView) {
    // Search comes last, so its 62 pixels are measured after settings has shown the sidebar at
    // 220.
    for (const char* view : {"home", "index", "duplicates", "settings", "search"}) {
        opens_its_view(view);
        if (HasFatalFailure()) return;
    }
}

TEST_F(PagesMainWindow, GamingModeShowsTheBannerWithOnlyHomeEnabled) {
    auto set = call_command("set_app_mode", Json{{"mode", "gaming"}});
    ASSERT_TRUE(set.ok()) << set.error().message();
    ASSERT_TRUE(
        driver().wait_for_text("Gaming mode: Vantorel paused", 20s, "[data-vn-mode-banner]").ok())
        << run("return document.body.innerText;");
    // Maps each entry's name to whether it can be clicked, for example {"home": true, "search":
    // false}.
    const Json nav =
        run("return Object.fromEntries(Array.from(document.querySelectorAll('[data-vn-nav]'))"
            ".map((b) => [b.getAttribute('data-vn-nav'), !b.disabled]));");
    // An entry missing from the page counts as disabled, so a missing Home fails the check.
    for (const char* entry : {"search", "home", "index", "duplicates", "settings"})
        EXPECT_EQ(nav.value(entry, false), std::string(entry) == "home") << dump_json(nav);
    // In declaration order the test before ends on the search view, so finding Home here means
    // that the mode change moved the page.
    EXPECT_EQ(run("return document.querySelector('[data-vn-view-container]')"
                  "?.getAttribute('data-vn-view-container');"),
              "home");
    ASSERT_TRUE(session().settle().ok());
    // TearDown takes its picture after the mode is set back, so the banner needs a shot of its own
    // here.
    EXPECT_TRUE(driver().screenshot("shots/PagesMainWindow.Gaming.png").ok());
    // The application outlives this test, so the mode goes back to active, and the wait holds
    // until the banner has left the page.
    auto back = call_command("set_app_mode", Json{{"mode", "active"}});
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(
        driver().wait_until("return !document.querySelector('[data-vn-mode-banner]');", 20s).ok());
}

}  // namespace
}  // namespace vantorel::testing
