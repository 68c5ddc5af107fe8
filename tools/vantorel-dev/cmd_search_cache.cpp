// `vantorel-dev search-cache --data-dir DIR`: warms the search engine's caches over the index
// database of a data folder, opened as the application opens it, and prints what they hold:
// {"chunks", "files", "docs", "avg_len", "unique_terms", "generation", "build_ms"}. The
// engine's own console lines go to standard error.
#include <chrono>
#include <filesystem>

#include "db/database.h"
#include "ml/shared_vector_store.h"
#include "search/bm25_cache.h"
#include "search/search_engine.h"
#include "tools/vantorel-dev/data_folder.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

int run_search_cache(std::vector<std::string> args) {
    const FlagResult dir = take_flag(args, "--data-dir");
    if (!dir.error.empty()) return fail(dir.error);
    if (!dir.present || !args.empty())
        return fail("usage: vantorel-dev search-cache --data-dir DIR");
    auto db = open_in(dir.value, DataFolderUse::NeedsIndex);
    if (!db) return fail(db.error().message());

    // The engine needs a text store; this tool never reads or saves one.
    search::SearchEngine engine(
        *db, ml::SharedVectorStore(ml::VectorStore(),
                                   std::filesystem::path(dir.value) / ml::kTextVectorFile));
    engine.set_diagnostic_sink(search::stderr_diagnostics());
    double build_ms = 0.0;
    engine.set_cache_builder([&](std::span<const ChunkRecord> chunks, uint64_t generation) {
        const auto start = std::chrono::steady_clock::now();
        search::BM25Cache built = search::build_bm25_cache_from_chunks(chunks, generation);
        build_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        return built;
    });
    if (Status st = engine.warm_bm25_cache(); !st.ok()) return fail(st.error().message());

    auto chunks = engine.get_chunks();
    if (!chunks) return fail(chunks.error().message());
    auto files = engine.get_files();
    if (!files) return fail(files.error().message());
    const search::BM25Cache* cache = engine.current_bm25_cache();
    Json out = Json::object();
    out["chunks"] = (*chunks)->size();
    out["files"] = (*files)->size();
    out["docs"] = cache ? cache->doc_count() : 0;
    out["avg_len"] = cache ? cache->avg_len() : 1.0;
    out["unique_terms"] = cache ? cache->unique_terms() : 0;
    out["generation"] = engine.cache_generation();
    out["build_ms"] = build_ms;
    print_json(out);
    return 0;
}

const SubcommandRegistrar kCmdSearchCacheRegistrar({
    .name = "search-cache",
    .usage = "search-cache --data-dir DIR   warm the search caches over DIR's index; their figures",
    .run = run_search_cache,
});

}  // namespace
}  // namespace vantorel::dev
