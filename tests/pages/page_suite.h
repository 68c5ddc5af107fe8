// The page tests' fixture: one start of the real application per suite (under Xvfb, through
// WebKitWebDriver), over a private home whose data folder has finished its first-run setup,
// holds the page corpus indexed by `vantorel-dev index` and the two embedders in its model
// cache, with every proxy pointing at a closed port (no network). Each test fails when a page
// wrote a console error while it ran, and leaves a screenshot in shots/<Suite>.<Test>.png of
// the build tree. Suites run one per process (their own CTest entries), one thread each.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/json.h"
#include "support/temp_dir.h"
#include "tools/webdriver/app_page_session.h"

namespace vantorel::testing {

struct PageAppOptions {
    webdriver::Env env;  // added to the start's environment
    // Runs after the data folder is ready and before the application starts.
    std::function<void(const std::filesystem::path& app_dir)> before_start;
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
    // Reloads the current page and waits for its first view.
    void reload();
    // The console errors seen so far count as expected: the test checked them itself.
    void accept_console_errors();

  private:
    static inline std::unique_ptr<PageApp> app_;
    size_t console_errors_before_ = 0;
};

// The absolute path of `program` in the build tree (tools/vantorel-dev/vantorel-dev, ...).
std::filesystem::path built(const std::string& program);

}  // namespace vantorel::testing
