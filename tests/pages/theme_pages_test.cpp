// The main page in the real web view: a stored theme ("light", "dark" or a stray value) is on
// the page at its first view, before any setting loads, and the web view's platform gives the
// Linux words.
#include <thread>

#include "page_suite.h"

namespace vantorel::testing {
namespace {

class PagesTheme : public PagesTest {
  protected:
    static void SetUpTestSuite() { start_app(); }

    // Keeps `stored` as the page's theme for the first paint and `theme` as the setting,
    // reloads, and checks the first view's theme and the page background once the settings
    // have loaded.
    void expect_first_view(const std::string& stored, const std::string& theme) {
        auto stored_setting = call_command("update_settings", {{"settings", {{"theme", theme}}}});
        ASSERT_TRUE(stored_setting.ok() && !stored_setting->contains("error"))
            << (stored_setting.ok() ? dump_json(*stored_setting)
                                    : stored_setting.error().message());
        run("localStorage.setItem('vn:theme', " + dump_json(Json(stored)) + "); return true;");
        reload();
        if (HasFatalFailure()) return;
        const Json seen = run(R"JS(
            const mark = performance.getEntriesByName('vn:first-view')[0];
            const dark = matchMedia('(prefers-color-scheme: dark)').matches;
            return {
              first: mark.detail.theme,
              classes: Array.from(document.documentElement.classList).filter(
                  (c) => c === 'light' || c === 'dark'),
              background: getComputedStyle(document.body).backgroundColor,
              systemDark: dark,
              kept: localStorage.getItem('vn:theme'),
            };)JS");
        EXPECT_EQ(seen["first"], theme) << dump_json(seen);
        const bool dark = theme == "dark" || (theme == "system" && seen["systemDark"] == true);
        EXPECT_EQ(seen["background"], dark ? "rgb(15, 17, 23)" : "rgb(246, 247, 250)");
        EXPECT_EQ(seen["classes"], theme == "system" ? Json::array() : Json::array({theme}));
        EXPECT_EQ(seen["kept"], theme);
    }
};

TEST_F(PagesTheme, AStoredLightThemePaintsTheFirstViewLight) {
    expect_first_view("light", "light");
}

TEST_F(PagesTheme, AStoredDarkThemePaintsTheFirstViewDark) {
    expect_first_view("dark", "dark");
}

TEST_F(PagesTheme, AStrayStoredValuePaintsTheSystemTheme) {
    expect_first_view("solarized", "system");
}

TEST_F(PagesTheme, TheWebViewsPlatformGivesTheLinuxWords) {
    run("localStorage.removeItem('vn:theme'); return true;");
    reload();
    auto facts = session().page_facts();
    ASSERT_TRUE(facts.ok());
    EXPECT_EQ((*facts)["window"], "main");
    EXPECT_EQ((*facts)["view"], "search");
    click("[data-vn-nav='home']");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driver().wait_for_selector("[data-vn-home]", std::chrono::seconds(10)).ok());
    const Json page = run(R"JS(
        return {
          mac: document.documentElement.classList.contains('platform-mac'),
          home: document.querySelector('[data-vn-home]').innerText,
          badge: document.querySelector('[data-vn-hotkey-badge]').getAttribute('aria-label'),
        };)JS");
    EXPECT_EQ(page["mac"], false) << dump_json(page);
    const std::string home = page["home"].get<std::string>();
    EXPECT_NE(home.find("hidden in the tray."), std::string::npos) << home;
    EXPECT_EQ(page["badge"], "Open search (Alt+Space)");
    facts = session().page_facts();
    ASSERT_TRUE(facts.ok());
    EXPECT_EQ((*facts)["view"], "home");
}

TEST_F(PagesTheme, AConsoleErrorOfThePageIsCaught) {
    run("console.error('page test probe', 42); return true;");
    // The line reaches the application's output a moment later.
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        for (const auto& e : session().console_errors()) seen |= e == "page test probe 42";
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(seen) << session().output();
    accept_console_errors();
}

}  // namespace
}  // namespace vantorel::testing
