// One loaded language model: its backbone (the decoder with its key/value cache), tokeniser,
// end-of-sequence token, device and registry row. `load` turns a registry row into an engine
// through the model hub and the model cache, under its source's model-load lane; `from_files`
// loads local files for tools and tests. An engine is owned by one holder (a handle's engine
// slot) and used by one thread at a time: generation changes the backbone's cache.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "llm/backbone.h"
#include "llm/generation.h"
#include "llm/llm_cancel.h"
#include "llm/model_registry.h"
#include "llm/templates.h"
#include "ml/compute_device.h"
#include "ml/gpu_backend.h"
#include "ml/model_source.h"
#include "ml/tokenizer/tokenizer.h"

namespace vantorel::llm {

// Where a load gets its files and how it picks the device.
struct LlmLoadEnv {
    ml::ModelSource source;
    // A back end whose probes decide the device (tests); null: the process's probes.
    const ml::GpuBackend* gpu = nullptr;

    // A hub cell and a lane of its own, and the process's probes.
    static LlmLoadEnv standalone();
    // The device a model of `family` runs on.
    ml::DeviceChoice device_for(ModelFamily family, bool force_cpu) const;
};

// The id that ends a generation: "<|im_end|>", else "<|endoftext|>", else "</s>".
Result<uint32_t> find_eos_token(const ml::Tokenizer& tokenizer);

class LlmEngine {
  public:
    // Loads a registry row; when the attempt failed on a GPU (and the CPU was not forced),
    // logs the cause and tries once more on the CPU.
    static Result<LlmEngine> load(const LlmModelSpec& entry,
                                  const std::optional<std::filesystem::path>& cache_dir,
                                  bool force_cpu, const LlmLoadEnv& env = LlmLoadEnv::standalone());
    // One attempt.
    static Result<LlmEngine> load_with(const LlmModelSpec& entry,
                                       const std::optional<std::filesystem::path>& cache_dir,
                                       bool force_cpu,
                                       const LlmLoadEnv& env = LlmLoadEnv::standalone());
    // Local files on the CPU: a GGUF file, with the tokeniser of `tokenizer` or else the one
    // in its metadata; or a folder holding config.json, model.safetensors (or its index and
    // shards) and tokenizer.json. Under `lane` (by default one of this load's own).
    static Result<LlmEngine> from_files(
        const std::filesystem::path& model,
        const std::optional<std::filesystem::path>& tokenizer = std::nullopt,
        const std::shared_ptr<ml::LoadLane>& lane = std::make_shared<ml::LoadLane>());

    // An engine from its parts; `entry` may describe no registry row (local files, tests).
    LlmEngine(std::unique_ptr<Backbone> backbone, std::unique_ptr<const ml::Tokenizer> tokenizer,
              uint32_t eos_token_id, std::shared_ptr<const LlmModelSpec> entry,
              ml::ComputeDevice device);

    LlmEngine(LlmEngine&&) noexcept = default;
    LlmEngine& operator=(LlmEngine&&) noexcept = default;

    // Generates the answer to a prompt text (its special-token texts are control tokens
    // wherever they stand) or to a chat prompt (only the template's markers are). Errors:
    // "tokenizer encode: ..." and those of the run.
    Result<std::string> generate_with_stops(std::string_view prompt, size_t max_tokens,
                                            double temperature,
                                            std::span<const std::string> stop_strings,
                                            std::optional<LlmCancel> cancel = std::nullopt,
                                            TokenHook hook = {});
    Result<std::string> generate_with_stops(const ChatPrompt& prompt, size_t max_tokens,
                                            double temperature,
                                            std::span<const std::string> stop_strings,
                                            std::optional<LlmCancel> cancel = std::nullopt,
                                            TokenHook hook = {});
    // The same with the run's counts, times and stop reason.
    Result<Generation> generate(std::string_view prompt, const GenerationParams& params);
    Result<Generation> generate(const ChatPrompt& prompt, const GenerationParams& params);
    Result<Generation> generate_ids(std::span<const uint32_t> prompt_ids,
                                    const GenerationParams& params);

    Backbone& backbone() { return *backbone_; }
    const ml::Tokenizer& tokenizer() const { return *tokenizer_; }
    uint32_t eos_token_id() const { return eos_token_id_; }
    const LlmModelSpec& entry() const { return *entry_; }
    ml::ComputeDevice device() const { return device_; }
    // Set when the engine was built and at the start of every generation.
    std::chrono::steady_clock::time_point last_used() const { return last_used_; }

  private:
    std::unique_ptr<Backbone> backbone_;
    std::unique_ptr<const ml::Tokenizer> tokenizer_;
    uint32_t eos_token_id_ = 0;
    std::shared_ptr<const LlmModelSpec> entry_;
    ml::ComputeDevice device_ = ml::ComputeDevice::Cpu;
    std::chrono::steady_clock::time_point last_used_;
};

}  // namespace vantorel::llm
