// The search overlay in the real web view, shown by its hot key (pressed with xdotool) over
// the indexed page corpus and two pictures: the box has the focus, Enter paints the keyword
// rows and then the full list, the Images chip shows the grid, Escape closes an open dropdown
// before the overlay, ">" opens the command palette, and a saved view applies again after the
// page is loaded anew.
#include <cairo.h>

#include <set>

#include "page_corpus.h"
#include "page_suite.h"
#include "tools/webdriver/overlay_driver.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A small picture of one colour; only its name is searchable.
void write_png(const fs::path& path, double r, double g, double b) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 48);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_paint(cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
    cairo_surface_destroy(surface);
}

class PagesOverlay : public PagesTest {
  protected:
    static void SetUpTestSuite() {
        PageAppOptions options;
        options.add_to_corpus = [](const fs::path& corpus) {
            write_png(corpus / "lighthouse-dawn.png", 0.9, 0.6, 0.2);
            write_png(corpus / "lighthouse-dusk.png", 0.2, 0.3, 0.7);
            return 2;
        };
        start_app(options);
    }

    void SetUp() override {
        PagesTest::SetUp();
        if (HasFatalFailure()) return;
        show_overlay(overlay_, &last_show_);
    }

    static void TearDownTestSuite() {
        overlay_.reset();
        PagesTest::TearDownTestSuite();
    }

    // The box's text replaced by `text`, as typing would.
    void type(const std::string& text) {
        ASSERT_EQ(run("const e = document.querySelector('[data-vn-search-input=\"1\"]');"
                      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')"
                      "  .set.call(e, '');"
                      "e.dispatchEvent(new Event('input', { bubbles: true })); return true;"),
                  true);
        if (text.empty()) return;
        auto box = driver().find_element("[data-vn-search-input=\"1\"]");
        ASSERT_TRUE(box.ok());
        ASSERT_TRUE(driver().send_keys(*box, text).ok());
    }

    void expect_soon(const std::string& predicate, const std::string& what,
                     std::chrono::milliseconds timeout = 20s) {
        auto st = driver().wait_until(predicate, timeout);
        EXPECT_TRUE(st.ok()) << what << ": " << st.error().message();
    }

    static inline std::unique_ptr<webdriver::OverlayDriver> overlay_;
    static inline webdriver::ShowTimes last_show_;
};

TEST_F(PagesOverlay, TheHotKeyShowsTheOverlayWithTheBoxFocused) {
    // Hidden first, so that this test sees a show of its own.
    ASSERT_TRUE(overlay_->hide().ok());
    auto shown = overlay_->show_by_hotkey("alt+space");
    ASSERT_TRUE(shown.ok()) << shown.error().message();
    EXPECT_TRUE(shown->input_focused);
    EXPECT_GT(shown->mapped_ms, shown->hotkey_ms);
    EXPECT_GE(shown->focus_in_ms, shown->mapped_ms);
    EXPECT_GT(shown->painted_ms, shown->hotkey_ms);
    EXPECT_EQ(run("return document.activeElement.placeholder;"), "What are you looking for?");
    ASSERT_TRUE(session().settle().ok());
}

TEST_F(PagesOverlay, EnterShowsTheKeywordRowsThenTheFullList) {
    type("harbour");
    // Typing alone never searches.
    expect_soon("return !!document.querySelector('[data-vn-enter-hint]');", "no Enter hint");
    EXPECT_EQ(run("return document.querySelectorAll('[data-vn-result-row]').length;"), 0);
    auto found = overlay_->search("harbour");
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_GT(found->keyword_ms, found->enter_ms) << "no keyword rows before the full list";
    EXPECT_GE(found->full_ms, found->keyword_ms);
    EXPECT_EQ(found->bodies_ms.size(), 2u);
    std::set<std::string> names;
    for (const Json& r : found->results) names.insert(r["filename"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"lease-notes.txt", "itinerary.txt"}))
        << dump_json(found->results);
    EXPECT_EQ(run("return document.querySelector('[data-vn-result-count]').innerText;"),
              "2 results");
    ASSERT_TRUE(session().settle().ok());
}

TEST_F(PagesOverlay, TheImagesChipShowsTheGrid) {
    auto found = overlay_->search("lighthouse");
    ASSERT_TRUE(found.ok()) << found.error().message();
    click("[data-vn-kind='images']");
    expect_soon("return document.querySelectorAll('[data-vn-grid-cell]').length === 2;",
                "the grid did not show both pictures");
    EXPECT_EQ(run("return document.querySelectorAll('[data-vn-result-row]').length;"), 0);
    ASSERT_TRUE(session().settle().ok());
    EXPECT_TRUE(driver().screenshot("shots/PagesOverlay.ImageGrid.png").ok());
    // Back to every kind for the next tests.
    click("[data-vn-kind='all']");
    expect_soon("return document.querySelectorAll('[data-vn-grid-cell]').length === 0;",
                "the grid stayed");
}

