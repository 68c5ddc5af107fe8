/*
 * Registers the global hot keys at start-up and reacts to their presses. Registration publishes
 * the combinations that were accepted in the shared state, and each press is compared with those
 * published values, so nothing matches before registration has run. A press is sorted out on the
 * calling thread, while the mode and overlay toggles are handed to the serial worker.
 */
#include "app/hotkey_controller.h"

#include <algorithm>

#include "core/latency_stamp.h"
#include "core/logging.h"

namespace vantorel {

namespace {
constexpr const char* kHotkeyControllerLogTarget = "app_lib::hotkeys";
}  // namespace

// The list is filled in the order primary, backup, fallback, so the label is the primary's
// whenever that one registered. It is built under the lock and returned by value.
std::optional<std::string> search_hotkey_label(const Guarded<std::vector<Hotkey>>& registered) {
    return registered.with([](const std::vector<Hotkey>& list) -> std::optional<std::string> {
        if (list.empty()) return std::nullopt;
        return list.front().label();
    });
}

HotkeyController::HotkeyController(Deps deps) : deps_(std::move(deps)) {}

void HotkeyController::register_at_startup(const std::string& primary, const std::string& backup,
                                           const std::string& mode_toggle) {
    std::vector<Hotkey> list;
    std::vector<Hotkey> refused;  // combinations another client holds: not asked for again
    if (auto hk = parse_hotkey(primary)) {
        if (deps_.service->register_hotkey(*hk).ok()) {
            list.push_back(*hk);
            VLOG_INFO(kHotkeyControllerLogTarget, "Registered primary hotkey: {}",
                      log_escape(primary));
        } else {
            refused.push_back(*hk);
            VLOG_WARN(kHotkeyControllerLogTarget, "Failed to register primary hotkey: {}",
                      log_escape(primary));
        }
    }
    // A backup equal to the registered primary is skipped, which keeps the list free of
    // duplicates. Text that does not parse is passed over without a log line.
    if (auto hk = parse_hotkey(backup);
        hk && std::find(list.begin(), list.end(), *hk) == list.end()) {
        if (deps_.service->register_hotkey(*hk).ok()) {
            list.push_back(*hk);
            VLOG_INFO(kHotkeyControllerLogTarget, "Registered backup hotkey: {}",
                      log_escape(backup));
        } else {
            refused.push_back(*hk);
        }
    }
    // Reached only when neither configured key registered. If Alt+Space was the primary and was
    // refused, the loop skips it, tries Ctrl+Alt+Space next and stops at the first success, so at
    // most one fallback is held.
    if (list.empty()) {
        for (const char* text : kSearchHotkeyFallbacks) {
            // The result is used unchecked, so each entry of kSearchHotkeyFallbacks must be text
            // that parse_hotkey accepts.
            Hotkey fallback = *parse_hotkey(text);
            if (std::find(refused.begin(), refused.end(), fallback) != refused.end()) continue;
            if (deps_.service->register_hotkey(fallback).ok()) {
                list.push_back(fallback);
                // The stored setting keeps its text; this key serves until the user picks one.
                VLOG_INFO(kHotkeyControllerLogTarget, "Registered fallback search hotkey: {}",
                          text);
                break;
            }
        }
        if (list.empty())
            VLOG_WARN(kHotkeyControllerLogTarget,
                      "No search hotkey could be registered (every fallback is held by another "
                      "application); choose one in Settings");
    }
    // Published once, when complete, so a press sees the finished list. An empty list is stored
    // too and matches no press.
    deps_.state->search_hotkeys.set(list);

    std::optional<Hotkey> toggle;
    if (auto hk = parse_hotkey(mode_toggle)) {
        if (deps_.service->register_hotkey(*hk).ok()) {
            toggle = hk;
            VLOG_INFO(kHotkeyControllerLogTarget, "Registered mode-toggle hotkey: {}",
                      log_escape(mode_toggle));
        } else {
            VLOG_WARN(kHotkeyControllerLogTarget, "Failed to register mode-toggle hotkey: {}",
                      log_escape(mode_toggle));
        }
    }
    // An empty optional equals no pressed key, so without a registered toggle on_pressed goes
    // straight on to the search keys.
    deps_.state->mode_toggle_hotkey.set(toggle);
}

void HotkeyController::on_pressed(const Hotkey& pressed) {
    stamp_latency("hotkey");
    // The mode toggle wins over a search hot key of the same combination; the two locks are
    // never held together.
    if (deps_.state->mode_toggle_hotkey.get() == pressed) {
        // The job keeps a bare pointer to this controller, which must therefore outlive the
        // worker's queued jobs. The overlay job below shares ownership of the overlay instead.
        deps_.run_in_order([this] { toggle_mode(); });
        return;
    }
    bool is_search = deps_.state->search_hotkeys.with([&](const std::vector<Hotkey>& list) {
        return std::find(list.begin(), list.end(), pressed) != list.end();
    });
    if (!is_search) return;
    // Counted and announced before the gate and the gaming check, so presses that open nothing
    // still reach the listeners of "hotkey-pressed".
    uint64_t count = deps_.gate->record_press();
    deps_.events->emit("hotkey-pressed", count);
    if (!deps_.gate->setup_complete()) {
        VLOG_INFO(kHotkeyControllerLogTarget,
                  "[hotkey-gate] search hotkey press #{} recorded; setup incomplete, overlay not "
                  "toggled",
                  count);
        return;
    }
    // Only the overlay is held back in gaming mode; the mode toggle was handled above, so the user
    // can still leave the mode by key.
    if (deps_.state->app_mode.load() == AppMode::Gaming) return;
    // The overlay's show path waits for the UI thread's answers, so it never runs on it.
    if (auto overlay = deps_.overlay) deps_.run_in_order([overlay] { overlay->toggle(false); });
}

void HotkeyController::toggle_mode() {
    // The callback announces the mode being entered; the cascade announces it again when it ends.
    deps_.modes->toggle(
        [this](AppMode next) { deps_.events->emit("app-mode", std::string(app_mode_name(next))); });
}

}  // namespace vantorel
