// `vantorel-dev db ...`: looks inside the index database of a data folder, opened exactly as
// the application opens it (same key lookup, conversion and migrations).
#include <filesystem>
#include <iostream>
#include <vector>

#include "db/database.h"
#include "tools/vantorel-dev/data_folder.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {

namespace {

// Checks the command line, opens the data folder's database and hands it to one of three actions,
// whose results go to standard output. The dispatcher strips the flag and the action name from its
// copy of the arguments, so only the setting action receives any, namely its key and optional
// value. A failing database call ends the command through fail with that call's message, before
// any result is printed.
int run_schema(Database& db) {
    auto tables = db.table_definitions();
    if (!tables) return fail(tables.error().message());
    for (const auto& sql : *tables) std::cout << sql << "\n";
    return 0;
}

int run_stats(Database& db, const std::filesystem::path& dir) {
    auto stats = db.get_stats(dir);
    if (!stats) return fail(stats.error().message());
    Json j = Json::object();
    j["file_count"] = stats->file_count;
    j["chunk_count"] = stats->chunk_count;
    j["folder_count"] = stats->folder_count;
    j["index_size_bytes"] = stats->index_size_bytes;
    // A missing time is printed as an explicit null, so the key is present in every result.
    j["last_indexed"] = stats->last_indexed ? Json(*stats->last_indexed) : Json(nullptr);
    print_json(j);
    return 0;
}

// Prints {"key", "value"} (value null when unset); with a value, writes it first.
int run_setting(Database& db, const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2)
        return fail("usage: vantorel-dev db setting --data-dir DIR KEY [VALUE]");
    const std::string& key = args[0];
    if (args.size() == 2) {
        // A failed write returns here, so the read below never reports an old value as if it had
        // just been stored.
        if (Status st = db.set_setting(key, args[1]); !st) return fail(st.error().message());
    }
    auto value = db.get_setting(key);
    if (!value) return fail(value.error().message());
    Json j = Json::object();
    j["key"] = key;
    // The first dereference opens the Result and the second the optional inside it; an unset key
    // is a successful read with an empty optional, not an error.
    j["value"] = *value ? Json(**value) : Json(nullptr);
    print_json(j);
    return 0;
}

int run_db(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    // Taking the flag out first leaves the action at index 0 wherever the flag stood: "setting
    // --data-dir D k v" becomes {setting, k, v}, and after the erase below {k, v}.
    FlagResult dir = take_flag(args, "--data-dir");
    if (!dir.error.empty()) return fail(dir.error);
    if (args.empty() || !dir.present)
        return fail("usage: vantorel-dev db schema|stats|setting --data-dir DIR ...");
    std::string action = args[0];
    args.erase(args.begin());
    if (action != "schema" && action != "stats" && action != "setting")
        return fail("unknown db action \"" + action + "\"");
    if (action != "setting" && !args.empty())
        return fail("db " + action + " takes no further arguments");
    // Opened only after the action name is known to be valid, so a mistyped action never touches
    // the folder. The argument count of setting is the exception: run_setting checks it once the
    // database is open.
    auto db = open_in(dir.value, DataFolderUse::Create);
    if (!db) return fail(db.error().message());
    if (action == "schema") return run_schema(*db);
    if (action == "stats") return run_stats(*db, dir.value);
    return run_setting(*db, args);
}

const SubcommandRegistrar kCmdDbRegistrar({
    .name = "db",
    .usage = "db schema --data-dir DIR      the creation SQL of every table, one a line\n"
             "  db stats --data-dir DIR       row counts, index size and last indexing time\n"
             "  db setting --data-dir DIR KEY [VALUE]   read (or write, then read) one setting",
    .run = run_db,
});

}  // namespace
}  // namespace vantorel::dev
