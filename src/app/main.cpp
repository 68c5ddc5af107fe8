// The `vantorel` executable's entry point.
#include <cstdio>
#include <string>
#include <vector>

#include "app/app_info.h"
#include "app/cli_options.h"
#include "app/logging_setup.h"
#include "core/logging.h"
#include "platform/single_instance.h"

using namespace vantorel;

namespace {
constexpr const char* kTarget = "app_lib";
}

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
    std::error_code ec;
    InstanceMessage message{args, std::filesystem::current_path(ec).string()};
    auto instance = SingleInstance::acquire(*folder, message, [](const InstanceMessage& m) {
        VLOG_INFO(kTarget, "[Vantorel] second launch handed over {} argument(s)", m.args.size());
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

    // The start-up sequence arrives with the shell; until then the process starts and ends.
    VLOG_INFO(kTarget, "[Vantorel] start-up complete; exiting (no shell yet)");
    shutdown_global_logger();
    return 0;
}
