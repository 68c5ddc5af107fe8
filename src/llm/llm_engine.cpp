/*
 * Builds engines from hub repositories or local files and runs prompts through them. load and
 * load_with both go through attempt, which takes the load lane, fetches the tokenizer, picks a
 * device, fetches the weights and builds the backbone; load adds a second try on the CPU.
 * from_files builds the same parts from paths on disk, without a device choice. The generation
 * calls all end in generate_ids, which hands the backbone and tokenizer to run_generation, and the
 * generate_with_stops forms keep just the text of the outcome.
 */
#include "llm/llm_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/file_io.h"
#include "core/json.h"
#include "core/logging.h"
#include "llm/gguf_tokenizer.h"
#include "llm/qwen2_checkpoint.h"
#include "ml/load_gate.h"
#include "ml/model_download.h"
#include "ml/tensor/gguf.h"

namespace vantorel::llm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLlmEngineLogTarget = "app_lib::llm";

// config.json and the index are small; anything far larger is not a checkpoint's.
constexpr uint64_t kMaxConfigBytes = 16u << 20;

// The engine keeps registry rows by address (they live for the process) and other rows as
// its own copy.
std::shared_ptr<const LlmModelSpec> keep_entry(const LlmModelSpec& entry) {
    // Rows are matched by address, not by content: a caller's copy of a registry row does not
    // match and gets an allocation of its own.
    for (const LlmModelSpec& row : llm_registry())
        if (&row == &entry)
            return std::shared_ptr<const LlmModelSpec>(std::shared_ptr<void>(), &row);
    return std::make_shared<const LlmModelSpec>(entry);
}

// file_out, when given, receives the opened file so that the caller can read its metadata without
// opening it again. It is set only once the weights have been built, so a failure leaves it
// untouched.
Result<std::unique_ptr<Backbone>> quantized_backbone(
    const fs::path& gguf, ml::ComputeDevice device, std::shared_ptr<const ml::GgufFile>* file_out) {
    VANTOREL_ASSIGN_OR_RETURN(ml::GgufFile file, ml::GgufFile::open(gguf));
    auto shared = std::make_shared<const ml::GgufFile>(std::move(file));
    VANTOREL_ASSIGN_OR_RETURN(ModelWeights weights, ModelWeights::from_gguf(shared, device));
    if (file_out != nullptr) *file_out = shared;
    return std::unique_ptr<Backbone>(
        std::make_unique<Qwen2Backbone>(std::move(weights), ModelFamily::Qwen2Quantized));
}

// The weight files are opened before the config is read, so an unreadable shard is reported ahead
// of a bad config.json.
Result<std::unique_ptr<Backbone>> checkpoint_backbone(const fs::path& config_json,
                                                      const std::vector<fs::path>& weight_files,
                                                      ml::ComputeDevice device) {
    std::vector<std::shared_ptr<const ml::SafetensorsFile>> files;
    for (const fs::path& p : weight_files) {
        VANTOREL_ASSIGN_OR_RETURN(ml::SafetensorsFile f, ml::SafetensorsFile::open(p));
        files.push_back(std::make_shared<const ml::SafetensorsFile>(std::move(f)));
    }
    VANTOREL_ASSIGN_OR_RETURN(std::string text,
                              read_file_bounded(config_json, kMaxConfigBytes, FinalLink::Follow));
    VANTOREL_ASSIGN_OR_RETURN(Qwen2CheckpointConfig config, qwen2_config_from_json(text));
    VANTOREL_ASSIGN_OR_RETURN(ModelWeights weights,
                              qwen2_from_safetensors(config, std::move(files), device));
    return std::unique_ptr<Backbone>(
        std::make_unique<Qwen2Backbone>(std::move(weights), ModelFamily::Qwen2));
}

