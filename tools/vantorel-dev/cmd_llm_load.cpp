// `vantorel-dev llm-load --cache DIR [--endpoint URL] MODEL_ID`: loads a registry model
// through the model hub into the cache folder, as the application does (download progress on
// standard error), and prints {"model_id", "family", "device", "eos_token_id", "seconds"}.
#include <chrono>

#include "core/event_sink.h"
#include "llm/llm_engine.h"
#include "ml/hub_api.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

// Looks the model id up in the registry, builds a hub client and the environment the engine loads
// with, then times the load and prints facts about the loaded engine. The id is resolved before
// any hub object exists, so an unknown one fails without network use. Progress goes to standard
// error, which leaves the result object alone on standard output.
int run_llm_load(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    auto cache = take_flag(args, "--cache");
    auto endpoint = take_flag(args, "--endpoint");
    if (!cache.error.empty()) return fail(cache.error);
    if (!endpoint.error.empty()) return fail(endpoint.error);
    if (!cache.present || args.size() != 1)
        return fail("usage: llm-load --cache DIR [--endpoint URL] MODEL_ID");
    const llm::LlmModelSpec* entry = llm::find_llm_model(args[0]);
    if (entry == nullptr) {
        std::string known;
        // Builds the list for the message, with a separator before each id but the first: ids a, b
        // and c give "a, b, c".
        for (const llm::LlmModelSpec& row : llm::llm_registry())
            known += (known.empty() ? "" : ", ") + row.id;
        return fail("unknown model: " + args[0] + " (the registry has " + known + ")");
    }
    ml::HubApi api({endpoint.present ? endpoint.value : ml::default_hub_endpoint(), std::nullopt,
                    ml::HttpOptions{}});
    // The environment holds a plain pointer to api, so api must be declared first and outlive the
    // load.
    llm::LlmLoadEnv env{ml::ModelSource{&api, stderr_event_lines(), system_clock()}, nullptr};
    // The clock starts just before the load, so the reported seconds include any downloading as
    // well as reading the model. A steady clock keeps a change of system time out of the figure.
    const auto start = std::chrono::steady_clock::now();
    auto engine = llm::LlmEngine::load(*entry, std::filesystem::path(cache.value), false, env);
    if (!engine.ok()) return fail(engine.error().message());
    Json out = Json::object();
    out["model_id"] = entry->id;
    out["family"] = std::string(llm::family_debug_text(entry->family));
    out["device"] = std::string(ml::device_name(engine->device()));
    out["eos_token_id"] = engine->eos_token_id();
    // Taken after the other fields are filled in, which adds next to nothing to the load time.
    out["seconds"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    print_json(out);
    return 0;
}

const SubcommandRegistrar llm_load_registrar(
    {"llm-load",
     "llm-load --cache DIR [--endpoint URL] MODEL_ID   load a registry language model through "
     "the model hub (progress on stderr)",
     run_llm_load});

}  // namespace
}  // namespace vantorel::dev