TEST_F(PagesOverlay, EscapeClosesAnOpenDropdownBeforeTheOverlay) {
    click("[data-vn-popover-trigger='mode']");
    ASSERT_TRUE(driver().wait_for_selector("[data-vn-popover='mode']", 5s).ok());
    ASSERT_TRUE(session().settle().ok());
    EXPECT_TRUE(driver().screenshot("shots/PagesOverlay.ModeMenu.png").ok());
    auto trigger = driver().find_element("[data-vn-popover-trigger='mode']");
    ASSERT_TRUE(trigger.ok());
    ASSERT_TRUE(driver().send_keys(*trigger, "\xee\x80\x8c").ok());
    expect_soon("return !document.querySelector('[data-vn-popover]');", "the menu stayed open", 5s);
    ASSERT_TRUE(overlay_->to_main().ok());
    EXPECT_TRUE(overlay_->visible());
    ASSERT_TRUE(overlay_->hide().ok());
    ASSERT_TRUE(overlay_->to_main().ok());
    EXPECT_FALSE(overlay_->visible());
    // Shown again, for the screenshot and the next test (a hidden page draws no frame).
    auto shown = overlay_->show_by_hotkey("alt+space");
    ASSERT_TRUE(shown.ok()) << shown.error().message();
}

TEST_F(PagesOverlay, GreaterThanOpensTheCommandPalette) {
    type(">");
    expect_soon("return document.querySelectorAll('[data-vn-palette-entry]').length === 5;",
                "the palette did not list its five commands");
    EXPECT_FALSE(run("return !!document.querySelector('[data-vn-type-chips]');").get<bool>());
    type(">clear");
    expect_soon(
        "const e = document.querySelectorAll('[data-vn-palette-entry]');"
        "return e.length === 1 && e[0].getAttribute('data-vn-palette-entry') === "
        "'clear-history';",
        "\">clear\" left other commands");
    ASSERT_TRUE(session().settle().ok());
    EXPECT_TRUE(driver().screenshot("shots/PagesOverlay.Palette.png").ok());
    type("");
}

TEST_F(PagesOverlay, ASavedViewAppliesAgainAfterAReload) {
    if (run("return !!document.querySelector('[data-vn-saved-views]');") != true)
        click("[data-vn-more-filters], [data-vn-filters-button]");
    ASSERT_TRUE(driver().wait_for_selector("[data-vn-save-view]", 5s).ok());
    click("[data-vn-kind='documents']");
    click("[data-vn-save-view]");
    auto name = driver().find_element("[data-vn-view-name]");
    ASSERT_TRUE(name.ok());
    ASSERT_TRUE(
        driver().send_keys(*name, std::string("Just documents") + webdriver::kEnterKey).ok());
    expect_soon(
        "return document.querySelector('[data-vn-view=\"Just documents\"]')"
        "  ?.getAttribute('data-vn-view-active') === '1';",
        "the saved view is not shown as the current one");
    // The page loaded anew: the views come from the back end, and one click applies a view.
    ASSERT_TRUE(driver().refresh().ok());
    ASSERT_TRUE(driver()
                    .wait_until("return document.readyState === 'complete' && "
                                "!!document.querySelector('[data-vn-overlay]');",
                                20s)
                    .ok());
    click("[data-vn-more-filters], [data-vn-filters-button]");
    ASSERT_TRUE(driver().wait_for_selector("[data-vn-view=\"Just documents\"]", 10s).ok());
    click("[data-vn-kind='all']");
    expect_soon("return !document.querySelector('[data-vn-view-active]');",
                "the view stayed checked after a filter changed");
    click("[data-vn-view=\"Just documents\"]");
    expect_soon(
        "return document.querySelector('[data-vn-kind=\"documents\"]')"
        "  .getAttribute('aria-pressed') === 'true' &&"
        "  document.querySelector('[data-vn-view=\"Just documents\"]')"
        "  .getAttribute('data-vn-view-active') === '1';",
        "the view did not apply again");
    ASSERT_TRUE(session().settle().ok());
    // The filters are saved: leave every kind for whoever runs next.
    click("[data-vn-kind='all']");
}

}  // namespace
}  // namespace vantorel::testing
