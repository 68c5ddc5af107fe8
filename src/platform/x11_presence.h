// The X11 presence source: idle time from the screen-saver extension, the active window's
// process from _NET_ACTIVE_WINDOW and _NET_WM_PID, and full-screen windows among the window
// manager's clients (_NET_CLIENT_LIST), over a private XCB connection. XCB reports errors per
// request, so a window that vanishes mid-sample only drops that window; a lost connection
// gives the neutral sample and is opened again at most once per reconnect interval. Battery
// power comes from the power-supply class. `sample` may be called from any thread, one call
// at a time being the rule (the governor's poller); calls are serialised inside.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/presence.h"

namespace vantorel {

// Idle times above a week (7 × 86,400,000 ms) are taken as no figure.
inline constexpr uint64_t kMaxIdleMs = 604'800'000;

// The idle figure kept from the server's answer: above 0 and at most a week, else 0.
uint64_t kept_idle_ms(uint64_t ms_since_input);

struct ScreenRect {
    int64_t x = 0, y = 0, width = 0, height = 0;
};

// A window's client area (in root coordinates) covers the monitor when its origin is at most
// one pixel past the monitor's and it is at most one pixel smaller in each direction.
bool covers_monitor(const ScreenRect& window, const ScreenRect& monitor);

class X11PresenceSource : public PresenceSource {
  public:
    struct Options {
        std::string display;  // empty: $DISPLAY
        std::filesystem::path power_supply_root = kPowerSupplyRoot;
        std::chrono::steady_clock::duration reconnect_interval = std::chrono::minutes(1);
    };

    // Connects at once; a failed connection is tried again on a later sample.
    explicit X11PresenceSource(Options options);
    ~X11PresenceSource() override;
    X11PresenceSource(const X11PresenceSource&) = delete;
    X11PresenceSource& operator=(const X11PresenceSource&) = delete;

    PresenceSample sample() override;
    std::string_view name() const override { return "x11"; }

    // Whether the connection was open after the last sample (or the constructor).
    bool connected() const;

  private:
    struct Connection;
    // Opens the connection when it is closed and the last attempt is old enough.
    void connect_if_due();

    const Options options_;
    mutable std::mutex mutex_;
    std::unique_ptr<Connection> connection_;  // guarded by mutex_; null while closed
    std::optional<std::chrono::steady_clock::time_point> last_attempt_;  // guarded by mutex_
};

}  // namespace vantorel
