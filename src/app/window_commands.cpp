// The window, monitor and hand-over commands.
#include <string>

#include "app/command_table.h"
#include "app/overlay_controller.h"
#include "app/tray_controller.h"
#include "app/window_actions.h"

namespace vantorel {

namespace {

// One monitor record with its keys in alphabetical order.
Json monitor_record(const MonitorInfo& m, size_t index, const std::optional<MonitorInfo>& primary) {
    Json j = Json::object();
    j["height"] = m.height;
    j["index"] = index;
    // The primary monitor is recognised by its rectangle, not by name or index. When the host
    // reports none, the field is false in every record.
    j["is_primary"] = primary.has_value() && primary->same_rect(m);
    // A monitor without a name is numbered from one, so index 0 becomes "Display 1" while the
    // index field stays 0.
    j["name"] = m.name.value_or("Display " + std::to_string(index + 1));
    j["width"] = m.width;
    j["x"] = m.x;
    j["y"] = m.y;
    return j;
}

}  // namespace

// The host answers monitor queries through a window, so the first existing one of the two serves
// as the label for both queries below.
Result<Json> list_monitors(WindowHost& windows) {
    std::string label;
    if (windows.exists(kMainWindow)) {
        label = kMainWindow;
    } else if (windows.exists(kSearchWindow)) {
        label = kSearchWindow;
    } else {
        return Error("No window available to query monitors");
    }
    // A failed monitor query ends the command with its error, whereas a missing primary monitor
    // only leaves the records unmarked.
    VANTOREL_ASSIGN_OR_RETURN(auto monitors, windows.monitors(label));
    auto primary = windows.primary_monitor(label);
    Json out = Json::array();
    for (size_t i = 0; i < monitors.size(); ++i)
        out.push_back(monitor_record(monitors[i], i, primary));
    return out;
}

// Missing windows are passed over silently, so open_main_window answers null whether or not
// anything was shown.
void show_main_window(WindowHost& windows) {
    if (!windows.exists(kMainWindow)) return;
    windows.show(kMainWindow);
    windows.unminimize(kMainWindow);
    windows.focus(kMainWindow);
}

// The lambdas capture nothing and reach the windows, controllers and state through the context of
// each call. Commands with nothing to return answer null.
void add_window_commands(CommandTable& table) {
    table.add("open_main_window", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        show_main_window(*c.app.windows);
        return Json(nullptr);
    });
    table.add("quit_app", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        c.app.windows->request_exit(0);
        return Json(nullptr);
    });
    table.add("list_monitors", CommandRuns::AsTask,
              [](CommandContext& c) -> Result<Json> { return list_monitors(*c.app.windows); });
    // The overlay controller may be absent; the command then does nothing and still succeeds,
    // unlike show_tray_popup, which reports not_found without its controller.
    table.add("show_search_overlay", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        if (c.app.overlay) c.app.overlay->toggle(true);
        return Json(nullptr);
    });
    // Only ever hides: a dismiss that crosses a hot-key hide must not bring the overlay back.
    table.add("dismiss_overlay", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        if (c.app.overlay) c.app.overlay->request(OverlayController::Request::Hide);
        return Json(nullptr);
    });
    table.add("show_tray_popup", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        if (!c.app.tray) return Error(ErrorCode::not_found, "tray-popup window not found");
        VANTOREL_TRY(c.app.tray->show_popup(std::nullopt));
        return Json(nullptr);
    });
    // Hiding goes straight to the window host, so it works without the tray controller and is no
    // error when the popup does not exist.
    table.add("hide_tray_popup", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        if (c.app.windows->exists(kTrayWindow)) c.app.windows->hide(kTrayWindow);
        return Json(nullptr);
    });
    // No database, a failed read and an unset value all give the empty string, so the caller gets
    // a string in each case and cannot tell them apart.
    table.add("get_overlay_monitor", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        if (!c.state.db) return Json("");
        auto v = c.state.db->get_setting("overlay_monitor");
        return Json(v.ok() && *v ? **v : std::string());
    });
    table.add("set_overlay_monitor", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(std::string monitor, c.args.required<std::string>("monitor"));
        if (!c.state.db) return Error("the database is not open");
        if (auto st = c.state.db->set_setting("overlay_monitor", monitor); !st.ok())
            return st.error();
        // The value in memory changes only after the database has accepted it, so a failed save
        // leaves the previous choice in use.
        c.state.overlay_monitor.set(monitor);
        return Json(nullptr);
    });
    table.add("take_pending_service_query", CommandRuns::InHandler,
              [](CommandContext& c) -> Result<Json> {
                  // The exchange reads and clears the pending text in one step, so a query is
                  // handed out once; a second call gets null unless a new one has been stored.
                  auto text = c.state.pending_service_query.exchange(std::nullopt);
                  return text ? Json(*text) : Json(nullptr);
              });
}

}  // namespace vantorel
