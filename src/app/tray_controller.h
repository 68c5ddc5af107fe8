// The tray icon's state and the tray pop-up. The state (tooltip and dot) follows the app
// mode, the indexing run and the background summaries; `update` computes and applies it on
// the UI thread, one update after the other, so the icon always shows the newest state and
// is re-rendered only when its dot or theme changes. The pop-up is placed under the top
// edge of the monitor of the click, centred on it, kept 8 pixels inside. `update` and
// `show_popup` may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/tray_icon.h"
#include "platform/tray_image.h"
#include "platform/window_host.h"
#include "sched/app_mode.h"

namespace vantorel {

// What the tray reads of the rest of the system. `summaries` is nullopt when the summary
// state could not be had at once (its lock busy) or does not exist.
struct TrayInputs {
    AppMode mode = AppMode::Active;
    bool indexing_paused = false;
    bool index_running = false;
    struct Summaries {
        bool enabled = false;
        bool paused_by_user = false;
        bool stopped_by_user = false;
        bool has_current = false;
        bool has_pause_reason = false;
    };
    std::optional<Summaries> summaries;
    // The label of the search hot key in effect; nullopt when none could be registered.
    std::optional<std::string> search_hotkey;
};

struct TrayState {
    std::string tooltip;
    TrayDot dot = TrayDot::None;
};

// The tooltip is the state ("Vantorel · Paused") and the search hot key in effect, or a
// pointer to the setting when none is registered.
TrayState choose_tray_state(const TrayInputs& in);

// 0 system, 1 light, 2 dark; only "light" and "dark" select a theme.
uint8_t theme_from_setting(const std::string& value);

// Where the 340 × 460 pop-up goes for a click at `anchor` (physical pixels).
ScreenPoint place_tray_popup(ScreenPoint anchor, const std::optional<MonitorInfo>& monitor);

class TrayController {
  public:
    using Poster = std::function<void(std::function<void()>)>;

    // `view` is used on the UI thread only (through `post`); null before the icon exists.
    TrayController(std::function<TrayInputs()> inputs, std::shared_ptr<WindowHost> windows,
                   Poster post);

    void attach(TrayView* view) { view_.store(view); }
    void set_theme(uint8_t theme) { theme_.store(theme); }
    uint8_t theme() const { return theme_.load(); }
    void update();

    // Hides a visible pop-up, otherwise places and shows it at `anchor` (the cursor when
    // none). Fails with "tray-popup window not found".
    Status show_popup(std::optional<ScreenPoint> anchor);

  private:
    void apply();  // UI thread

    const std::function<TrayInputs()> inputs_;
    const std::shared_ptr<WindowHost> windows_;
    const Poster post_;
    std::atomic<TrayView*> view_{nullptr};
    std::atomic<uint8_t> theme_{0};
    // Render memory, UI thread only: the dot and theme class last drawn (0: nothing yet).
    uint8_t drawn_dot_ = 0;
    uint8_t drawn_theme_ = 0;
};

}  // namespace vantorel
