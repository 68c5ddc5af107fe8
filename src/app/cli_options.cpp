/*
 * Reads the arguments in one pass from left to right and stops with an error at the first unknown
 * option or missing search text. The performance-audit flags are only recognised in that pass;
 * their values come from a second reading of the same list.
 */
#include "app/cli_options.h"

namespace vantorel {

Result<CliOptions> parse_cli(const std::vector<std::string>& args) {
    CliOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool has_next = i + 1 < args.size();
        if (a == "--minimized") {
            o.minimized = true;
        } else if (a == "--version" || a == "-V") {
            o.version = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--automation") {
            o.automation = true;
        } else if (a == "--perf-audit") {
        } else if (a == "--audit-out" || a == "--audit-folder") {
            // Steps over the folder so that the loop does not take it for an unknown option.
            if (has_next) ++i;
        } else if (a == "--search") {
            if (!has_next) return Error("--search needs the text to search for");
            // Takes the next argument whatever it looks like: "--search --help" searches for
            // "--help" and leaves `help` false.
            o.search_text = args[++i];
        } else {
            return make_error("unknown option \"{}\"", a);
        }
    }
    o.perf_audit = diagnostics::read_perf_audit_args(args);
    return o;
}

std::string cli_usage() {
    return "usage: vantorel [--minimized] [--search TEXT] [--version]\n"
           "                [--perf-audit [--audit-out DIR] [--audit-folder DIR]]\n";
}

}  // namespace vantorel
