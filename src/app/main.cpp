// The `vantorel` executable's entry point.
#include <gtk/gtk.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/app_info.h"
#include "app/bridge_router.h"
#include "app/cli_options.h"
#include "app/command_table.h"
#include "app/instance_handoff.h"
#include "app/logging_setup.h"
#include "app/overlay_controller.h"
#include "app/page_server.h"
#include "app/webview_event_sink.h"
#include "app/window_actions.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "core/panic.h"
#include "platform/main_thread.h"
#include "platform/single_instance.h"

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

    AppHandle app;
    app.events = std::make_shared<WebviewEventSink>(*shell);
    app.windows = std::shared_ptr<WindowHost>(shell.get(), [](WindowHost*) {});
    overlay =
        std::make_shared<OverlayController>(state, app.windows, app.events, post_to_main_after);
    app.overlay = overlay;
    int code = 0;
    {
        auto dispatcher = std::make_unique<CommandDispatcher>(build_command_table(), state, app);
        router =
            std::make_unique<BridgeRouter>(*dispatcher, *shell, app, *data_dir, context.version);
        for (const auto& spec : context.windows) shell->add_window(spec);
        overlay->pre_warm();
        // Until the settings store exists every start counts as a first launch, so the main
        // window is shown even with --minimized.
        show_main_window(*app.windows);

        {
            std::lock_guard lock(hand_off.mutex);
            hand_off.handler = [state, app](const InstanceMessage& m) mutable {
                handle_second_launch(m, *state, app);
            };
            for (const auto& m : hand_off.early) hand_off.handler(m);
            hand_off.early.clear();
        }
        if (options->search_text) hand_over_search_text(*options->search_text, *state, app);

        VLOG_INFO(kTarget, "Vantorel initialized successfully");
        code = shell->run();
        VLOG_INFO(kTarget, "[Vantorel] exiting with status {}", code);
        {
            std::lock_guard lock(hand_off.mutex);
            hand_off.handler = nullptr;
        }
        // Stops the listener before the windows go.
        std::get<SingleInstance::Primary>(*instance).instance.reset();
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
