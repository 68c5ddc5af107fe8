// `vantorel-dev reindex --data-dir DIR [--embedder DIR] [--clip DIR] [--captioner PATH]
// FILE...`: the single-file re-index of each file over a data folder opened as the
// application opens it, as the file watcher would run it; one JSON line per file
// {"path", "result": "ok"|"error", "error"}; both vector files are saved at the end.
#include <filesystem>

#include "app/app_state_builder.h"
#include "core/json.h"
#include "db/database.h"
#include "indexer/single_file_reindex.h"
#include "ml/vector_store.h"
#include "tools/vantorel-dev/data_folder.h"
#include "tools/vantorel-dev/dev_models.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

namespace fs = std::filesystem;

int run_reindex(const std::vector<std::string>& argv) {
    const char* usage =
        "usage: vantorel-dev reindex --data-dir DIR [--embedder DIR] [--clip DIR] "
        "[--captioner PATH] FILE...";
    std::vector<std::string> args = argv;
    FlagResult dir = take_flag(args, "--data-dir");
    if (!dir.error.empty()) return fail(dir.error);
    auto models = take_models(args, true);
    if (!models) return fail(models.error().message());
    if (!dir.present || args.empty()) return fail(usage);
    for (const std::string& a : args)
        if (a.starts_with("--")) return fail(usage);

    auto opened = open_headless(dir.value, DataFolderUse::NeedsIndex);
    if (!opened) return fail(opened.error().message());
    const HeadlessApp& headless = **opened;
    const AppState& state = *headless.state();
    const ml::SharedVectorStore& text_store = *state.vector_store;
    const ml::SharedVectorStore& image_store = *state.clip_vector_store;
    // Captions are made when a captioner is given: the tool asks for them explicitly.
    const indexer::ImageReindexDeps deps{models->captioner, models->clip, image_store,
                                         models->captioner != nullptr};

    bool all_ok = true;
    for (const std::string& arg : args) {
        std::error_code ec;
        const std::string path = fs::absolute(arg, ec).lexically_normal().string();
        Status st = indexer::reindex_single_file(path, *state.db, text_store,
                                                 models->embedder.get(), &deps, headless.runtime());
        Json line = Json::object();
        line["path"] = path;
        line["result"] = st ? "ok" : "error";
        line["error"] = st ? Json(nullptr) : Json(st.error().message());
        print_json_line(line);
        all_ok = all_ok && st.ok();
    }
    for (const ml::SharedVectorStore* store : {&text_store, &image_store})
        if (Status st = store->save(headless.key()); !st)
            return fail("cannot save " + store->path().string() + ": " + st.error().message());
    return all_ok ? 0 : 1;
}

const SubcommandRegistrar reindex_registrar(
    {"reindex",
     "reindex --data-dir DIR [--embedder DIR] [--clip DIR] [--captioner PATH] FILE...\n"
     "                               re-index single files as the file watcher does; one JSON\n"
     "                               line per file {path, result, error}",
     run_reindex});

}  // namespace
}  // namespace vantorel::dev
