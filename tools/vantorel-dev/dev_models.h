// What the indexing subcommands (index, reindex, heal, queue) load besides the data folder's
// shared state: the model flags (--embedder DIR, --clip DIR, --captioner PATH), each loading
// its model folder or file on the CPU behind the indexer's model faces. Called on the main
// thread before any work starts.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "indexer/heal_framework.h"
#include "indexer/model_interfaces.h"
#include "llm/llm_handle.h"

namespace vantorel::dev {

struct DevModels {
    std::shared_ptr<const indexer::TextEmbedder> embedder;
    std::shared_ptr<const indexer::ImageEmbedder> clip;
    std::shared_ptr<const indexer::ImageCaptioner> captioner;
};

// Takes the flags out of `args` and loads what they name; `allow_captioner` false leaves a
// --captioner flag in `args` for the caller's refusal. A flag without a value or a model that
// does not load is an error naming the flag.
Result<DevModels> take_models(std::vector<std::string>& args, bool allow_captioner);

// A language-model loader that opens the local GGUF file or model folder `files` for every
// registry row it is asked for (the --llm and --model flags of the language-model tools).
llm::LlmLoader local_llm_loader(const std::filesystem::path& files);

// Takes "--llm FILE_OR_DIR" out of `args`: no loader when absent; an error for a flag without
// a value or a path where nothing exists.
Result<llm::LlmLoader> take_llm_flag(std::vector<std::string>& args);

// Prints each line of a heal job as {"level", "message"} on standard output; any thread.
indexer::HealLogSink json_line_heal_log();

}  // namespace vantorel::dev
