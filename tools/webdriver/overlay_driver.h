// Drives the search overlay of an application started under WebKitWebDriver, for the page
// tests, the developer program and the page benchmark: the overlay page's window handle, the
// search hot key pressed with xdotool until the overlay shows and its box has the focus, a
// search typed into its box, and the moments of both on one clock: the page's
// (performance.timeOrigin + performance.now(), CLOCK_REALTIME milliseconds) and the
// application's latency stamps read back from its log. One thread uses it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/latency_stamp.h"
#include "core/result.h"
#include "tools/webdriver/webdriver_client.h"

namespace vantorel::webdriver {

// Milliseconds on the page's real-time clock.
struct ShowTimes {
    double hotkey_ms = 0;        // the application's hot-key handler began (its stamp)
    double mapped_ms = 0;        // the overlay window's map-event
    double focus_in_ms = 0;      // the overlay window's own focus-in-event
    double painted_ms = 0;       // the page: box focused, then two frames drawn
    bool input_focused = false;  // the box holds the focus when the page is asked
};

struct SearchTimes {
    double enter_ms = 0;    // the page saw Enter in the box
    double keyword_ms = 0;  // the frame that drew rows while a pass still ran (0: none)
    double full_ms = 0;     // the frame that drew the finished list
    // Each `search` command body's own milliseconds, in order (the keyword pass first).
    std::vector<double> bodies_ms;
    Json results;  // [{"filename", "match_type"}] of the rows shown at the end
};

class OverlayDriver {
  public:
    // Opens the overlay's page in the session (the main window's page stays the first
    // handle). `logs` is the application's log folder.
    static Result<OverlayDriver> attach(WebDriverClient& driver, std::filesystem::path logs);

    Status to_main() { return driver_->switch_to_window(main_); }
    Status to_overlay() { return driver_->switch_to_window(overlay_); }

    // Presses `keys` (xdotool's spelling, "alt+space") until the overlay shows, and waits
    // until its box is focused and two frames are drawn. Ends with the overlay's page current.
    Result<ShowTimes> show_by_hotkey(const std::string& keys,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Hides the overlay again (Escape in its box) and waits until it is hidden.
    Status hide();
    // Types `text` over the box's text, presses Enter and waits until the search ended.
    Result<SearchTimes> search(const std::string& text,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // The application's latency stamps since its start.
    std::vector<LatencyStamp> stamps() const;
    // Whether the overlay window is visible.
    bool visible();

  private:
    OverlayDriver(WebDriverClient& d, std::string main, std::string overlay,
                  std::filesystem::path logs)
        : driver_(&d),
          main_(std::move(main)),
          overlay_(std::move(overlay)),
          logs_(std::move(logs)) {}

    WebDriverClient* driver_;
    std::string main_;
    std::string overlay_;
    std::filesystem::path logs_;
};

// Whether the application's window `label` is visible, asked through the current page.
bool window_visible(WebDriverClient& driver, const std::string& label);

// The session's handle of the application's page `label` ("main", "search", "tray-popup").
// The session lists its handles in no fixed order, so each is asked for its label; when none
// has it, up to `new_windows` new windows are asked for, which the shell answers with its
// hidden windows in creation order (the overlay's first, then the pop-up's). Leaves the
// session on whichever page it asked last.
Result<std::string> window_handle_of(WebDriverClient& driver, const std::string& label,
                                     int new_windows);

// The application's latency stamps in the log folder `logs`, oldest first.
std::vector<LatencyStamp> read_latency_stamps(const std::filesystem::path& logs);

// The search hot key of a setting text ("Alt+Space") in xdotool's spelling ("alt+space").
std::string xdotool_keys(const std::string& hotkey);

}  // namespace vantorel::webdriver
