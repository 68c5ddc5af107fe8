// The `vantorel` executable's entry point: flags, logging, the single-instance rule and the
// GTK start, then the shell with its windows and the setup step (app/startup). Quitting stops
// the task runtime first, then the hot keys and the shell; the database goes last.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/app_event_sink.h"
#include "app/app_info.h"
#include "app/boot_model_loader.h"
#include "app/bridge_router.h"
#include "app/cli_options.h"
#include "app/command_table.h"
#include "app/instance_handoff.h"
#include "app/logging_setup.h"
#include "app/page_server.h"
#include "app/startup.h"
#include "app/updater.h"
#include "app/webview_event_sink.h"
#include "app/window_actions.h"
#include "commands/previews.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "core/panic.h"
#include "platform/fatal_dialog.h"
#include "platform/global_hotkeys.h"
#include "platform/main_thread.h"
#include "platform/single_instance.h"
#include "platform/tray_icon.h"
#include "platform/web_raster.h"

using namespace vantorel;

namespace {

constexpr const char* kMainLogTarget = "app_lib";

// The hand-off target of later launches: empty until the shared state exists. Guarded by its
// mutex because the single-instance listener calls it on its own thread.
struct HandOff {
    std::mutex mutex;
    std::function<void(const InstanceMessage&)> handler;  // guarded by mutex
    std::vector<InstanceMessage> early;                   // guarded by mutex
};

// VANTOREL_BOOT_NOTICE_DELAY_MS: how long the boot notices wait (2 s unless set; for tests
// whose page listens late).
std::chrono::nanoseconds boot_notice_delay() {
    const char* v = std::getenv("VANTOREL_BOOT_NOTICE_DELAY_MS");
    if (v == nullptr || *v == '\0') return std::chrono::seconds(2);
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(v, &end, 10);
    if (*end != '\0') return std::chrono::seconds(2);
    return std::chrono::milliseconds(ms);
}

}  // namespace

