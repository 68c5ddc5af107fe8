// The settings page in the real web view: the Dark mode switch themes the page and is stored,
// a search hot key typed into its field is grabbed in place of the old one (pressed with
// xdotool), a custom text model folder picked in GTK's chooser is loaded and reverted, the
// semantic index switch round-trips through the back end, and each section leaves a
// screenshot.
#include <thread>

#include "page_suite.h"
#include "start_data.h"
#include "support/run_program.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

// The W3C key codes of Control and Alt, held by send_keys until the text ends.
constexpr const char* kControlKey = "\xee\x80\x89";
constexpr const char* kAltKey = "\xee\x80\x8a";

// gtest calls SetUpTestSuite once, so what one test stores is still there for the next. That is
// why the hot key, model folder and semantic switch tests each end by undoing their change.
class PagesSettings : public PagesTest {
  protected:
    static void SetUpTestSuite() {
        PageAppOptions options;
        options.with_corpus = false;
        options.settings = {{"show_advanced", "true"}};
        start_app(options);
    }

    // Goes through the home view first, so a settings page left open by an earlier test is entered
    // anew. A failed ASSERT here returns from this helper alone, not from the test, so callers
    // check HasFatalFailure() right after.
    void open_settings(const std::string& section) {
        click("[data-vn-nav='home']");
        ASSERT_TRUE(driver().wait_for_selector("[data-vn-home]", 10s).ok());
        ASSERT_TRUE(session().settle().ok());
        click("[data-vn-nav='settings']");
        ASSERT_TRUE(driver().wait_for_selector("[data-vn-settings]", 10s).ok());
        click("[data-vn-settings-tab='" + section + "']");
        ASSERT_TRUE(
            driver().wait_for_selector("[data-vn-settings-panel='" + section + "']", 10s).ok());
        dismiss_toasts();
    }

    // The notices a start raises on its own (the first profile's "Lite mode, matched to your
    // hardware") lie over the lower right of the page, where some controls are; the user
    // would close them first.
    void dismiss_toasts() {
        // With no notice on the page the list is empty, nothing is clicked and the wait below
        // passes at once.
        run(R"(document.querySelectorAll('[data-vn-toast] [aria-label="Dismiss"]')
                   .forEach((b) => b.click());)");
        ASSERT_TRUE(
            driver()
                .wait_until("return document.querySelector('[data-vn-toast]') === null;", 5s)
                .ok());
    }

    // Polls `command` until its value is `want` (about 10 s); returns the last value.
    Json wait_for_value(const std::string& command, const Json& want) {
        // Starts as null and keeps the last successful answer. If no call succeeds the caller gets
        // null, which equals neither true nor false, so its comparison fails.
        Json last;
        for (int i = 0; i < 50; ++i) {
            auto v = call_command(command);
            if (v.ok()) {
                last = *v;
                if (last == want) break;
            }
            std::this_thread::sleep_for(200ms);
        }
        return last;
    }

    bool overlay_visible() {
        auto v = call_command("plugin:window|is_visible", {{"label", "search"}});
        return v.ok() && *v == true;
    }

    // Presses `keys` with xdotool until the overlay is `want` (a synthetic key event now and
    // then never reaches the X server's passive grabs).
    bool press_until_overlay(const std::string& keys, bool want) {
        // A press gets 20 polls 100 ms apart, about 2 s, before the keys are pressed again, so
        // three presses take about 6 s at worst. An overlay already in the wanted state passes on
        // the first poll, so callers must first make sure it is in the other one.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (run_program({"xdotool", "key", keys}) != 0) return false;
            for (int i = 0; i < 20; ++i) {
                if (overlay_visible() == want) return true;
                std::this_thread::sleep_for(100ms);
            }
        }
        return false;
    }
};

