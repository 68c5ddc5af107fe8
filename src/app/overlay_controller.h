// The search overlay's behaviour: showing it on the chosen monitor, covering that monitor,
// its backdrop, floating it above everything, hiding it (which stops the summary in flight
// and drops the chat model's hold), the pre-warm at start-up and its "overlay shown" flag.
// Hidden, the overlay stays mapped, parked off screen out of the window manager's hands with
// no input region: a web view that is unmapped drops its drawn layers after a moment, and
// the next show then waited for the whole full-screen page to be drawn again (seconds). Toggles are
// serialised by one mutex and judge visibility by the controller's own record (not by the window
// system, whose answer lags the posted window operations), so two quick toggles always alternate
// and a dismiss never re-shows a hidden overlay. Every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/app_state.h"
#include "core/event_sink.h"
#include "platform/window_host.h"

namespace vantorel {

// The monitor choice text: empty or "auto" (any ASCII case, trimmed) gives nullopt; otherwise
// an unsigned decimal index with one optional leading "+", or nullopt when it is none.
struct MonitorChoice {
    bool automatic = true;
    size_t index = 0;
};
MonitorChoice parse_monitor_choice(const std::string& text);

// The backdrop named by VANTOREL_OVERLAY_VIBRANCY (exact, case-sensitive): "off", "glass",
// anything else (also unset) "dim". The tint is the page's --overlay-scrim value.
struct BackdropChoice {
    Backdrop backdrop;
    const char* tint;  // nullptr for "off"
};
BackdropChoice backdrop_from_env(const char* value);

class OverlayController {
  public:
    enum class Request { Toggle, Show, Hide };

    OverlayController(std::shared_ptr<AppState> state, std::shared_ptr<WindowHost> windows,
                      std::shared_ptr<EventSink> events);

    // Show when hidden, hide when shown (Toggle); show, again when shown (Show); hide when
    // shown, nothing otherwise (Hide).
    void request(Request what);
    // The toggle form of the hot key and the tray (`force_show` false) and the forced show of
    // `show_search_overlay` and the search hand-over (true).
    void toggle(bool force_show) { request(force_show ? Request::Show : Request::Toggle); }

    // Parks the overlay (mapped unmanaged off screen), so its page lays out and paints before
    // the first real show.
    void pre_warm();
    // The window system hid the overlay on its own (a close request).
    void note_hidden();
    // True while the overlay is shown; any thread, without waiting for a request in progress.
    bool active() const { return active_.load(std::memory_order_relaxed); }

  private:
    void show_locked();
    void hide_locked();
    void park_locked();
    std::optional<MonitorInfo> choose_monitor(const std::string& choice);

    const std::shared_ptr<AppState> state_;
    const std::shared_ptr<WindowHost> windows_;
    const std::shared_ptr<EventSink> events_;
    std::mutex mutex_;                 // serialises requests
    bool shown_ = false;               // guarded by mutex_
    bool parked_ = false;              // guarded by mutex_; mapped unmanaged off screen
    std::atomic<bool> active_{false};  // mirrors shown_ for readers that must not wait
};

}  // namespace vantorel
