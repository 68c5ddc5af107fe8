/*
 * Sends each page call down one of four paths. Names that are not shell operations leave for the
 * dispatcher before a grant is looked at; the rest must pass the grant check, then split into the
 * file dialog, the updater and the operations answered in place. The reply callable is moved along
 * with the call, so the path that takes it must answer through it. Only shell_operation returns a
 * result for route to send; the dialog and updater paths reply themselves, possibly after route
 * has returned.
 */
#include "app/bridge_router.h"

#include <gio/gio.h>

#include "app/app_context.h"
#include "app/window_actions.h"
#include "app/window_permissions.h"
#include "core/latency_stamp.h"
#include "core/logging.h"

namespace vantorel {

namespace {

constexpr const char* kBridgeRouterLogTarget = "app_lib::bridge";

// Window operations accept these three labels only; shell_operation reports another label as not
// found, even if the shell has such a window.
bool is_app_window(const std::string& label) {
    return label == kMainWindow || label == kSearchWindow || label == kTrayWindow;
}

// An absent monitor becomes JSON null, so the page gets a successful answer rather than an error.
// A monitor without a name keeps its other fields and has a null name.
Json monitor_json(const std::optional<MonitorInfo>& m) {
    if (!m) return nullptr;
    return Json{{"name", m->name ? Json(*m->name) : Json()},
                {"position", {{"x", m->x}, {"y", m->y}}},
                {"size", {{"width", m->width}, {"height", m->height}}},
                {"scaleFactor", m->scale}};
}

}  // namespace

BridgeRouter::BridgeRouter(CommandDispatcher& dispatcher, WebviewShell& shell, AppHandle app,
                           std::filesystem::path app_data_dir, std::string version)
    : dispatcher_(dispatcher),
      shell_(shell),
      app_(std::move(app)),
      app_data_dir_(std::move(app_data_dir)),
      version_(std::move(version)) {}

void BridgeRouter::route(BridgeCall call, WebviewShell::Reply reply) {
    if (!is_shell_operation(call.command)) {
        dispatcher_.dispatch(call.command, std::move(call.args), call.window, std::move(reply));
        return;
    }
    // This must stay ahead of the branches below: the dialog, updater and in-place paths make no
    // grant check of their own.
    if (!window_may_call(call.window, call.command)) {
        VLOG_WARN(kBridgeRouterLogTarget, "[Vantorel] refused {} from window {}: not granted",
                  log_escape(call.command), call.window);
        reply(Error(command_not_allowed_error(call.command, call.window)));
        return;
    }
    if (call.command == "plugin:dialog|open") {
        file_dialog(call, std::move(reply));
        return;
    }
    // The close call shares the updater's path because it too names an update by rid.
    if (call.command.starts_with("plugin:updater|") || call.command == "plugin:resources|close") {
        updater_operation(call, std::move(reply));
        return;
    }
    // The two stamps bracket only work done inside shell_operation; dialog and updater calls have
    // already left, and the reply is sent after the end stamp.
    const std::string stamp = "name=" + call.command;
    stamp_latency("shell-start", stamp);
    Result<Json> out = shell_operation(call);
    stamp_latency("shell-end", stamp);
    reply(std::move(out));
}

void BridgeRouter::file_dialog(const BridgeCall& call, WebviewShell::Reply reply) {
    auto request = parse_file_dialog_request(call.args.value_or(Json::object()));
    if (!request) {
        reply(request.error());
        return;
    }
    // Two places may need the reply: the dialog's callback and the failure line below. Moving it
    // into the callback would leave nothing to answer with when no dialog is shown. The callback
    // also copies the request, since the parsed one dies when this function returns.
    auto shared = std::make_shared<WebviewShell::Reply>(std::move(reply));
    const bool shown = shell_.show_file_dialog(
        call.window, *request,
        [shared, request = *request](std::optional<std::vector<std::string>> paths) {
            (*shared)(file_dialog_answer(request, paths));
        });
    if (!shown) (*shared)(make_error(ErrorCode::not_found, "window not found: {}", call.window));
}

void BridgeRouter::updater_operation(const BridgeCall& call, WebviewShell::Reply reply) {
    if (!updater_ || !app_.runtime) {
        reply(Error(ErrorCode::unavailable, "the updater is not available"));
        return;
    }
    const std::string& op = call.command;
    std::optional<uint64_t> rid;
    // Every operation but the check acts on an update the page names, so a missing, negative,
    // fractional or text rid is refused here. The job below can then dereference rid in those
    // branches without testing it.
    if (op != "plugin:updater|check") {
        const Json args = call.args.value_or(Json::object());
        auto it = args.find("rid");
        if (it == args.end() || !it->is_number_unsigned()) {
            reply(make_error("{} needs the update's rid", op));
            return;
        }
        rid = it->get<uint64_t>();
    }
    // The job can outlive both the call and this function, so it owns copies of the strings and
    // shares the updater and the event sink. Although op is a reference, capturing it by value
    // copies the string.
    app_.runtime->blocking().post([updater = updater_, events = app_.events, op, rid,
                                   window = call.window, reply = std::move(reply)] {
        // Borrows the job's captures, so it is valid only until the updater call it is passed to
        // returns.
        auto progress = [&events, &window](const Json& record) {
            events->emit("vantorel://updater-progress", record, window);
        };
        // A Status carries no value, so success is sent as JSON null and a failure passes its
        // error on.
        auto answer = [&reply](const Status& st) {
            reply(st ? Result<Json>(Json(nullptr)) : Result<Json>(st.error()));
        };
        if (op == "plugin:updater|check") {
            reply(updater->check());
        } else if (op == "plugin:updater|download") {
            answer(updater->download(*rid, progress));
        } else if (op == "plugin:updater|install") {
            answer(updater->install(*rid));
        } else if (op == "plugin:updater|download_and_install") {
            answer(updater->download_and_install(*rid, progress));
        } else {
            updater->close(*rid);
            reply(Json(nullptr));
        }
    });
}

Result<Json> BridgeRouter::shell_operation(const BridgeCall& call) {
    const std::string& op = call.command;
    const Json args = call.args.value_or(Json::object());
    if (op == "plugin:event|emit" || op == "plugin:event|emit_to") {
        auto event = json_string(args, "event");
        if (!event || event->empty()) return Error("an event needs a name");
        // The contains test is needed because indexing a const object with a missing key is not
        // allowed; an event without a payload carries null.
        Json payload = args.contains("payload") ? args["payload"] : Json();
        std::optional<std::string> target;
        if (op == "plugin:event|emit_to") {
            target = json_string(args, "target");
            // Without this test a missing target would be passed on empty, exactly as a plain emit
            // does.
            if (!target) return Error("emit_to needs a target window");
        }
        app_.events->emit(*event, payload, target);
        return Json(nullptr);
    }
    // No listener is recorded here; both calls just succeed.
    if (op == "plugin:event|listen" || op == "plugin:event|unlisten") return Json(nullptr);
    if (op == "plugin:app|version") return Json(version_);
    if (op == "plugin:app|update_origin") return Json(app_context().update_origin);
    if (op == "plugin:process|restart") {
        if (!restart_) return Error(ErrorCode::unavailable, "restart is not available");
        // The page is answered only if the hook returns, since the reply is sent after this
        // function ends.
        restart_();
        return Json(nullptr);
    }
    if (op == "plugin:path|resolve_directory") {
        if (json_string(args, "directory").value_or("") != "AppData")
            return Error("unknown directory");
        return Json(app_data_dir_.string());
    }
    if (op == "plugin:shell|open") {
        std::string url = json_string(args, "path").value_or("");
        // Only web, mail and telephone addresses; never a local path or another scheme.
        if (!(url.starts_with("https://") || url.starts_with("http://") ||
              url.starts_with("mailto:") || url.starts_with("tel:")))
            return Error("only web, mail and telephone addresses can be opened");
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            // The message is copied before the error that owns it is freed.
            std::string message = error ? error->message : "cannot open the address";
            if (error) g_error_free(error);
            return Error(message);
        }
        return Json(nullptr);
    }
    if (op.starts_with("plugin:window|")) {
        // Without a label the operation acts on the calling window.
        std::string label = json_string(args, "label").value_or(call.window);
        if (!is_app_window(label) || !shell_.exists(label))
            return make_error(ErrorCode::not_found, "window not found: {}", label);
        std::string what = op.substr(std::string_view("plugin:window|").size());
        if (what == "show") {
            shell_.show(label);
            return Json(nullptr);
        }
        if (what == "hide") {
            shell_.hide(label);
            return Json(nullptr);
        }
        if (what == "set_focus") {
            shell_.focus(label);
            return Json(nullptr);
        }
        if (what == "set_size") {
            auto w = json_int(args, "width");
            auto h = json_int(args, "height");
            // The upper bound also keeps the casts to int below from changing the value.
            if (!w || !h || *w <= 0 || *h <= 0 || *w > 16384 || *h > 16384)
                return Error("set_size needs a positive width and height");
            shell_.set_size_logical(label, static_cast<int>(*w), static_cast<int>(*h));
            return Json(nullptr);
        }
        if (what == "is_visible") return Json(shell_.is_visible(label).value_or(false));
        if (what == "current_monitor") return monitor_json(shell_.current_monitor(label));
        if (what == "primary_monitor") return monitor_json(shell_.primary_monitor(label));
        if (what == "available_monitors") {
            VANTOREL_ASSIGN_OR_RETURN(auto list, shell_.monitors(label));
            // Starting from an array makes an empty list answer [] instead of null.
            Json out = Json::array();
            for (const auto& m : list) out.push_back(monitor_json(m));
            return out;
        }
        // One geometry query serves all the remaining reads. It runs before the name is matched,
        // so an unknown operation on a window without geometry reports the window, not the
        // command.
        auto g = shell_.geometry(label);
        if (!g) return make_error(ErrorCode::not_found, "window not found: {}", label);
        if (what == "is_focused") return Json(g->focused);
        if (what == "scale_factor") return Json(g->scale);
        if (what == "inner_size")
            return Json{{"width", g->inner_width}, {"height", g->inner_height}};
        if (what == "outer_size") return Json{{"width", g->width}, {"height", g->height}};
        if (what == "inner_position" || what == "outer_position")
            return Json{{"x", g->x}, {"y", g->y}};
    }
    return Error(unknown_command_error(op));
}

}  // namespace vantorel
