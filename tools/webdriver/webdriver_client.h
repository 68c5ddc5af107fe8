// A small W3C WebDriver client for the end-to-end and page tests, the developer program and
// the page benchmark: starts WebKitWebDriver on a free loopback port, opens a session that
// launches the application with --automation, runs scripts in the page, types into elements,
// waits for a selector or a text, and saves screenshots. Every request has a time-out and all
// go over one kept-alive connection. The driver leads its own process group, so the
// application it launched ends with it. One thread uses one client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace httplib {
class Client;
}

namespace vantorel::webdriver {

// Environment for the driver and the application it starts.
using Env = std::map<std::string, std::string>;

class WebDriverClient {
  public:
    ~WebDriverClient();

    // Starts the driver; `env` is added to this process's environment for it. With `output`,
    // the driver's standard output and error (and so those of the application it launches)
    // are appended to that file instead of this process's.
    static Result<std::unique_ptr<WebDriverClient>> start(const Env& env,
                                                          const std::filesystem::path& output = {});

    // Opens a session whose browser is `binary` with `args`; the driver answers once the
    // browser has started its automation session, or not at all within `timeout`.
    Status new_session(const std::string& binary, const std::vector<std::string>& args,
                       std::chrono::seconds timeout = std::chrono::seconds(60));
    Status delete_session();

    Result<std::string> current_url();
    Status navigate(const std::string& url);
    Status refresh();
    Result<std::vector<std::string>> window_handles();
    Status switch_to_window(const std::string& handle);
    // Asks for another browsing context; the application hands over its next window.
    Result<std::string> new_window();
    // Runs `body` as an async script: it ends by calling `done(value)` within `timeout` (the
    // session's script timeout is set to it first when it differs).
    Result<Json> execute_async(const std::string& body,
                               std::chrono::seconds timeout = std::chrono::seconds(20));
    Result<Json> execute(const std::string& body);

    // Waits until `predicate_body` (a sync script returning a boolean) is true.
    Status wait_until(const std::string& predicate_body, std::chrono::milliseconds timeout);
    // Waits until an element matches the CSS `selector`.
    Status wait_for_selector(const std::string& selector, std::chrono::milliseconds timeout);
    // Waits until `text` is part of the visible text of the page (or of the first element
    // matching `within`).
    Status wait_for_text(const std::string& text, std::chrono::milliseconds timeout,
                         const std::string& within = "body");

    // The first element matching the CSS `selector` (its WebDriver reference).
    Result<std::string> find_element(const std::string& selector);
    Status click(const std::string& element);
    // Types `text` into the element as key presses ("\uE007" is Enter).
    Status send_keys(const std::string& element, const std::string& text);

    // Drags with the mouse: presses on the middle of `element`, moves by (dx, dy) CSS pixels
    // in `steps` even moves with two of the page's frames between them (so the page sees the
    // drag pass over what lies between, however slowly it draws), then releases.
    Status drag(const std::string& element, int dx, int dy, int steps = 12);

    // Saves a PNG of the current window's viewport at `path` (its folder is made).
    Status screenshot(const std::filesystem::path& path);

  private:
    WebDriverClient(pid_t pid, int port);
    Result<Json> request(const std::string& method, const std::string& path, const Json& body,
                         std::chrono::seconds timeout = std::chrono::seconds(30));
    std::string session_path(const std::string& rest) const;

    pid_t pid_;  // also the driver's process group
    std::unique_ptr<httplib::Client> http_;
    std::string session_;
    std::chrono::seconds script_timeout_{30};  // the session's, as last set
};

// Starts a driver with `env` and opens a session on `binary`. A driver that never answers
// the session request (the launch stalled somewhere between the driver and the browser) is
// ended with everything it started, and one more driver is tried; `on_retry` hears why.
Result<std::unique_ptr<WebDriverClient>> start_session(
    const Env& env, const std::string& binary, const std::vector<std::string>& args,
    const std::function<void(const std::string&)>& on_retry,
    const std::filesystem::path& output = {});

// A free loopback TCP port.
int free_port();

// The W3C key code of Enter, for send_keys.
inline constexpr const char* kEnterKey = "\xee\x80\x87";

}  // namespace vantorel::webdriver
