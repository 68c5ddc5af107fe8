// Updates in the real web view against a loopback feed offering 1.3.4 (signed with the feed's
// own key, which stands in for the built-in one): the main window's card offers it; Install
// now downloads, checks and installs it ("Update ready: v1.3.4"), and the executable the
// application was started from then holds the package byte for byte; the tray pop-up's check
// finds it as well. The application runs from a copy, so the build's own stays.
#include <thread>

#include "page_suite.h"
#include "support/dev_tool.h"
#include "support/served_feed.h"
#include "tools/webdriver/tray_driver.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string package_bytes() {
    std::string bytes =
        "\x7f"
        "ELF update package ";
    for (int i = 0; i < 300'000; ++i) bytes += static_cast<char>((i * 131) ^ (i >> 7));
    return bytes;
}

class PagesUpdate : public PagesTest {
  protected:
    static void SetUpTestSuite() {
        feed_dir_ = std::make_unique<TempDir>();
        write_file(*feed_dir_ / "vantorel", package_bytes());
        feed_ = std::make_unique<ServedFeed>(
            dev_tool_path(),
            std::vector<std::string>{"--package", (*feed_dir_ / "vantorel").string(), "--version",
                                     "1.3.4", "--notes-short", "Faster first searches."});
        auto printed = parse_json(feed_->first_line());
        ASSERT_TRUE(printed.ok()) << feed_->first_line();
        PageAppOptions options;
        options.env["VANTOREL_UPDATE_ORIGIN"] = (*printed)["origin"].get<std::string>();
        options.env["VANTOREL_UPDATE_PUBKEY"] = (*printed)["pubkey"].get<std::string>();
        options.binary = [](const fs::path& home) {
            const fs::path copy = home / "bin" / "vantorel";
            fs::create_directories(copy.parent_path());
            fs::copy_file(built("src/app/vantorel"), copy);
            installed_ = copy;
            return copy;
        };
        start_app(options);
    }
    static void TearDownTestSuite() {
        PagesTest::TearDownTestSuite();
        feed_.reset();
        feed_dir_.reset();
    }

    static inline std::unique_ptr<TempDir> feed_dir_;
    static inline std::unique_ptr<ServedFeed> feed_;
    static inline fs::path installed_;
};

TEST_F(PagesUpdate, TheMainWindowOffersItInstallNowInstallsItAndTheTrayFindsIt) {
    // The main window's first automatic check (5 s after the start) finds it.
    auto card = driver().wait_for_selector("[data-vn-update-card]", 90s);
    ASSERT_TRUE(card.ok()) << "no update card\n" << app().logs();
    EXPECT_EQ(run("const c = document.querySelector('[data-vn-update-card]').innerText;"
                  "return c.includes('v1.3.4') && c.includes('Faster first searches.');"),
              true);
    // The web view hands over its last drawn frame: the page settles first.
    EXPECT_TRUE(session().settle().ok());
    EXPECT_TRUE(driver().screenshot("shots/PagesUpdate.Card.png").ok());
    click_button("Install now", "[data-vn-update-card]");
    auto ready = driver().wait_until(
        "return document.querySelector('[data-vn-update-ready]')?.innerText.trim() === "
        "'Update ready: v1.3.4';",
        120s);
    ASSERT_TRUE(ready.ok()) << "no \"Update ready\"\n" << app().logs();
    // The web view hands over its last drawn frame: the page settles first.
    EXPECT_TRUE(session().settle().ok());
    EXPECT_TRUE(driver().screenshot("shots/PagesUpdate.Ready.png").ok());
    EXPECT_EQ(read_file(installed_), package_bytes());
    // The notes for the what's-new dialog after the restart.
    EXPECT_EQ(run("return JSON.parse(localStorage.getItem('vantorel:pendingWhatsNew')).version;"),
              "1.3.4");
    click_button("Restart later");

    // The tray pop-up's own check finds it too and says where to look.
    auto tray = webdriver::TrayDriver::attach(driver(), app().app_dir / "logs");
    ASSERT_TRUE(tray.ok()) << tray.error().message();
    ASSERT_TRUE(tray->show().ok());
    // The web view hands over its last drawn frame: the page settles first.
    EXPECT_TRUE(session().settle().ok());
    EXPECT_TRUE(driver().screenshot("shots/PagesUpdate.Tray.png").ok());
    auto offers = [this] {
        const std::string logs = app().logs();
        size_t n = 0;
        for (size_t at = logs.find("version 1.3.4 is offered"); at != std::string::npos;
             at = logs.find("version 1.3.4 is offered", at + 1))
            ++n;
        return n;
    };
    const size_t before = offers();
    // Clicked from the page: the pop-up hides while the click is still being handled, which
    // leaves a driver's own click waiting for a frame that never comes.
    EXPECT_EQ(run("document.querySelector('[data-vn-tray-button=\"check-updates\"]').click(); "
                  "return true;"),
              true);
    // Having found it, the pop-up tells the main window (which checks again) and hides; a
    // hidden page runs no more scripts for the driver, so this is seen from the main page.
    ASSERT_TRUE(tray->to_main().ok());
    bool found = false;
    for (int i = 0; i < 120 && !found; ++i) {
        found = offers() >= before + 2 && !tray->visible();
        if (!found) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(found) << app().logs();
    // Shown again for the last screenshot: a hidden page draws no frame to take.
    ASSERT_TRUE(tray->show().ok());
}

}  // namespace
}  // namespace vantorel::testing
