// The language models the system knows: how a model is loaded (its family) and the fixed
// registry rows, in the order the settings list them. The rows are built once, never change
// and live for the whole process (callers keep their addresses); read them from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::llm {

enum class ModelFamily {
    Qwen2,           // the full-precision decoder from config.json and safetensors files
    Qwen2Quantized,  // the quantised decoder from one GGUF file
};

// "Qwen2" or "Qwen2Quantized": the form the load log line writes.
std::string_view family_debug_text(ModelFamily family);

struct LlmModelSpec {
    std::string id;            // the id commands and the auto-load use
    std::string display_name;  // shown to the user, written in the load line
    // The hub repository of tokenizer.json; none: `repo`.
    std::optional<std::string> tokenizer_repo;
    // The weights file of a quantised row.
    std::optional<std::string> gguf_filename;
    // The hub repository of the weights (and of config.json for Qwen2). Empty when the build
    // configured none for the row: such a row cannot be loaded.
    std::string repo;
    uint32_t size_mb = 0;  // download size
    uint32_t ram_mb = 0;   // memory the loaded model needs
    ModelFamily family = ModelFamily::Qwen2Quantized;
};

// The registry rows: "qwen2.5-0.5b", "qwen2.5-3b-q4", "qwen2.5-7b-q4". The 7B row's
// repository is the build setting VANTOREL_LLM_7B_REPO (a public GGUF conversion holding its
// file), empty by default.
const std::vector<LlmModelSpec>& llm_registry();

// The row whose id equals `id` exactly; null when there is none.
const LlmModelSpec* find_llm_model(std::string_view id);

}  // namespace vantorel::llm
