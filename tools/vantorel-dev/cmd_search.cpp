// `vantorel-dev search --data-dir DIR [--mode exact|keyword|semantic|hybrid] [--limit N]
// [--filters JSON] [--model DIR] [--clip-model DIR] [--cold] QUERY`: runs the search engine's
// entry over the index database and the vector files of a data folder, opened as the
// application opens them, and prints the results as a JSON array. The vector files are only
// read (a missing one is an empty store); nothing in the folder is moved or rewritten. The
// caches are warmed first unless --cold is given (then the keyword channel computes its
// statistics on the fly). Without --model there is no semantic channel, without
// --clip-model no image channel. The engine's console lines go to standard error.
#include <charconv>
#include <filesystem>

#include "db/database.h"
#include "ml/clip_embedder.h"
#include "ml/embedder.h"
#include "ml/shared_vector_store.h"
#include "search/search_engine.h"
#include "search/search_filters.h"
#include "security/encryption_key.h"
#include "tools/vantorel-dev/data_folder.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

constexpr const char* kCmdSearchUsage =
    "usage: vantorel-dev search --data-dir DIR [--mode exact|keyword|semantic|hybrid | "
    "--filters JSON] [--limit N] [--model DIR] [--clip-model DIR] [--cold] QUERY";

// The store in `dir`'s vector file `name`, read and never written; an empty one when the file
// does not exist.
Result<ml::VectorStore> read_vectors(const std::filesystem::path& dir, std::string_view name,
                                     uint64_t dimension) {
    const std::filesystem::path path = dir / name;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return ml::VectorStore(dimension);
    VANTOREL_ASSIGN_OR_RETURN(DatabaseKey key, current_encryption_key(dir));
    auto store = ml::VectorStore::load(path, key);
    if (!store) return std::move(store).error().context("cannot read " + path.string());
    store->keep_one_width();
    return store;
}

int run_search(std::vector<std::string> args) {
    const FlagResult dir = take_flag(args, "--data-dir");
    const FlagResult mode = take_flag(args, "--mode");
    const FlagResult limit_flag = take_flag(args, "--limit");
    const FlagResult filters_flag = take_flag(args, "--filters");
    const FlagResult model = take_flag(args, "--model");
    const FlagResult clip_model = take_flag(args, "--clip-model");
    const bool cold = take_switch(args, "--cold");
    for (const FlagResult* f : {&dir, &mode, &limit_flag, &filters_flag, &model, &clip_model}) {
        if (!f->error.empty()) return fail(f->error);
    }
    if (!dir.present || args.size() != 1 || (mode.present && filters_flag.present)) {
        return fail(kCmdSearchUsage);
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
        // The fused search is what the front end asks for.
        filters.mode = mode.present ? mode.value : "hybrid";
    }

    auto db = open_in(dir.value, DataFolderUse::NeedsIndex);
    if (!db) return fail(db.error().message());
    const std::filesystem::path data_dir(dir.value);
    auto text_vectors = read_vectors(data_dir, ml::kTextVectorFile, ml::kTextVectorDimension);
    if (!text_vectors) return fail(text_vectors.error().message());
    auto image_vectors = read_vectors(data_dir, ml::kImageVectorFile, ml::kImageVectorDimension);
    if (!image_vectors) return fail(image_vectors.error().message());

    // The handles name the folder's files, but this tool never saves them.
    search::SearchEngine engine(
        *db, ml::SharedVectorStore(std::move(*text_vectors), data_dir / ml::kTextVectorFile));
    engine.set_clip_store(
        ml::SharedVectorStore(std::move(*image_vectors), data_dir / ml::kImageVectorFile));
    engine.set_diagnostic_sink(search::stderr_diagnostics());
    if (model.present) {
        auto embedder = ml::Embedder::from_directory(model.value, true);
        if (!embedder) return fail(embedder.error().message());
        engine.set_embedder(ml::EmbedderHandle(std::move(*embedder)));
    }
    if (clip_model.present) {
        auto embedder = ml::ClipEmbedder::from_directory(clip_model.value, true);
        if (!embedder) return fail(embedder.error().message());
        engine.set_clip_embedder(ml::ClipEmbedderHandle(std::move(*embedder)));
    }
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

const SubcommandRegistrar kCmdSearchRegistrar({
    .name = "search",
    .usage = "search --data-dir DIR [--mode exact|keyword|semantic|hybrid] [--limit N]\n"
             "       [--model DIR] [--clip-model DIR] [--cold] QUERY\n"
             "                      run a search (hybrid by default) over DIR's index and\n"
             "                      vectors, with the text and image-text models given;\n"
             "                      results as JSON\n"
             "search --data-dir DIR --filters JSON [--limit N] [--model DIR] ... QUERY\n"
             "                      the same with a whole filters object",
    .run = run_search,
});

}  // namespace
}  // namespace vantorel::dev
