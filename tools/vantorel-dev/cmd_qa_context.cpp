// `vantorel-dev qa-context --data-dir DIR [--pin FILE_ID]... [--llm FILE_OR_DIR] QUESTION`: the
// context a question would be answered from, gathered over the data folder's shared state as
// the question command gathers it (search text, both retrieval passes, the hypothetical-answer
// retry on the chat handle, excerpts), printed as {"search_text", "probe", "hyde": {"ran",
// "error"}, "citations", "excerpts": [{"n", "file_name", "text"}], "pinned_names",
// "empty_text"}. `empty_text` is the answer given when nothing is found, else null. Without
// --llm the chat handle loads the profile's model from the model cache; --llm opens that file
// or folder instead. Nothing in the folder is changed.
#include <charconv>

#include "chat/chat_turn.h"
#include "chat/qa_context.h"
#include "commands/chat.h"
#include "tools/vantorel-dev/data_folder.h"
#include "tools/vantorel-dev/dev_models.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

constexpr const char* kCmdQaContextUsage =
    "usage: vantorel-dev qa-context --data-dir DIR [--pin FILE_ID]... [--llm FILE_OR_DIR] "
    "QUESTION";

// Every --pin value as a file id, in the order given.
Result<std::vector<int64_t>> take_pins(std::vector<std::string>& args) {
    std::vector<int64_t> pins;
    for (;;) {
        FlagResult pin = take_flag(args, "--pin");
        if (!pin.error.empty()) return Error(pin.error);
        if (!pin.present) return pins;
        int64_t id = 0;
        const std::string& v = pin.value;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
        if (ec != std::errc() || end != v.data() + v.size())
            return make_error("--pin wants a file id, not {}", v);
        pins.push_back(id);
    }
}

Json context_json(const chat::GatheredContext& gathered, bool pinned) {
    Json out = Json::object();
    out["search_text"] = gathered.search_text;
    out["probe"] = gathered.probe;
    Json hyde = Json::object();
    hyde["ran"] = gathered.hyde_asked;
    hyde["error"] = gathered.hyde_error ? Json(*gathered.hyde_error) : Json(nullptr);
    out["hyde"] = std::move(hyde);
    out["citations"] = chat::citations_json(gathered.hits);
    Json excerpts = Json::array();
    for (const llm::QaExcerpt& e : chat::qa_build_chunks(gathered.hits)) {
        Json item = Json::object();
        item["n"] = e.citation;
        item["file_name"] = e.file_name;
        item["text"] = e.text;
        excerpts.push_back(std::move(item));
    }
    out["excerpts"] = std::move(excerpts);
    out["pinned_names"] = chat::pinned_names(gathered.hits, pinned);
    out["empty_text"] =
        gathered.hits.empty() ? Json(std::string(chat::empty_context_text(pinned))) : Json(nullptr);
    return out;
}

int run_qa_context(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    const FlagResult dir = take_flag(args, "--data-dir");
    if (!dir.error.empty()) return fail(dir.error);
    auto pins = take_pins(args);
    if (!pins) return fail(pins.error().message());
    auto loader = take_llm_flag(args);
    if (!loader) return fail(loader.error().message());
    if (!dir.present || args.size() != 1 || args[0].starts_with("--"))
        return fail(kCmdQaContextUsage);

    HeadlessOptions options;
    options.llm_loader = std::move(loader).value();
    auto opened = open_headless(dir.value, DataFolderUse::NeedsIndex, std::move(options));
    if (!opened) return fail(opened.error().message());
    const HeadlessApp& headless = **opened;
    auto ctx = chat_context_of(*headless.state(), headless.app());
    if (!ctx) return fail(ctx.error().message());
    auto gathered = chat::gather_context(*ctx, llm::LlmCancel(), args[0], *pins);
    if (!gathered) return fail(gathered.error().message());
    print_json(context_json(*gathered, !pins->empty()));
    return 0;
}

const SubcommandRegistrar kCmdQaContextRegistrar({
    .name = "qa-context",
    .usage = "qa-context --data-dir DIR [--pin FILE_ID]... [--llm FILE_OR_DIR] QUESTION\n"
             "                      the context a question is answered from: search text,\n"
             "                      probe, hypothetical-answer retry, citations and excerpts",
    .run = run_qa_context,
});

}  // namespace
}  // namespace vantorel::dev