// The distinct shard names of an index's "weight_map" (values that are strings), in
// ascending byte order.
Result<std::vector<std::string>> shard_names(const fs::path& index) {
    VANTOREL_ASSIGN_OR_RETURN(std::string text,
                              read_file_bounded(index, kMaxConfigBytes, FinalLink::Follow));
    VANTOREL_ASSIGN_OR_RETURN(Json j, parse_json(text, "model.safetensors.index.json"));
    // The lookup is made on an object only. For other JSON the end iterator stands in, and the
    // check below refuses it before map is dereferenced.
    const auto map = j.is_object() ? j.find("weight_map") : j.end();
    if (!j.is_object() || map == j.end() || !map->is_object())
        return make_error("invalid index.json: missing weight_map");
    // An index has an entry per tensor, so file names repeat and the set folds them: tensors in b,
    // a and b give a, b. An empty map gives an empty list and no error here; from_files then
    // reports the folder as incomplete.
    std::set<std::string> names;
    for (const auto& [tensor, file] : map->items())
        if (file.is_string()) names.insert(file.get<std::string>());
    return std::vector<std::string>(names.begin(), names.end());
}

Result<std::unique_ptr<const ml::Tokenizer>> read_tokenizer(const fs::path& path) {
    auto t = ml::Tokenizer::from_file(path);
    if (!t.ok()) return t.error().context("tokenizer");
    return std::make_unique<const ml::Tokenizer>(std::move(*t));
}

// Makes one complete load. tried_on tells the caller which device the attempt had reached when it
// failed, and load decides from it whether a retry on the CPU makes sense.
Result<LlmEngine> attempt(const LlmModelSpec& entry, const std::optional<fs::path>& cache_dir,
                          bool force_cpu, const LlmLoadEnv& env, ml::ComputeDevice& tried_on) {
    // Starts as the CPU so that a failure before the device choice below, such as a failed
    // tokenizer download, does not lead to a retry.
    tried_on = ml::ComputeDevice::Cpu;
    if (entry.repo.empty())
        return make_error(
            "{} cannot be loaded: this build names no model-hub repository for its weights "
            "(the build setting VANTOREL_LLM_7B_REPO)",
            entry.id);
    // Held until the attempt returns, so downloads and weight loading both happen under the lane.
    // The release on return is what lets the second attempt of load acquire it again.
    ml::LoadPermit permit = env.source.lane->acquire(ml::kLoadLabelLanguageModel);
    if (cache_dir) {
        std::error_code ignored;  // a folder that cannot be made fails the downloads instead
        fs::create_directories(*cache_dir, ignored);
    }
    VANTOREL_ASSIGN_OR_RETURN(std::shared_ptr<ml::HubClient> client, env.source.client(cache_dir));
    const ml::RepoRef weights_repo{entry.repo, ml::RepoType::Model,
                                   std::string(ml::kDefaultRevision)};
    // A row may name a separate repository for its tokenizer; without one, the weights repository
    // is used.
    const ml::RepoRef tokenizer_repo{entry.tokenizer_repo.value_or(entry.repo), ml::RepoType::Model,
                                     std::string(ml::kDefaultRevision)};
    // This comes before the weights, so a failed tokenizer download ends the attempt before the
    // large files are fetched.
    auto tokenizer_json = client->get(tokenizer_repo, "tokenizer.json", env.source.stop);
    if (!tokenizer_json.ok())
        return std::move(tokenizer_json).error().context("download tokenizer.json");

    const ml::DeviceChoice device = env.device_for(entry.family, force_cpu);
    // From here on a failure counts as one on this device, weight downloads included, so on an
    // accelerator it makes load try again on the CPU.
    tried_on = device.device;
    std::unique_ptr<Backbone> backbone;
    if (entry.family == ModelFamily::Qwen2Quantized) {
        // The file name is optional in a row because the other branch does not read it, so it has
        // to be checked here before it is dereferenced.
        if (!entry.gguf_filename)
            return make_error("Qwen2Quantized model needs gguf_filename in registry");
        auto gguf =
            env.source.fetch(weights_repo, *entry.gguf_filename, ml::model_download::kKeyLlm);
        if (!gguf.ok()) return std::move(gguf).error().context("download GGUF");
        // No file is asked back: the tokenizer comes from the downloaded tokenizer.json, so the
        // GGUF metadata is not needed here.
        VANTOREL_ASSIGN_OR_RETURN(backbone, quantized_backbone(*gguf, device.device, nullptr));
    } else {
        auto config = client->get(weights_repo, "config.json", env.source.stop);
        if (!config.ok()) return std::move(config).error().context("download config.json");
        std::vector<fs::path> weight_files;
        // Any failure to get the single file leads to the index, whatever its cause. If the index
        // fails too, its error is the one returned.
        if (auto single = client->get(weights_repo, "model.safetensors", env.source.stop);
            single.ok()) {
            weight_files.push_back(*single);
        } else {
            // A sharded checkpoint; the first error is not the one that matters.
            auto index = client->get(weights_repo, "model.safetensors.index.json", env.source.stop);
            if (!index.ok())
                return std::move(index).error().context("download model.safetensors.index.json");
            VANTOREL_ASSIGN_OR_RETURN(std::vector<std::string> shards, shard_names(*index));
            for (const std::string& shard : shards) {
                // The hub client refuses names that would leave the repository's folder.
                auto path = client->get(weights_repo, shard, env.source.stop);
                if (!path.ok()) return std::move(path).error().context("download shard");
                weight_files.push_back(*path);
            }
        }
        VANTOREL_ASSIGN_OR_RETURN(backbone,
                                  checkpoint_backbone(*config, weight_files, device.device));
    }
    VANTOREL_ASSIGN_OR_RETURN(std::unique_ptr<const ml::Tokenizer> tokenizer,
                              read_tokenizer(*tokenizer_json));
    // A tokenizer without a known end token fails the load here, rather than giving an engine that
    // has no token to end a generation on.
    VANTOREL_ASSIGN_OR_RETURN(uint32_t eos, find_eos_token(*tokenizer));
    VLOG_INFO(kLlmEngineLogTarget, "LLM loaded: {} on {} (family={})", entry.display_name,
              ml::device_debug_name(device.device), family_debug_text(entry.family));
    return LlmEngine(std::move(backbone), std::move(tokenizer), eos, keep_entry(entry),
                     device.device);
}

}  // namespace

