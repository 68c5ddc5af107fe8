#include "app/tray_controller.h"

#include <algorithm>

#include "app/tray_marks.h"
#include "app/window_actions.h"

namespace vantorel {

namespace {
constexpr int kPopupWidth = 340;
constexpr int kPopupHeight = 460;

TrayState state_of(const TrayInputs& in) {
    if (in.mode == AppMode::Performance) return {"Vantorel · Performance", TrayDot::Amber};
    if (in.mode == AppMode::Gaming) return {"Vantorel · Gaming", TrayDot::Amber};
    if (in.indexing_paused) return {"Vantorel · Paused", TrayDot::Amber};
    if (in.index_running) return {"Vantorel · Indexing", TrayDot::Blue};
    if (in.summaries && in.summaries->enabled) {
        const auto& s = *in.summaries;
        if (s.paused_by_user || s.stopped_by_user) return {"Vantorel · Paused", TrayDot::Amber};
        if (s.has_current && !s.has_pause_reason) return {"Vantorel · Indexing", TrayDot::Blue};
    }
    return {"Vantorel · Active", TrayDot::None};
}

}  // namespace

TrayState choose_tray_state(const TrayInputs& in) {
    TrayState st = state_of(in);
    st.tooltip += in.search_hotkey ? " · " + *in.search_hotkey + " to search"
                                   : std::string(" · no search hot key: set one in Settings");
    return st;
}

uint8_t theme_from_setting(const std::string& value) {
    if (value == "light") return 1;
    if (value == "dark") return 2;
    return 0;
}

ScreenPoint place_tray_popup(ScreenPoint anchor, const std::optional<MonitorInfo>& monitor) {
    double s = monitor ? monitor->scale : 1.0;
    int w = static_cast<int>(kPopupWidth * s);
    int h = static_cast<int>(kPopupHeight * s);
    int x = anchor.x - w / 2;
    int top = monitor ? monitor->y : 0;
    int y = top + static_cast<int>(24 * s);
    if (monitor) {
        int left = monitor->x;
        int width = static_cast<int>(monitor->width);
        int height = static_cast<int>(monitor->height);
        x = std::clamp(x, left + 8, std::max(left + 8, left + width - w - 8));
        y = std::clamp(y, top + 8, std::max(top + 8, top + height - h - 8));
    }
    return {x, y};
}

TrayController::TrayController(std::function<TrayInputs()> inputs,
                               std::shared_ptr<WindowHost> windows, Poster post)
    : inputs_(std::move(inputs)), windows_(std::move(windows)), post_(std::move(post)) {}

void TrayController::update() {
    // Every update runs on the UI thread in posting order and reads the state when it runs,
    // so the last one always draws the newest state.
    post_([this] { apply(); });
}

void TrayController::apply() {
    TrayView* view = view_.load();
    if (view == nullptr) return;
    TrayState st = choose_tray_state(inputs_());
    bool light = theme_.load() == 1;
    uint8_t dot = static_cast<uint8_t>(st.dot);
    uint8_t theme_class = light ? 2 : 1;
    view->set_tooltip(st.tooltip);
    if (dot == drawn_dot_ && theme_class == drawn_theme_) return;
    drawn_dot_ = dot;
    drawn_theme_ = theme_class;
    std::string_view base = tray_mark_png(light);
    auto png = render_tray_png(base, st.dot);
    std::string key = std::string(light ? "light" : "dark") + "-" + std::to_string(dot);
    view->set_image(key, png.ok() ? *png : std::string(base));
}

Status TrayController::show_popup(std::optional<ScreenPoint> anchor) {
    if (!windows_->exists(kTrayWindow))
        return Error(ErrorCode::not_found, "tray-popup window not found");
    if (windows_->is_visible(kTrayWindow).value_or(false)) {
        windows_->hide(kTrayWindow);
        return {};
    }
    ScreenPoint at;
    if (anchor) {
        at = *anchor;
    } else if (auto cursor = windows_->cursor_position()) {
        at = *cursor;
    } else if (auto m = windows_->current_monitor(kTrayWindow)) {
        at = {m->x + static_cast<int32_t>(m->width / 2),
              m->y + static_cast<int32_t>(m->height / 2)};
    }
    std::optional<MonitorInfo> monitor;
    if (auto list = windows_->monitors(kTrayWindow); list.ok()) {
        for (const auto& m : *list) {
            if (at.x >= m.x && at.x < m.x + static_cast<int64_t>(m.width) && at.y >= m.y &&
                at.y < m.y + static_cast<int64_t>(m.height)) {
                monitor = m;
                break;
            }
        }
    }
    if (!monitor) monitor = windows_->current_monitor(kTrayWindow);
    windows_->set_size_logical(kTrayWindow, kPopupWidth, kPopupHeight);
    ScreenPoint p = place_tray_popup(at, monitor);
    windows_->set_position_physical(kTrayWindow, p.x, p.y);
    windows_->show(kTrayWindow);
    windows_->focus(kTrayWindow);
    windows_->float_above_everything(kTrayWindow);
    return {};
}

}  // namespace vantorel
