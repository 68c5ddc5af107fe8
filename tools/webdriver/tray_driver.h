// Drives the tray pop-up of an application started under WebKitWebDriver, for the page tests,
// the developer program and the page benchmark: the pop-up page's window handle, a show
// through the `show_tray_popup` command (as the status icon's click does), the moment its
// card shows state re-read for that focus, and what the card shows. One thread uses it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "tools/webdriver/webdriver_client.h"

namespace vantorel::webdriver {

// Milliseconds on the page's real-time clock (CLOCK_REALTIME), as the latency stamps.
struct TrayShowTimes {
    double command_ms = 0;   // the `show_tray_popup` command body began (its stamp)
    double focus_in_ms = 0;  // the pop-up window's own focus-in-event
    double fresh_ms = 0;     // the page: its focus re-reads came back
    double painted_ms = 0;   // the page: its focus re-reads back, then two frames drawn
};

class TrayDriver {
  public:
    // Opens the pop-up's page in the session (after the overlay's, in the shell's window
    // order). `logs` is the application's log folder.
    static Result<TrayDriver> attach(WebDriverClient& driver, std::filesystem::path logs);

    Status to_main() { return driver_->switch_to_window(main_); }
    Status to_tray() { return driver_->switch_to_window(tray_); }

    // Shows the pop-up (hiding it first when it shows) and waits until its card shows fresh
    // state. Ends on the pop-up's page. A hidden pop-up draws no frames: take its screenshots
    // while it shows, and leave it for the main page before one is taken of a hidden one.
    Result<TrayShowTimes> show(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // {"status_line", "mode", "buttons": [{"label", "enabled", "title"}]} of the card.
    Result<Json> facts();
    bool visible();

  private:
    TrayDriver(WebDriverClient& d, std::string main, std::string tray, std::filesystem::path logs)
        : driver_(&d), main_(std::move(main)), tray_(std::move(tray)), logs_(std::move(logs)) {}

    WebDriverClient* driver_;
    std::string main_;
    std::string tray_;
    std::filesystem::path logs_;
};

}  // namespace vantorel::webdriver
