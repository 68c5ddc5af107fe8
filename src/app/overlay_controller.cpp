#include "app/overlay_controller.h"

#include <cstdlib>

#include "app/instance_handoff.h"
#include "app/window_actions.h"

namespace vantorel {

namespace {
constexpr int32_t kOffScreen = -32000;
}  // namespace

MonitorChoice parse_monitor_choice(const std::string& text) {
    std::string t = trim_unicode_space(text);
    std::string lower = t;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t.empty() || lower == "auto") return {};
    std::string_view digits = t;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 18) return {};
    size_t index = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return {};
        index = index * 10 + static_cast<size_t>(c - '0');
    }
    return MonitorChoice{false, index};
}

BackdropChoice backdrop_from_env(const char* value) {
    std::string v = value ? value : "";
    if (v == "off") return {Backdrop::Off, nullptr};
    if (v == "glass") return {Backdrop::Glass, "rgba(0,0,0,0.10)"};
    return {Backdrop::Dim, "rgba(0,0,0,0.40)"};
}

OverlayController::OverlayController(std::shared_ptr<AppState> state,
                                     std::shared_ptr<WindowHost> windows,
                                     std::shared_ptr<EventSink> events)
    : state_(std::move(state)), windows_(std::move(windows)), events_(std::move(events)) {}

void OverlayController::request(Request what) {
    std::lock_guard lock(mutex_);
    if (!windows_->exists(kSearchWindow)) return;
    bool hide = what == Request::Hide || (what == Request::Toggle && shown_);
    if (hide) {
        if (shown_) hide_locked();
        return;
    }
    show_locked();
}

void OverlayController::note_hidden() {
    std::lock_guard lock(mutex_);
    shown_ = false;
    active_.store(false, std::memory_order_relaxed);
}

std::optional<MonitorInfo> OverlayController::choose_monitor(const std::string& choice) {
    MonitorChoice c = parse_monitor_choice(choice);
    if (!c.automatic) {
        auto list = windows_->monitors(kSearchWindow);
        if (list.ok() && c.index < list->size()) return (*list)[c.index];
    }
    if (auto current = windows_->current_monitor(kSearchWindow)) return current;
    return windows_->primary_monitor(kSearchWindow);
}

void OverlayController::show_locked() {
    // The parked window is taken down first, so it never shows unmanaged on the monitor; the
    // show below maps it again through the window manager at once, before its web view could
    // drop what it drew.
    if (parked_) {
        windows_->hide(kSearchWindow);
        parked_ = false;
    }
    std::string choice = state_ ? state_->overlay_monitor.get() : std::string();
    if (auto m = choose_monitor(choice)) {
        windows_->set_size_physical(kSearchWindow, m->width, m->height);
        windows_->set_position_physical(kSearchWindow, m->x, m->y);
    }
    windows_->show(kSearchWindow);
    windows_->set_ignore_cursor_events(kSearchWindow, false);
    BackdropChoice b = backdrop_from_env(std::getenv("VANTOREL_OVERLAY_VIBRANCY"));
    windows_->set_backdrop(kSearchWindow, b.backdrop);
    if (b.tint == nullptr) {
        windows_->evaluate_script(
            kSearchWindow, "document.documentElement.style.removeProperty('--overlay-scrim')");
    } else {
        windows_->evaluate_script(
            kSearchWindow,
            std::string("document.documentElement.style.setProperty('--overlay-scrim','") + b.tint +
                "')");
    }
    windows_->float_above_everything(kSearchWindow);
    windows_->focus(kSearchWindow);
    events_->emit("overlay-shown", nullptr, std::string(kSearchWindow));
    shown_ = true;
    active_.store(true, std::memory_order_relaxed);
}

void OverlayController::hide_locked() {
    windows_->set_ignore_cursor_events(kSearchWindow, true);
    windows_->hide(kSearchWindow);
    park_locked();
    shown_ = false;
    active_.store(false, std::memory_order_relaxed);
    // Closing the overlay ends the work it was waiting on: the summary being written stops,
    // and the chat model is no longer held against the idle unloader.
    if (!state_) return;
    if (state_->summary_llm) {
        llm::LlmHandle summary = *state_->summary_llm;
        summary.cancel_active_summary();
    }
    if (state_->chat_llm) {
        llm::LlmHandle chat = *state_->chat_llm;
        chat.set_hold(false);
    }
}

void OverlayController::park_locked() {
    // Unmanaged: a window manager keeps ordinary windows at least partly on screen (openbox
    // moved a window mapped at the off-screen corner onto the whole screen), and would focus
    // it; nothing moves an unmanaged one.
    windows_->show_unmanaged(kSearchWindow, kOffScreen, kOffScreen);
    parked_ = true;
}

void OverlayController::pre_warm() {
    std::lock_guard lock(mutex_);
    if (!windows_->exists(kSearchWindow) || shown_ || parked_) return;
    if (auto primary = windows_->primary_monitor(kSearchWindow))
        windows_->set_size_physical(kSearchWindow, primary->width + 32, primary->height + 32);
    windows_->set_ignore_cursor_events(kSearchWindow, true);
    park_locked();
}

}  // namespace vantorel
