// `vantorel-dev db ...`: looks inside the index database of a data folder, opened exactly as
// the application opens it (same key lookup, conversion and migrations).
#include <filesystem>
#include <iostream>

#include "db/database.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

Result<Database> open_in(const std::string& data_dir) {
    std::filesystem::path dir(data_dir);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return make_error("{} is not a folder", data_dir);
    auto db = Database::open(dir / "vantorel.db");
    if (!db) return std::move(db).error().context("cannot open the database in " + data_dir);
    return db;
}

int run_schema(Database& db) {
    auto tables = db.table_definitions();
    if (!tables) return fail(tables.error().message());
    for (const auto& sql : *tables) std::cout << sql << "\n";
    return 0;
}

int run_db(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    FlagResult dir = take_flag(args, "--data-dir");
    if (!dir.error.empty()) return fail(dir.error);
    if (args.empty() || !dir.present) return fail("usage: vantorel-dev db schema --data-dir DIR");
    std::string action = args[0];
    args.erase(args.begin());
    if (action != "schema") return fail("unknown db action \"" + action + "\"");
    auto db = open_in(dir.value);
    if (!db) return fail(db.error().message());
    if (!args.empty()) return fail("db schema takes no further arguments");
    return run_schema(*db);
}

const SubcommandRegistrar kRegistrar({
    .name = "db",
    .usage = "db schema --data-dir DIR      the creation SQL of every table, one a line",
    .run = run_db,
});

}  // namespace
}  // namespace vantorel::dev
