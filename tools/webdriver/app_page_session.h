// One start of the application under WebKitWebDriver for page tests, the developer program
// and the page benchmark: a private runtime folder (so the start never hands over to an
// instance already running), the application's output kept in a file of the session's, the
// pages' console errors read back from it, and what a page shows (its view, theme, headings,
// status texts, result rows and first-view time). The session owns the driver and, through
// it, the application; one thread uses it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "tools/webdriver/webdriver_client.h"

namespace vantorel::webdriver {

struct AppPageOptions {
    std::filesystem::path binary;   // the vantorel executable
    std::filesystem::path scratch;  // a folder of the session's own (made 0700)
    Env env;                        // laid over this process's environment for the start
    // Every proxy variable points at a closed loopback port, so a model download fails at
    // once instead of reaching out; the driver's own loopback connection stays direct.
    bool offline = false;
};

class AppPageSession {
  public:
    // Starts the application and waits until its first page has loaded and has its bridge.
    static Result<std::unique_ptr<AppPageSession>> start(
        const AppPageOptions& options,
        const std::function<void(const std::string&)>& on_retry = [](const std::string&) {});

    WebDriverClient& driver() { return *driver_; }

    // Waits until the page has drawn its first view (the "vn:first-view" mark).
    Status wait_first_view(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Waits (at most `timeout`) until the page's entrance animations and transitions have
    // ended and two more frames were drawn, so that a screenshot shows the page at rest. On a
    // busy machine the web view may draw no frame for many seconds (several page suites next
    // to sanitizer builds left a 0.3 s fade unstarted for over 10 s), hence the long default.
    Status settle(std::chrono::milliseconds timeout = std::chrono::seconds(45));

    // What the current page shows: {"window", "view", "theme", "headings", "status", "rows"
    // (the number of result rows), "first_row" ({"filename", "match_type"} of the first, or
    // null), "first_view_ms"}.
    Result<Json> page_facts();

    // The console errors the pages have written since the start, in order.
    std::vector<std::string> console_errors() const;
    // Everything the driver and the application wrote, for failure messages.
    std::string output() const;

  private:
    AppPageSession() = default;

    std::filesystem::path output_;
    std::unique_ptr<WebDriverClient> driver_;
};

// The console error messages among `text`'s lines (the web view's console lines at level
// ERROR), message text only.
std::vector<std::string> console_errors_in(const std::string& text);

// The command a console message says the back end does not know ("Command NAME not found"),
// if any: a gap of the back end that the page reports, not a fault of the page.
std::optional<std::string> unanswered_command(const std::string& message);

}  // namespace vantorel::webdriver
