// `vantorel-dev search --data-dir DIR [--mode exact|keyword] [--limit N] [--filters JSON]
// [--cold] QUERY`: runs the search engine's entry over the index database of a data folder,
// opened as the application opens it, and prints the results as a JSON array. The caches are
// warmed first unless --cold is given (then the keyword mode computes its statistics on the
// fly). The engine's console lines go to standard error.
#include <charconv>
#include <filesystem>

#include "db/database.h"
#include "ml/shared_vector_store.h"
#include "search/search_engine.h"
#include "search/search_filters.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

constexpr const char* kUsage =
    "usage: vantorel-dev search --data-dir DIR (--mode exact|keyword | --filters JSON) "
    "[--limit N] [--cold] QUERY";

int run_search(std::vector<std::string> args) {
    const FlagResult dir = take_flag(args, "--data-dir");
    const FlagResult mode = take_flag(args, "--mode");
    const FlagResult limit_flag = take_flag(args, "--limit");
    const FlagResult filters_flag = take_flag(args, "--filters");
    const bool cold = take_switch(args, "--cold");
    for (const FlagResult* f : {&dir, &mode, &limit_flag, &filters_flag}) {
        if (!f->error.empty()) return fail(f->error);
    }
    if (!dir.present || args.size() != 1 || (mode.present == filters_flag.present)) {
        return fail(kUsage);
    }
    size_t limit = 20;
    if (limit_flag.present) {
        const std::string& v = limit_flag.value;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), limit);
        if (ec != std::errc() || end != v.data() + v.size()) {
            return fail("--limit wants a whole number, not " + v);
        }
    }
    search::SearchFilters filters;
    if (filters_flag.present) {
        auto parsed = search::parse_search_filters(filters_flag.value);
        if (!parsed) return fail(parsed.error().message());
        filters = std::move(*parsed);
    } else {
        filters.mode = mode.value;
    }

    auto db = open_in(dir.value);
    if (!db) return fail(db.error().message());
    // The engine needs a text store; this tool never reads or saves one.
    search::SearchEngine engine(
        *db, ml::SharedVectorStore(ml::VectorStore(),
                                   std::filesystem::path(dir.value) / ml::kTextVectorFile));
    engine.set_diagnostic_sink(search::stderr_diagnostics());
    if (!cold) {
        if (Status st = engine.warm_bm25_cache(); !st.ok()) return fail(st.error().message());
    }
    auto results = engine.search(args[0], limit, filters);
    if (!results) return fail(results.error().message());
    Json out = Json::array();
    for (const search::SearchResult& r : *results) out.push_back(search::to_json(r));
    print_json(out);
    return 0;
}

const SubcommandRegistrar kRegistrar({
    .name = "search",
    .usage = "search --data-dir DIR --mode exact|keyword [--limit N] [--cold] QUERY\n"
             "                      run a search over DIR's index; results as JSON\n"
             "search --data-dir DIR --filters JSON [--limit N] [--cold] QUERY\n"
             "                      the same with a whole filters object",
    .run = run_search,
});

}  // namespace
}  // namespace vantorel::dev
