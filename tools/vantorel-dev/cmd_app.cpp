// `vantorel-dev app ...`: the application shell's background pieces run headless: the idle
// unloader's timeout for this machine and environment.
#include "app/idle_unloader.h"
#include "core/system_info.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

constexpr const char* kUsage = "usage: vantorel-dev app idle-timeout";

int run_idle_timeout(const std::vector<std::string>& args) {
    if (!args.empty()) return fail("app idle-timeout takes no arguments");
    const IdleTimeout timeout = idle_timeout_from_environment();
    Json j = Json::object();
    j["timeout_secs"] = timeout.secs;
    j["source"] = timeout.from_env ? "env" : "default";
    j["total_ram_mb"] = total_ram_mb();
    print_json_line(j);
    return 0;
}

int run_app(const std::vector<std::string>& args) {
    if (args.empty()) return fail(kUsage);
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "idle-timeout") return run_idle_timeout(rest);
    return fail(kUsage);
}

const SubcommandRegistrar registrar({"app", kUsage, run_app});

}  // namespace
}  // namespace vantorel::dev