LlmLoadEnv LlmLoadEnv::standalone() {
    return LlmLoadEnv{ml::ModelSource::standalone(), nullptr};
}

// Without a back end the ml selection functions do their own probing; with one, its probe results
// are passed in. Both ways treat quantized models separately from the others, as they have their
// own selection function.
ml::DeviceChoice LlmLoadEnv::device_for(ModelFamily family, bool force_cpu) const {
    const bool quantized = family == ModelFamily::Qwen2Quantized;
    if (gpu == nullptr)
        return quantized ? ml::select_device_for_quantized(force_cpu)
                         : ml::select_device(force_cpu);
    // The default choice serves as the CPU here, and it is returned before a probe of the back end
    // runs.
    if (force_cpu) return ml::DeviceChoice{};
    const ml::ProbeResult metal = ml::run_metal_probe(*gpu);
    if (!quantized) return ml::select_device_with(false, metal, *gpu);
    // The quantized probe takes the result of the CUDA probe as input, so the CUDA probe has to
    // run first.
    const ml::ProbeResult kernels = ml::run_quantized_probe(*gpu, ml::run_cuda_probe(*gpu));
    return ml::select_device_for_quantized_with(false, metal, kernels, *gpu);
}

Result<uint32_t> find_eos_token(const ml::Tokenizer& tokenizer) {
    // The order decides when a tokenizer holds several of these: one with both <|im_end|> and
    // <|endoftext|> ends at <|im_end|>, which closes a chat turn. The test is for presence, so an
    // id of 0 counts as found.
    for (const char* name : {"<|im_end|>", "<|endoftext|>", "</s>"})
        if (auto id = tokenizer.token_to_id(name)) return *id;
    return make_error("no EOS token in tokenizer (looked for <|im_end|>)");
}

// Takes ownership of the parts. The pointers must not be null, because the accessors and the
// generation calls dereference them unchecked.
LlmEngine::LlmEngine(std::unique_ptr<Backbone> backbone,
                     std::unique_ptr<const ml::Tokenizer> tokenizer, uint32_t eos_token_id,
                     std::shared_ptr<const LlmModelSpec> entry, ml::ComputeDevice device)
    : backbone_(std::move(backbone)),
      tokenizer_(std::move(tokenizer)),
      eos_token_id_(eos_token_id),
      entry_(std::move(entry)),
      device_(device),
      last_used_(std::chrono::steady_clock::now()) {}

