// The global hot keys of the application: registration at start-up (primary, backup, the
// fallbacks, the mode toggle) and the one handler of every press: the mode toggle
// first, then the search hot keys with the press counter, "hotkey-pressed", the first-run
// gate and the overlay toggle. Registration runs on the UI thread; `on_pressed` runs on the
// UI thread and never blocks: the mode toggle and the overlay toggle run on the serial worker
// it is given, so quick presses apply their transitions one after the other, in order; the
// toggle's cascade runs on the mode switcher's own worker.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/overlay_controller.h"
#include "commands/app_state.h"
#include "core/event_sink.h"
#include "platform/global_hotkeys.h"
#include "sched/hotkey_gate.h"
#include "sched/mode_switch.h"

namespace vantorel {

// The search hot keys tried, in order, when neither the stored key nor the backup registers.
// Desktops bind Alt+Space themselves (GNOME, Xfce and Openbox to the window menu, KDE to its
// launcher), so the next two combinations stand in for it there.
inline constexpr std::array<const char*, 3> kSearchHotkeyFallbacks = {"Alt+Space", "Ctrl+Alt+Space",
                                                                      "Super+Alt+Space"};

// The label of the search hot key in effect (the first registered one), as the user's
// messages name it; nullopt when none is registered.
std::optional<std::string> search_hotkey_label(const Guarded<std::vector<Hotkey>>& registered);

class HotkeyController {
  public:
    struct Deps {
        std::shared_ptr<AppState> state;
        std::shared_ptr<EventSink> events;
        std::shared_ptr<OverlayController> overlay;
        HotkeyGate* gate = nullptr;
        HotkeyService* service = nullptr;
        // Runs jobs one at a time in the order given (a single worker thread).
        std::function<void(std::function<void()>)> run_in_order;
        // Stores the toggled mode, writes the setting and runs the cascade, which ends by
        // announcing the mode again.
        std::shared_ptr<ModeSwitcher> modes;
    };

    explicit HotkeyController(Deps deps);

    // `primary` and `mode_toggle` as read from the settings (their defaults applied by the
    // caller); an empty `backup` means none.
    void register_at_startup(const std::string& primary, const std::string& backup,
                             const std::string& mode_toggle);

    void on_pressed(const Hotkey& pressed);

  private:
    void toggle_mode();

    Deps deps_;
};

}  // namespace vantorel