TEST_F(PagesSettings, DarkModeThemesThePageAndIsStored) {
    open_settings("general");
    ASSERT_FALSE(HasFatalFailure());
    const std::string dark = "[role='switch'][aria-label='Dark mode']";
    // Turns the switch off first if it is on, so that the click after this block goes from off to
    // on whatever was stored before.
    if (run("return document.querySelector(\"" + dark + "\").getAttribute('aria-checked');") ==
        "true") {
        click(dark);
        ASSERT_TRUE(driver()
                        .wait_until("return document.querySelector(\"" + dark +
                                        "\").getAttribute('aria-checked') === 'false';",
                                    10s)
                        .ok());
    }
    click(dark);
    ASSERT_TRUE(driver()
                    .wait_until("return document.documentElement.classList.contains('dark');", 10s)
                    .ok());
    // The class on the page does not prove that the setting was stored, so the back end is polled
    // for it as well, for about 10 s.
    auto settings = call_command("get_settings");
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    for (int i = 0; i < 50 && (*settings)["theme"] != "dark"; ++i) {
        std::this_thread::sleep_for(200ms);
        settings = call_command("get_settings");
        ASSERT_TRUE(settings.ok());
    }
    EXPECT_EQ((*settings)["theme"], "dark") << dump_json(*settings);
    ASSERT_TRUE(session().settle().ok());
    ASSERT_TRUE(driver().screenshot("shots/PagesSettings.General.png").ok());
}