int main(int argc, char** argv) {
    // A restart after an update starts the same program with the same arguments, resolved now
    // (GTK takes its own arguments out of argv, and an update replaces the file).
    const std::vector<std::string> launch_args(argv, argv + argc);
    const auto executable = running_executable_path();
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

    // Chosen while this is the only thread (it may set an environment variable, which a
    // thread reading the environment would race) and before the first web view (its web
    // processes read the choice at their start).
    const bool software_gl = choose_web_raster();
    // Under automation the log also carries the latency stamps the page benchmarks read.
    setup_logging(options->automation);
    VLOG_INFO(kMainLogTarget, "[Vantorel] starting version {}", app_version());
    if (software_gl)
        VLOG_INFO(kMainLogTarget,
                  "[Vantorel] GL is software only here: web pages are painted on the CPU, "
                  "without GL compositing");

    auto folder = SingleInstance::default_folder();
    if (!folder) {
        VLOG_ERROR(kMainLogTarget, "[Vantorel] single-instance folder unavailable: {}",
                   folder.error().message());
        shutdown_global_logger();
        return 1;
    }
    HandOff hand_off;
    std::error_code ec;
    // An audit launch beside a running instance hands nothing over (that would only show its
    // window): the audit measures a process of its own.
    std::optional<InstanceMessage> message;
    if (!options->perf_audit)
        message = InstanceMessage{args, std::filesystem::current_path(ec).string()};
    auto instance =
        SingleInstance::acquire(*folder, message, [&hand_off](const InstanceMessage& m) {
            VLOG_INFO(kMainLogTarget, "[Vantorel] second launch handed over {} argument(s)",
                      m.args.size());
            std::lock_guard lock(hand_off.mutex);
            if (hand_off.handler) {
                hand_off.handler(m);
            } else {
                hand_off.early.push_back(m);
            }
        });
    if (!instance) {
        VLOG_ERROR(kMainLogTarget, "[Vantorel] single-instance check failed: {}",
                   instance.error().message());
        shutdown_global_logger();
        return 1;
    }
    if (std::holds_alternative<SingleInstance::HandedOff>(*instance)) {
        if (options->perf_audit) {
            std::fputs(
                "vantorel: the performance audit needs Vantorel closed; quit the running "
                "instance and start the audit again\n",
                stderr);
            shutdown_global_logger();
            return 1;
        }
        VLOG_INFO(kMainLogTarget,
                  "[Vantorel] another instance is running; handed over and exiting");
        shutdown_global_logger();
        return 0;
    }

    if (!gtk_init_check(&argc, &argv)) {
        VLOG_ERROR(kMainLogTarget, "[Vantorel] cannot open the display");
        shutdown_global_logger();
        return 1;
    }
    mark_main_thread();

    auto data_dir = app_data_base_dir();
    if (!data_dir) panic("Failed to get app data directory");
    const AppContext& context = app_context();

    // The shell and its windows, all created hidden; the pages are served from the embedded
    // assets. Commands reach the dispatcher once the setup step has built the shared state.
    // A page can call earlier (the setup step shows windows, and a dialog spins the loop):
    // such calls wait in `early_calls` and are routed in order once the router exists; calls
    // after it is gone are answered with an error. Main thread only, like the route itself.
    auto scope = std::make_shared<AssetScope>();
    scope->set_roots(preview_asset_roots(*data_dir));
    PageServer pages(AssetTable::embedded(), *scope, context.content_security_policy);
    std::unique_ptr<BridgeRouter> router;
    struct EarlyCalls {
        std::vector<std::pair<BridgeCall, WebviewShell::Reply>> held;
        bool closed = false;
    } early_calls;
    std::shared_ptr<OverlayController> overlay;
    WebviewShell::Options shell_options;
    shell_options.data_dir = *data_dir / "webkit";
    shell_options.cache_dir = *data_dir / "webkit-cache";
    shell_options.scheme = context.scheme;
    shell_options.content_security_policy = context.content_security_policy;
    shell_options.automation = options->automation;
    shell_options.gl_compositing = !software_gl;
    shell_options.product_name = context.product_name;
    shell_options.version = context.version;
    shell_options.serve_page = [&pages](const std::string& p) { return pages.page(p); };
    shell_options.serve_file = [&pages](const std::string& p, const std::string& range) {
        return pages.file(p, range);
    };
    shell_options.route = [&router, &early_calls](BridgeCall call, WebviewShell::Reply reply) {
        if (router) {
            router->route(std::move(call), std::move(reply));
        } else if (early_calls.closed) {
            reply(Error("Vantorel is shutting down"));
        } else {
            early_calls.held.emplace_back(std::move(call), std::move(reply));
        }
    };
    shell_options.on_close_request = [&overlay](const std::string& label) {
        if (label == kSearchWindow && overlay) overlay->note_hidden();
    };
    auto shell = std::make_unique<WebviewShell>(std::move(shell_options));
    for (const auto& config : context.windows) shell->add_window(config);

    Startup* started = nullptr;
    GlobalHotkeys grabs([&started](const Hotkey& hk) {
        if (started) started->hotkeys().on_pressed(hk);
    });
    std::unique_ptr<TrayIcon> tray_icon;

    StartupDeps deps;
    deps.events = std::make_shared<AppEventSink>(std::make_shared<WebviewEventSink>(*shell));
    deps.windows = std::shared_ptr<WindowHost>(shell.get(), [](WindowHost*) {});
    deps.runtime = std::make_shared<TaskRuntime>();
    deps.hotkeys = &grabs;
    deps.hotkey_registrar = std::make_shared<MainThreadHotkeys>(grabs);
    deps.asset_scope = scope;
    deps.args.assign(argv, argv + argc);
    deps.data_dir = [dir = *data_dir]() -> Result<std::filesystem::path> { return dir; };
    deps.fatal_notice = [](const std::string& message) {
        show_fatal_error_dialog("Vantorel cannot start", message);
    };
    deps.build_tray = [&tray_icon, dir = *data_dir](TrayController& tray,
                                                    TrayActions actions) -> Status {
        std::vector<TrayIcon::MenuItem> menu = {
            {"Search", actions.search},
            {"Quick controls", actions.quick_controls},
            {"Settings\u2026", actions.settings},
            {"Quit Vantorel", actions.quit},
        };
        VANTOREL_ASSIGN_OR_RETURN(
            tray_icon, TrayIcon::create("vantorel", dir / "tray", "Vantorel \u00b7 Ready",
                                        std::move(menu), actions.search));
        tray.attach(tray_icon.get());
        return {};
    };
    deps.post_to_ui = post_to_main;
    deps.notifier = desktop_notices();
    deps.boot_notice_delay = boot_notice_delay();
    deps.start_boot_model_loader = [](const std::shared_ptr<AppState>& state, const AppHandle& app,
                                      indexer::HealJobs& heal_jobs, const std::string& profile) {
        BootLoaderOptions options;
        options.boot_profile = profile;
        // The runtime owns the task; quitting stops it through the runtime's stop.
        spawn_boot_model_loader(state, app, heal_jobs, std::move(options));
    };
    auto setup = run_setup(std::move(deps));
    if (!setup) panic(setup.error().message());
    std::unique_ptr<Startup> startup = std::move(setup).value();
    started = startup.get();
    std::shared_ptr<AppState> state = startup->state();
    AppHandle app = startup->app();
    overlay = app.overlay;

    int code = 0;
    bool restart_requested = false;  // UI thread only
    {
        auto dispatcher = std::make_unique<CommandDispatcher>(build_command_table(), state, app);
        router = std::make_unique<BridgeRouter>(*dispatcher, *shell, app, state->app_data_dir,
                                                context.version);
        if (executable) {
            UpdaterOptions updates;
            updates.endpoint = context.update_endpoint;
            updates.pubkey = context.update_pubkey;
            updates.current_version = context.version;
            updates.executable = *executable;
            updates.updates_dir = state->app_data_dir / "updates";
            router->set_updater(std::make_shared<Updater>(std::move(updates)));
            router->set_restart([&restart_requested, &shell] {
                restart_requested = true;
                shell->request_exit(0);
            });
        } else {
            VLOG_WARN(kMainLogTarget, "[Vantorel] no updates: {}", executable.error().message());
        }
        for (auto& [call, reply] : early_calls.held)
            router->route(std::move(call), std::move(reply));
        early_calls.held.clear();
        {
            std::lock_guard lock(hand_off.mutex);
            hand_off.handler = [state, app](const InstanceMessage& m) mutable {
                handle_second_launch(m, *state, app);
            };
            for (const auto& m : hand_off.early) hand_off.handler(m);
            hand_off.early.clear();
        }
        if (options->search_text) hand_over_search_text(*options->search_text, *state, app);

        code = shell->run();
        VLOG_INFO(kMainLogTarget, "[Vantorel] exiting with status {}", code);
        // Every task and wait ends first; then nothing emits into the windows any more.
        startup->shutdown();
        {
            std::lock_guard lock(hand_off.mutex);
            hand_off.handler = nullptr;
        }
        // Stops the listener before the windows go.
        std::get<SingleInstance::Primary>(*instance).instance.reset();
        // No call reaches the dispatcher after this; it drains its running commands while the
        // windows still exist.
        early_calls.closed = true;
        router.reset();
        dispatcher.reset();
    }
    started = nullptr;
    overlay.reset();
    app = AppHandle{};
    tray_icon.reset();
    shell.reset();
    state.reset();
    startup.reset();
    shutdown_global_logger();
    if (restart_requested) {
        // Everything is shut down in order and the single-instance socket is closed, so the
        // new process takes over as the primary instance.
        Status st = exec_restart(*executable, launch_args);
        std::fprintf(stderr, "vantorel: %s\n", st.error().message().c_str());
        return 1;
    }
    return code;
}
