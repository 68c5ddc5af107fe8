// `vantorel-dev embed --model DIR TEXT...`: loads a custom embedding-model folder (the loader
// of custom models, with its conventions file) and prints one vector per text as a JSON list.
// With --query the texts are embedded as queries (query prefix) instead of passages.
#include "ml/embedder.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

int run_embed(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    auto model = take_flag(args, "--model");
    const bool query = take_switch(args, "--query");
    if (!model.error.empty()) return fail(model.error);
    if (!model.present || args.empty()) return fail("usage: embed --model DIR [--query] TEXT...");
    auto embedder = ml::Embedder::from_directory(model.value, true);
    if (!embedder.ok()) return fail(embedder.error().message());
    Json out = Json::array();
    if (query) {
        for (const auto& text : args) {
            auto v = embedder->embed(text);
            if (!v.ok()) return fail(v.error().message());
            out.push_back(*v);
        }
    } else {
        auto vectors = embedder->embed_batch(args);
        if (!vectors.ok()) return fail(vectors.error().message());
        for (const auto& v : *vectors) out.push_back(v);
    }
    print_json(out);
    return 0;
}

const SubcommandRegistrar embed_registrar(
    {"embed",
     "embed --model DIR [--query] TEXT...   vectors of the texts "
     "from a custom model folder, as a JSON list",
     run_embed});

}  // namespace
}  // namespace vantorel::dev
