// `vantorel-dev rerank --model DIR QUERY PASSAGE...`: loads a cross-encoder folder
// (config.json, tokenizer.json, model.safetensors) and prints one relevance score between 0
// and 1 per passage, in passage order.
#include "ml/reranker.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

int run_rerank(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    auto model = take_flag(args, "--model");
    if (!model.error.empty()) return fail(model.error);
    if (!model.present || args.size() < 2)
        return fail("usage: rerank --model DIR QUERY PASSAGE...");
    auto reranker = ml::Reranker::from_directory(model.value, true);
    if (!reranker.ok()) return fail(reranker.error().message());
    const std::vector<std::string> passages(args.begin() + 1, args.end());
    auto scores = reranker->score(args[0], passages);
    if (!scores.ok()) return fail(scores.error().message());
    Json out = Json::array();
    for (size_t i = 0; i < passages.size(); ++i)
        out.push_back(Json{{"passage", passages[i]}, {"score", (*scores)[i]}});
    print_json(out);
    return 0;
}

const SubcommandRegistrar rerank_registrar(
    {"rerank",
     "rerank --model DIR QUERY PASSAGE...   cross-encoder scores "
     "of each passage for the query",
     run_rerank});

}  // namespace
}  // namespace vantorel::dev
