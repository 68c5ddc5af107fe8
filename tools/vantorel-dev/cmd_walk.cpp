// `vantorel-dev walk [--scope picked|home|whole_pc] [--disabled EXT,EXT] ROOT`: the files a
// folder run would index under a scope, one JSON line per file, then the count and the time.
#include <chrono>
#include <iostream>

#include "core/json.h"
#include "scope/file_walker.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

namespace fs = std::filesystem;

// Everything is checked before the walk starts, so a bad call prints only an error; otherwise the
// file lines come first and the summary last.
int run_walk(const std::vector<std::string>& argv) {
    const char* usage =
        "usage: vantorel-dev walk [--scope picked|home|whole_pc] [--disabled EXT,EXT] ROOT";
    std::vector<std::string> args = argv;
    FlagResult scope_flag = take_flag(args, "--scope");
    FlagResult disabled_flag = take_flag(args, "--disabled");
    for (const FlagResult* f : {&scope_flag, &disabled_flag})
        if (!f->error.empty()) return fail(f->error);
    // Both flags and their values are out of the list by now, so exactly the root may remain; a
    // leftover starting with "--" is an unknown or repeated flag.
    if (args.size() != 1 || args[0].starts_with("--")) return fail(usage);
    scope::WalkScope walk_scope = scope::WalkScope::Picked;
    if (scope_flag.present) {
        // The conversion yields a scope for any text, so the scope is turned back into its name
        // and compared: "home" must come back as "home", and a mismatch means the text names no
        // scope.
        walk_scope = scope::walk_scope_from_stored(scope_flag.value);
        if (scope::stored_name(walk_scope) != scope_flag.value)
            return fail("unknown scope \"" + scope_flag.value + "\" (picked, home or whole_pc)");
    }
    if (auto missing = missing_path_error(args[0])) return fail(*missing);
    // Without --disabled the value is empty and splits into no items, so the set is empty.
    const scope::ExtensionSet disabled = scope::extension_set(split_commas(disabled_flag.value));

    // Only the walk is timed; printing happens after the second clock reading.
    const auto start = std::chrono::steady_clock::now();
    const auto files = scope::FileWalker::walk_with_scope(args[0], nullptr, &disabled, walk_scope);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    for (const scope::FileInfo& f : files) {
        Json line = Json::object();
        line["path"] = f.path;
        line["size"] = f.size;
        // A file without a known time still gets the key, with null.
        line["modified"] = f.modified ? Json(format_rfc3339(*f.modified)) : Json(nullptr);
        line["name_only"] = f.name_only;
        print_json_line(line);
    }
    Json summary = Json::object();
    summary["count"] = files.size();
    summary["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    print_json_line(summary);
    return 0;
}

const SubcommandRegistrar walk_registrar(
    {"walk",
     "walk [--scope picked|home|whole_pc] [--disabled EXT,EXT] ROOT\n"
     "                               the files a folder run would index, one JSON line each",
     run_walk});
}  // namespace
}  // namespace vantorel::dev