Result<LlmEngine> LlmEngine::load_with(const LlmModelSpec& entry,
                                       const std::optional<fs::path>& cache_dir, bool force_cpu,
                                       const LlmLoadEnv& env) {
    ml::ComputeDevice tried_on = ml::ComputeDevice::Cpu;
    // The device that was tried is dropped here: the error goes back as it is, with no second
    // attempt.
    return attempt(entry, cache_dir, force_cpu, env, tried_on);
}

Result<LlmEngine> LlmEngine::load(const LlmModelSpec& entry,
                                  const std::optional<fs::path>& cache_dir, bool force_cpu,
                                  const LlmLoadEnv& env) {
    ml::ComputeDevice tried_on = ml::ComputeDevice::Cpu;
    auto first = attempt(entry, cache_dir, force_cpu, env, tried_on);
    // A failure on the CPU would fail the same way again (downloads included).
    if (first.ok() || force_cpu || tried_on == ml::ComputeDevice::Cpu) return first;
    const std::string cause = first.error().message();
    VLOG_ERROR(kLlmEngineLogTarget,
               "[Vantorel] {} failed to load on the accelerator, retrying on CPU. Cause: {}",
               entry.id, cause);
    // Passing true in place of force_cpu settles the device choice. The whole attempt runs again,
    // including its requests to the hub client.
    auto retry = attempt(entry, cache_dir, true, env, tried_on);
    // Both messages are kept, the accelerator's first: causes A and B give "A (CPU retry also
    // failed: B)".
    if (!retry.ok())
        return make_error("{} (CPU retry also failed: {})", cause, retry.error().message());
    VLOG_WARN(kLlmEngineLogTarget, "[Vantorel] {} is running on the CPU (slower).", entry.id);
    return retry;
}

Result<LlmEngine> LlmEngine::from_files(const fs::path& model,
                                        const std::optional<fs::path>& tokenizer,
                                        const std::shared_ptr<ml::LoadLane>& lane) {
    ml::LoadPermit permit = lane->acquire(ml::kLoadLabelLanguageModel);
    // Local files have no registry row, so one is filled in here: the full path is the id and its
    // last part the display name. The engine later owns this row.
    LlmModelSpec entry;
    entry.id = model.string();
    entry.display_name = model.filename().string();
    std::unique_ptr<Backbone> backbone;
    std::optional<fs::path> tokenizer_json = tokenizer;
    std::unique_ptr<const ml::Tokenizer> tok;
    std::error_code ec;
    // Called with an error code, these queries do not throw, and a failed one counts as "no". A
    // path that does not exist therefore goes on to the GGUF branch, where opening it gives the
    // error.
    if (fs::is_directory(model, ec)) {
        entry.family = ModelFamily::Qwen2;
        // A tokenizer named by the caller takes precedence over the folder's own file.
        if (!tokenizer_json) tokenizer_json = model / "tokenizer.json";
        std::vector<fs::path> weights;
        if (fs::exists(model / "model.safetensors", ec)) {
            weights.push_back(model / "model.safetensors");
        } else if (fs::exists(model / "model.safetensors.index.json", ec)) {
            VANTOREL_ASSIGN_OR_RETURN(std::vector<std::string> shards,
                                      shard_names(model / "model.safetensors.index.json"));
            for (const std::string& shard : shards) {
                // Shard names come from the index text and are joined to the folder with no hub
                // client in between. Joining an absolute path would replace the folder altogether,
                // so each name is validated first.
                VANTOREL_TRY(ml::validate_repo_file(shard));
                weights.push_back(model / shard);
            }
        }
        // weights is empty when the folder has neither weight file or when the index names no
        // shards. Shards themselves are not looked for here; a missing one fails when
        // checkpoint_backbone opens it.
        if (weights.empty() || !fs::exists(model / "config.json", ec) ||
            !fs::exists(*tokenizer_json, ec))
            return make_error(
                "model folder {} must contain config.json, model.safetensors (or its index and "
                "shards) and tokenizer.json",
                model.string());
        VANTOREL_ASSIGN_OR_RETURN(
            backbone, checkpoint_backbone(model / "config.json", weights, ml::ComputeDevice::Cpu));
    } else {
        entry.family = ModelFamily::Qwen2Quantized;
        // Keeps the opened file at hand for tokenizer_from_gguf, which reads its metadata after
        // the backbone has been built.
        std::shared_ptr<const ml::GgufFile> file;
        VANTOREL_ASSIGN_OR_RETURN(backbone,
                                  quantized_backbone(model, ml::ComputeDevice::Cpu, &file));
        if (!tokenizer_json) {
            auto t = tokenizer_from_gguf(*file);
            if (!t.ok()) return t.error().context("tokenizer");
            tok = std::make_unique<const ml::Tokenizer>(std::move(*t));
        }
    }
    // tok is already set only when the GGUF metadata supplied it. Otherwise tokenizer_json holds a
    // path, either the caller's or the folder's default, so it can be dereferenced.
    if (!tok) {
        VANTOREL_ASSIGN_OR_RETURN(tok, read_tokenizer(*tokenizer_json));
    }
    VANTOREL_ASSIGN_OR_RETURN(uint32_t eos, find_eos_token(*tok));
    VLOG_INFO(kLlmEngineLogTarget, "LLM loaded: {} on {} (family={})", entry.display_name,
              ml::device_debug_name(ml::ComputeDevice::Cpu), family_debug_text(entry.family));
    return LlmEngine(std::move(backbone), std::move(tok), eos,
                     std::make_shared<const LlmModelSpec>(std::move(entry)),
                     ml::ComputeDevice::Cpu);
}

