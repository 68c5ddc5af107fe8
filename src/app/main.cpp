// The `vantorel` executable's entry point.
#include <gtk/gtk.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/app_event_sink.h"
#include "app/app_info.h"
#include "app/app_mode_targets.h"
#include "app/app_state_builder.h"
#include "app/bridge_router.h"
#include "app/cli_options.h"
#include "app/command_table.h"
#include "app/hotkey_controller.h"
#include "app/idle_unloader.h"
#include "app/instance_handoff.h"
#include "app/logging_setup.h"
#include "app/overlay_controller.h"
#include "app/page_server.h"
#include "app/profile_setter.h"
#include "app/tray_controller.h"
#include "app/webview_event_sink.h"
#include "app/window_actions.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "core/panic.h"
#include "core/task_runtime.h"
#include "db/settings_keys.h"
#include "platform/fatal_dialog.h"
#include "platform/global_hotkeys.h"
#include "platform/main_thread.h"
#include "platform/single_instance.h"
#include "platform/tray_icon.h"
#include "sched/gpu_auto.h"
#include "sched/hotkey_gate.h"
#include "sched/performance_profile.h"
#include "security/encryption_key.h"

using namespace vantorel;

namespace {

constexpr const char* kTarget = "app_lib";

// The hand-off target of later launches: empty until the windows exist. Guarded by its mutex
// because the single-instance listener calls it on its own thread.
struct HandOff {
    std::mutex mutex;
    std::function<void(const InstanceMessage&)> handler;  // guarded by mutex
    std::vector<InstanceMessage> early;                   // guarded by mutex
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = parse_cli(args);
    if (!options) {
        std::fprintf(stderr, "vantorel: %s\n%s", options.error().message().c_str(),
                     cli_usage().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(cli_usage().c_str(), stdout);
        return 0;
    }
    if (options->version) {
        std::printf("%s %s\n", kAppName, app_version());
        return 0;
    }
    if (options->perf_audit) {
        std::fputs(
            "vantorel: the scripted performance audit (--perf-audit) is not part of this build "
            "yet\n",
            stderr);
        return 2;
    }

    setup_logging();
    VLOG_INFO(kTarget, "[Vantorel] starting version {}", app_version());

    auto folder = SingleInstance::default_folder();
    if (!folder) {
        VLOG_ERROR(kTarget, "[Vantorel] single-instance folder unavailable: {}",
                   folder.error().message());
        shutdown_global_logger();
        return 1;
    }
    HandOff hand_off;
    std::error_code ec;
    InstanceMessage message{args, std::filesystem::current_path(ec).string()};
    auto instance =
        SingleInstance::acquire(*folder, message, [&hand_off](const InstanceMessage& m) {
            VLOG_INFO(kTarget, "[Vantorel] second launch handed over {} argument(s)",
                      m.args.size());
            std::lock_guard lock(hand_off.mutex);
            if (hand_off.handler) {
                hand_off.handler(m);
            } else {
                hand_off.early.push_back(m);
            }
        });
    if (!instance) {
        VLOG_ERROR(kTarget, "[Vantorel] single-instance check failed: {}",
                   instance.error().message());
        shutdown_global_logger();
        return 1;
    }
    if (std::holds_alternative<SingleInstance::HandedOff>(*instance)) {
        VLOG_INFO(kTarget, "[Vantorel] another instance is running; handed over and exiting");
        shutdown_global_logger();
        return 0;
    }

    if (!gtk_init_check(&argc, &argv)) {
        VLOG_ERROR(kTarget, "[Vantorel] cannot open the display");
        shutdown_global_logger();
        return 1;
    }
    mark_main_thread();

    auto data_dir = app_data_base_dir();
    if (!data_dir) panic("Failed to get app data directory");
    const AppContext& context = app_context();

    auto state = std::make_shared<AppState>();
    state->app_data_dir = *data_dir;
    state->asset_scope->set_roots({*data_dir / "previews"});
    PageServer pages(AssetTable::embedded(), *state->asset_scope, context.content_security_policy);

    std::unique_ptr<BridgeRouter> router;
    std::shared_ptr<OverlayController> overlay;
    WebviewShell::Options shell_options;
    shell_options.data_dir = *data_dir / "webkit";
    shell_options.cache_dir = *data_dir / "webkit-cache";
    shell_options.scheme = context.scheme;
    shell_options.content_security_policy = context.content_security_policy;
    shell_options.automation = options->automation;
    shell_options.product_name = context.product_name;
    shell_options.version = context.version;
    shell_options.serve_page = [&pages](const std::string& p) { return pages.page(p); };
    shell_options.serve_file = [&pages](const std::string& p) { return pages.file(p); };
    shell_options.route = [&router](BridgeCall call, WebviewShell::Reply reply) {
        router->route(std::move(call), std::move(reply));
    };
    shell_options.on_close_request = [&overlay](const std::string& label) {
        if (label == kSearchWindow && overlay) overlay->note_hidden();
    };
    auto shell = std::make_unique<WebviewShell>(std::move(shell_options));

    auto db = Database::open(*data_dir / "vantorel.db");
    if (!db) {
        // Started from the desktop, a process that only panics vanishes without a word: the
        // reason is shown first. Nothing on disk has been changed by the failed open.
        const std::string text = "Failed to initialize database: " + db.error().message();
        show_fatal_error_dialog("Vantorel cannot start", text);
        panic(text);
    }
    auto setting = [&db](const char* key) { return db->get_setting(key); };
    // The background tasks; stopped and joined before the windows go, since they emit events.
    auto runtime = std::make_shared<TaskRuntime>();
    auto events = std::make_shared<AppEventSink>(std::make_shared<WebviewEventSink>(*shell));
    {
        // The database is open, so the process key is known.
        auto key = current_encryption_key(*data_dir);
        if (!key) panic("Failed to initialize database: " + key.error().message());
        AppStateInputs inputs(*db, *key, *data_dir, *runtime);
        inputs.events = events;
        inputs.state = state;
        build_app_state(std::move(inputs));
    }

    AppHandle app;
    app.events = events;
    app.runtime = runtime;
    app.windows = std::shared_ptr<WindowHost>(shell.get(), [](WindowHost*) {});
    overlay =
        std::make_shared<OverlayController>(state, app.windows, app.events, post_to_main_after);
    app.overlay = overlay;
    // Window actions started from the UI thread (hot keys, tray menu) run here, one at a time
    // and in order, because they wait for the UI thread's answers.
    ThreadPool actions("shell-actions", 1);
    auto run_in_order = [&actions](std::function<void()> job) { actions.post(std::move(job)); };
    // Every mode switch goes through here; its cascades run on the switcher's own worker, so a
    // slow unload never holds up the window actions.
    auto modes =
        std::make_shared<ModeSwitcher>(state->app_mode, state->db, app_mode_cascade(state, app));

    auto tray = std::make_shared<TrayController>(
        [state] {
            TrayInputs in;
            in.mode = state->app_mode.load();
            return in;
        },
        app.windows, post_to_main);
    app.tray = tray;
    int code = 0;
    {
        auto dispatcher = std::make_unique<CommandDispatcher>(build_command_table(), state, app);
        router =
            std::make_unique<BridgeRouter>(*dispatcher, *shell, app, *data_dir, context.version);
        for (const auto& config : context.windows) shell->add_window(config);
        overlay->pre_warm();

        // The tray icon, redrawn whenever the mode, the indexing or the summaries change.
        std::unique_ptr<TrayIcon> tray_icon;
        {
            std::vector<TrayIcon::MenuItem> menu = {
                {"Search", [&] { run_in_order([overlay] { overlay->toggle(false); }); }},
                {"Quick controls", [&] { run_in_order([tray] { (void)tray->show_popup({}); }); }},
                {"Settings\u2026",
                 [&] {
                     show_main_window(*app.windows);
                     app.events->emit("navigate-to-settings", nullptr, std::string(kMainWindow));
                 }},
                {"Quit Vantorel", [&] { app.windows->request_exit(0); }},
            };
            auto created = TrayIcon::create(
                "vantorel", *data_dir / "tray", "Vantorel \u00b7 Ready", std::move(menu),
                [&] { run_in_order([overlay] { overlay->toggle(false); }); });
            if (created.ok()) {
                tray_icon = std::move(created).value();
                tray->attach(tray_icon.get());
            } else {
                VLOG_WARN(kTarget, "[Vantorel] no tray icon: {}", created.error().message());
            }
        }
        for (const char* e : {"app-mode", "indexing-progress", "background-summary-state"})
            events->listen(e, [tray](const Json&) { tray->update(); });

        // First-run state: the gate is closed while setup is incomplete (open when the setting
        // cannot be read), and --minimized counts only after a completed setup.
        auto launched = setting("has_launched_before");
        bool first_launch = !launched.ok() || !launched->has_value();
        auto setup = setting("setup_completed");
        bool setup_read_failed = !setup.ok();
        bool setup_incomplete = setup_read_failed || !setup->has_value() || **setup != "1";
        HotkeyGate::process().set_setup_complete(!(setup_incomplete && !setup_read_failed));
        if (setup_incomplete && !setup_read_failed)
            VLOG_INFO(kTarget,
                      "[hotkey-gate] first-run setup incomplete: search hotkey presses are counted "
                      "but will not open the overlay until the wizard finishes");
        if (first_launch) (void)db->set_setting("has_launched_before", "true");
        if (!first_launch && !setup_incomplete && options->minimized) {
            app.windows->hide(kMainWindow);
        } else {
            app.windows->show(kMainWindow);
            app.windows->focus(kMainWindow);
        }

        // Global hot keys.
        auto text_or = [&](const char* key, const char* fallback) {
            auto v = setting(key);
            return v.ok() && v->has_value() ? **v : std::string(fallback);
        };
        std::unique_ptr<HotkeyController> hotkeys;
        GlobalHotkeys grabs([&hotkeys](const Hotkey& hk) {
            if (hotkeys) hotkeys->on_pressed(hk);
        });
        HotkeyController::Deps hotkey_deps;
        hotkey_deps.state = state;
        hotkey_deps.events = app.events;
        hotkey_deps.overlay = overlay;
        hotkey_deps.gate = &HotkeyGate::process();
        hotkey_deps.service = &grabs;
        hotkey_deps.run_in_order = run_in_order;
        hotkey_deps.modes = modes;
        hotkeys = std::make_unique<HotkeyController>(hotkey_deps);
        hotkeys->register_at_startup(text_or("hotkey", "Alt+Space"),
                                     text_or("hotkey_secondary", ""),
                                     text_or("mode_toggle_hotkey", "Alt+Shift+Space"));

        VLOG_INFO(kTarget, "[Vantorel] App mode at boot: {}",
                  app_mode_title(state->app_mode.load()));
        tray->set_theme(theme_from_setting(text_or("theme", "system")));
        tray->update();

        {
            std::lock_guard lock(hand_off.mutex);
            hand_off.handler = [state, app](const InstanceMessage& m) mutable {
                handle_second_launch(m, *state, app);
            };
            for (const auto& m : hand_off.early) hand_off.handler(m);
            hand_off.early.clear();
        }
        if (options->search_text) hand_over_search_text(*options->search_text, *state, app);

        gpu_auto::spawn(
            *runtime, *db, app.events,
            make_profile_setter(*db, *state->reranker, *state->chat_llm, *state->summary_llm));
        {
            IdleUnloadTargets idle;
            idle.chat = unloadable_of(*state->chat_llm);
            idle.chat_held = [chat = *state->chat_llm] { return chat.is_held(); };
            idle.summary = unloadable_of(*state->summary_llm);
            idle.reranker = unloadable_of(*state->reranker);
            idle.slots = state->model_slots;
            idle.events = app.events;
            idle.index_run_active = state->summary_activity;
            spawn_idle_unloader(*runtime, std::move(idle), idle_timeout_from_environment());
        }

        VLOG_INFO(kTarget, "Vantorel initialized successfully");
        code = shell->run();
        VLOG_INFO(kTarget, "[Vantorel] exiting with status {}", code);
        runtime->shutdown();
        // The watcher's loop uses the pipeline and the runtime's pools: it ends before them.
        state->file_watcher.take().reset();
        {
            std::lock_guard lock(hand_off.mutex);
            hand_off.handler = nullptr;
        }
        // Stops the listener before the windows go.
        std::get<SingleInstance::Primary>(*instance).instance.reset();
        hotkeys.reset();
        // The cascades still queued run to the end while the windows exist.
        modes.reset();
        tray->attach(nullptr);
        // The dispatcher drains its running commands while the windows still exist.
        dispatcher.reset();
        router.reset();
    }
    overlay.reset();
    app = AppHandle{};
    shell.reset();
    shutdown_global_logger();
    return code;
}