TEST_F(PagesSettings, ATypedSearchHotkeyReplacesTheOldGrab) {
    open_settings("general");
    ASSERT_FALSE(HasFatalFailure());
    const std::string field = "[data-vn-hotkey-field='Search Hotkey'] [data-vn-hotkey-display]";
    click(field);
    // The keys may be sent only once the field is in its editing state, which the page reaches
    // some time after the click.
    ASSERT_TRUE(driver()
                    .wait_until("return document.querySelector(\"" + field +
                                    "\").getAttribute('data-editing') === 'true';",
                                5s)
                    .ok());
    auto display = driver().find_element(field);
    ASSERT_TRUE(display.ok());
    // Both modifiers are still down when "k" arrives, so the field reads one combination,
    // Ctrl+Alt+K. The std::string around the first constant is needed because two char pointers
    // cannot be added.
    ASSERT_TRUE(driver().send_keys(*display, std::string(kControlKey) + kAltKey + "k").ok());
    ASSERT_TRUE(driver()
                    .wait_until("return document.querySelector(\"" + field +
                                    "\").textContent === 'Ctrl+Alt+K';",
                                5s)
                    .ok())
        << run("return document.querySelector(\"" + field + "\").textContent;");
    click("[data-vn-hotkey-field='Search Hotkey'] button[title='Save']");
    Json stored;
    for (int i = 0; i < 50; ++i) {
        auto s = call_command("get_settings");
        ASSERT_TRUE(s.ok());
        stored = (*s)["hotkey"];
        if (stored == "Ctrl+Alt+K") break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(stored, "Ctrl+Alt+K");
    // The overlay has to be hidden here, or press_until_overlay would return true on its first
    // poll without the new hot key having done anything.
    ASSERT_FALSE(overlay_visible());
    EXPECT_TRUE(press_until_overlay("ctrl+alt+k", true));
    ASSERT_TRUE(call_command("dismiss_overlay").ok());
    for (int i = 0; i < 50 && overlay_visible(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(overlay_visible());
    // Alt+Space is no longer grabbed.
    ASSERT_EQ(run_program({"xdotool", "key", "alt+space"}), 0);
    // That nothing appears cannot be polled for: the overlay is hidden already, so a wait for
    // "hidden" would pass at once. A fixed pause gives a grab that still exists time to show it.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(overlay_visible());
    // Back to the default for the other tests.
    auto reset = call_command("update_hotkeys", {{"primary", "Alt+Space"}, {"secondary", nullptr}});
    EXPECT_TRUE(reset.ok()) << reset.error().message();
}

TEST_F(PagesSettings, ACustomModelFolderIsLoadedAndReverted) {
    // A folder holding the fixture text model, as a user's own download leaves it.
    const std::filesystem::path models = app().home / "my models";
    cache_text_embedder(models);
    // The model may lie some levels below `models`, so the folder to pick is found by its
    // config.json. It stays empty if there is none, and the test stops before it opens the
    // chooser.
    std::filesystem::path folder;
    for (const auto& e : std::filesystem::recursive_directory_iterator(models))
        if (e.path().filename() == "config.json") folder = e.path().parent_path();
    ASSERT_FALSE(folder.empty());
    open_settings("advanced");
    ASSERT_FALSE(HasFatalFailure());
    // A bare expression without "return", so that it can be spliced into the scripts below. While
    // the line is absent, ?. makes it undefined instead of throwing.
    const std::string line = "document.querySelector('[data-vn-model-line]')?.textContent";
    ASSERT_TRUE(driver().wait_until("return " + line + " !== 'Loading...';", 20s).ok());
    // CSS cannot select a button by its label, hence the XPath. The button must be enabled before
    // the click, as a disabled one ignores it.
    ASSERT_TRUE(driver()
                    .wait_until("return !document.evaluate(\"//button[normalize-space()='Load "
                                "Custom']\", document, null, 9, null).singleNodeValue.disabled;",
                                60s)
                    .ok());
    click_button("Load Custom", "[data-vn-advanced]");
    choose_in_file_chooser("Select model directory", folder);
    ASSERT_FALSE(HasFatalFailure());
    // dump_json turns the expected text into a quoted and escaped JavaScript string, so a folder
    // such as "/x/my models" is compared as "Custom: /x/my models" in full.
    auto custom = driver().wait_until(
        "return " + line + " === " + dump_json(Json("Custom: " + folder.string())) + ";", 60s);
    EXPECT_TRUE(custom.ok()) << run("return " + line + ";") << app().logs();
    ASSERT_TRUE(session().settle().ok());
    ASSERT_TRUE(driver().screenshot("shots/PagesSettings.CustomModel.png").ok());
    ASSERT_TRUE(driver()
                    .wait_until("return !!document.evaluate(\"//button[normalize-space()='Revert "
                                "to Default' and not(@disabled)]\", document, null, 9, "
                                "null).singleNodeValue;",
                                60s)
                    .ok());
    click_button("Revert to Default", "[data-vn-advanced]");
    // Accepts any finished text that is not a custom one: an absent line fails the first condition
    // before startsWith is called on it, "Custom: /x" fails the second and "Loading..." the third.
    EXPECT_TRUE(driver()
                    .wait_until("return !!" + line + " && !" + line +
                                    ".startsWith('Custom: ') && " + line + " !== 'Loading...';",
                                60s)
                    .ok())
        << run("return " + line + ";");
}

TEST_F(PagesSettings, TheSemanticSwitchRoundTrips) {
    open_settings("advanced");
    ASSERT_FALSE(HasFatalFailure());
    const std::string semantic = "[role='switch'][aria-label='Semantic search index']";
    ASSERT_TRUE(driver().wait_for_selector(semantic, 10s).ok());
    // A click only toggles the switch, so the test must start from on. Started from off, the first
    // click would turn the index on and the expectations below would be the wrong way round.
    const bool before = wait_for_value("get_semantic_indexing_enabled", true) == true;
    ASSERT_TRUE(before);
    click(semantic);
    EXPECT_EQ(wait_for_value("get_semantic_indexing_enabled", false), false);
    // The reload drops the state the page held in memory, so the switch has to draw its off
    // position from what was kept outside it.
    reload();
    open_settings("advanced");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driver()
                    .wait_until("return document.querySelector(\"" + semantic +
                                    "\")?.getAttribute('aria-checked') === 'false';",
                                10s)
                    .ok());
    click(semantic);
    EXPECT_EQ(wait_for_value("get_semantic_indexing_enabled", true), true);
    ASSERT_TRUE(session().settle().ok());
    ASSERT_TRUE(driver().screenshot("shots/PagesSettings.Advanced.png").ok());
}

TEST_F(PagesSettings, EachSectionDraws) {
    for (const char* section : {"ai", "support", "about"}) {
        SCOPED_TRACE(section);
        open_settings(section);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(session().settle().ok());
        const Json text =
            run("return document.querySelector('[data-vn-settings-panel]').innerText;");
        EXPECT_FALSE(text.get<std::string>().empty());
        ASSERT_TRUE(driver()
                        .screenshot(std::string("shots/PagesSettings.Section.") + section + ".png")
                        .ok());
    }
    // Relies on "about" being the last section of the loop, whose panel is still open here.
    const Json about = run("return document.querySelector('[data-vn-about-version]').textContent;");
    // rfind from position 0 can match at the very start alone, which makes this a prefix test:
    // "Version 1.4" gives 0, while "Version 2.0" and "App Version 1.4" give npos.
    EXPECT_EQ(about.get<std::string>().rfind("Version 1.", 0), 0u) << about;
}

}  // namespace
}  // namespace vantorel::testing