Result<Generation> LlmEngine::generate_ids(std::span<const uint32_t> prompt_ids,
                                           const GenerationParams& params) {
    // Both generate forms have set this already; setting it again covers callers that come in with
    // ids directly.
    last_used_ = std::chrono::steady_clock::now();
    return run_generation(*backbone_, *tokenizer_, eos_token_id_, prompt_ids, params);
}

Result<Generation> LlmEngine::generate(std::string_view prompt, const GenerationParams& params) {
    // Set before encoding, so even a prompt that fails to encode counts as a use of the engine.
    last_used_ = std::chrono::steady_clock::now();
    auto encoded = tokenizer_->encode(prompt, true);
    if (!encoded.ok()) return encoded.error().context("tokenizer encode");
    return generate_ids(encoded->ids, params);
}

Result<Generation> LlmEngine::generate(const ChatPrompt& prompt, const GenerationParams& params) {
    last_used_ = std::chrono::steady_clock::now();
    // The prompt stays structured until it is encoded, so a marker spelled out inside a message is
    // not taken for a control token, as it would be in the text form.
    auto ids = encode_chat(*tokenizer_, prompt);
    if (!ids.ok()) return ids.error().context("tokenizer encode");
    return generate_ids(*ids, params);
}

namespace {

// The stop strings are copied because the parameters own a vector while the caller passes a view.
// The fields are filled by position, so this order must follow GenerationParams.
GenerationParams params_of(size_t max_tokens, double temperature,
                           std::span<const std::string> stop_strings,
                           std::optional<LlmCancel> cancel, TokenHook hook) {
    return GenerationParams{max_tokens, temperature,
                            std::vector<std::string>(stop_strings.begin(), stop_strings.end()),
                            std::move(cancel), std::move(hook)};
}

// Takes the result by value so that the text can be moved out of it. The run's counts, times and
// stop reason are dropped; callers that need them use generate.
Result<std::string> text_of(Result<Generation> g) {
    if (!g.ok()) return std::move(g).error();
    return std::move(g->text);
}

}  // namespace

Result<std::string> LlmEngine::generate_with_stops(std::string_view prompt, size_t max_tokens,
                                                   double temperature,
                                                   std::span<const std::string> stop_strings,
                                                   std::optional<LlmCancel> cancel,
                                                   TokenHook hook) {
    // The parameters are a temporary that lives until generate returns, and the run is over by
    // then.
    return text_of(generate(prompt, params_of(max_tokens, temperature, stop_strings,
                                              std::move(cancel), std::move(hook))));
}

Result<std::string> LlmEngine::generate_with_stops(const ChatPrompt& prompt, size_t max_tokens,
                                                   double temperature,
                                                   std::span<const std::string> stop_strings,
                                                   std::optional<LlmCancel> cancel,
                                                   TokenHook hook) {
    return text_of(generate(prompt, params_of(max_tokens, temperature, stop_strings,
                                              std::move(cancel), std::move(hook))));
}

}  // namespace vantorel::llm
