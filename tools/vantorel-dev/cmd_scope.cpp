// `vantorel-dev scope home-roots [--groups ID,ID] | watch-roots ROOT | excluded ROOT PATH...`:
// the scope rules as they apply on this machine: the home folders a home-scope index covers,
// where a whole-computer folder is watched, and which paths it leaves out.
#include "core/json.h"
#include "scope/home_folders.h"
#include "scope/system_exclusions.h"
#include "scope/walk_scope.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

namespace fs = std::filesystem;

Json path_list(const std::vector<fs::path>& paths) {
    Json out = Json::array();
    for (const fs::path& p : paths) out.push_back(p.string());
    return out;
}

int run_scope(const std::vector<std::string>& argv) {
    const char* usage =
        "usage: vantorel-dev scope home-roots [--groups ID,ID] | watch-roots ROOT | "
        "excluded ROOT PATH...";
    if (argv.empty()) return fail(usage);
    // args is a copy without the selector, so take_flag can remove flags from it while argv stays
    // whole and `what` keeps referring to a live string.
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    const std::string& what = argv[0];
    if (what == "home-roots") {
        FlagResult groups_flag = take_flag(args, "--groups");
        if (!groups_flag.error.empty()) return fail(groups_flag.error);
        // The flag and its value are already out of args, so whatever remains is a stray argument.
        if (!args.empty()) return fail(usage);
        std::vector<std::string> groups;
        // A given --groups replaces the default set instead of adding to it; only without the flag
        // do the default_on groups apply.
        if (groups_flag.present) {
            groups = split_commas(groups_flag.value);
        } else {
            for (const scope::TypeGroup& g : scope::TYPE_GROUPS)
                if (g.default_on) groups.emplace_back(g.id);
        }
        print_json(path_list(scope::home_folder_roots(groups)));
        return 0;
    }
    if (what == "watch-roots") {
        if (args.size() != 1) return fail(usage);
        if (auto missing = missing_path_error(args[0])) return fail(*missing);
        // The rules take the user names, the home folder and the directory lister as arguments;
        // passing the real ones here makes the answer that of this machine.
        print_json(path_list(scope::everyday_watch_roots(args[0], scope::current_user_names(),
                                                         scope::current_home_dir(),
                                                         scope::list_subdirectories)));
        return 0;
    }
    if (what == "excluded") {
        if (args.size() < 2) return fail(usage);
        // Only ROOT has to pass this check; the PATH arguments go to the rule as typed.
        if (auto missing = missing_path_error(args[0])) return fail(*missing);
        // Looked up once before the loop, so each path is judged against the same names and home.
        const auto names = scope::current_user_names();
        const auto home = scope::current_home_dir();
        // Starts at 1 because args[0] is ROOT: `excluded / /a /b` prints two JSON lines, for /a
        // and then /b.
        for (size_t i = 1; i < args.size(); ++i) {
            Json line = Json::object();
            line["path"] = args[i];
            line["excluded"] = scope::is_system_excluded(args[0], args[i], names, home);
            print_json_line(line);
        }
        return 0;
    }
    return fail(usage);
}

const SubcommandRegistrar scope_registrar(
    {"scope",
     "scope home-roots [--groups ID,ID] | watch-roots ROOT | excluded ROOT PATH...\n"
     "                               the home folders, watch roots and exclusions here",
     run_scope});

}  // namespace
}  // namespace vantorel::dev
