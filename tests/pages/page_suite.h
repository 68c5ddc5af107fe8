// The page tests' fixture: one start of the real application per suite (under Xvfb, through
// WebKitWebDriver), over a private home whose data folder has finished its first-run setup,
// holds the page corpus indexed by `vantorel-dev index` and the two embedders in its model
// cache, with every proxy pointing at a closed port (no network). Each test fails when a page
// wrote a console error while it ran (a refusal of a listed command the back end does not
// have yet is named instead), and leaves a screenshot in shots/<Suite>.<Test>.png of
// the build tree. Suites run one per process (their own CTest entries), one thread each.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/temp_dir.h"
#include "tools/webdriver/app_page_session.h"
#include "tools/webdriver/console_excuses.h"
#include "tools/webdriver/overlay_driver.h"

namespace vantorel::testing {

struct PageAppOptions {
    webdriver::Env env;  // added to the start's environment
    // Runs after the data folder is ready and before the application starts.
    std::function<void(const std::filesystem::path& app_dir)> before_start;
    // Whether the page corpus is written and indexed before the start.
    bool with_corpus = true;
    // Writes files of the suite's own into the corpus folder before it is indexed; returns
    // how many it wrote.
    std::function<int(const std::filesystem::path& corpus)> add_to_corpus;
    // Settings rows (key, value) stored before the application starts.
    std::vector<std::pair<std::string, std::string>> settings;
    // A data folder whose first-run setup has not been finished (the wizard opens).
    bool first_run = false;
    // The executable to start, given the private home (the built one when empty).
    std::function<std::filesystem::path(const std::filesystem::path& home)> binary;
};

// A private home with its data folder and corpus, and the application started over it.
struct PageApp {
    TempDir home;
    std::filesystem::path data = home / "data";
    std::filesystem::path app_dir = data / "com.vantorel.app";
    std::filesystem::path corpus = home / "corpus";
    std::unique_ptr<webdriver::AppPageSession> session;

    // The application's own log lines.
    std::string logs() const;
};

// Makes the home's data folder ready for a start: first-run setup finished (or, with
// `first_run`, not yet), the page corpus
// (with what `add_to_corpus` writes) indexed by `vantorel-dev index` (unless `with_corpus` is
// false), the two embedders in the model cache.
void prepare_page_home(PageApp& app, bool with_corpus = true,
                       const std::function<int(const std::filesystem::path&)>& add_to_corpus = {},
                       bool first_run = false);

// Runs the developer program with the home's variables (and `extra` over them); its output
// goes to `out`. Returns its exit status.
int run_dev(const PageApp& app, std::vector<std::string> args, const std::filesystem::path& out,
            const webdriver::Env& extra = {});

class PagesTest : public ::testing::Test {
  protected:
    // Prepares the home and starts the application; a failure fails every test of the suite.
    static void start_app(const PageAppOptions& options = {});
    static void TearDownTestSuite() { app_.reset(); }

    void SetUp() override;
    void TearDown() override;

    webdriver::WebDriverClient& driver() { return app_->session->driver(); }
    webdriver::AppPageSession& session() { return *app_->session; }
    static PageApp& app() { return *app_; }

    // Runs a sync script and returns its value; fails the test on a driver error.
    Json run(const std::string& script);
    // Clicks the first element matching the CSS `selector`; fails the test when there is none.
    void click(const std::string& selector);
    // Clicks the first button inside the element matching `within` whose visible text is
    // `text`; fails the test when there is none.
    void click_button(const std::string& text, const std::string& within = "body");
    // Calls a command through the page's bridge, as the page would: its result, or its
    // error text as the error.
    Result<Json> call_command(const std::string& name, const Json& args = Json::object());
    // Reloads the current page and waits for its first view.
    void reload();
    // The console errors seen so far count as expected: the test checked them itself.
    void accept_console_errors();
    // The page goes away from here on (a restart replaces the process outside the driver's
    // session): the test's closing shot and console check are skipped. It checks the
    // console errors up to now first.
    void finish_page_checks();
    // For the suites that drive the search overlay: attaches `overlay` on the first call,
    // shows the overlay by its hot key unless it is up, and switches the driver to it. When
    // this call showed it, the show's times go to `shown`. Fails the test on any step.
    void show_overlay(std::unique_ptr<webdriver::OverlayDriver>& overlay,
                      webdriver::ShowTimes* shown = nullptr);

  private:
    static inline std::unique_ptr<PageApp> app_;
    bool page_gone_ = false;
    size_t console_errors_before_ = 0;
};

// Picks `path` in GTK's own file or folder chooser titled `title` (a window of the
// application): focuses it, types the path into its location field and presses Return, as a
// user would, with xdotool on the suite's display. Fails the test when the chooser never opens.
void choose_in_file_chooser(const std::string& title, const std::filesystem::path& path);

// The console errors a page test lets pass, judged against the command table of this build.
const webdriver::ConsoleExcuses& console_excuses();

// The absolute path of `program` in the build tree (tools/vantorel-dev/vantorel-dev, ...).
std::filesystem::path built(const std::string& program);

}  // namespace vantorel::testing
