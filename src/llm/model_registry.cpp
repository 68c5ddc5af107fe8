/*
 * Holds the fixed table of language models and looks rows up by id. The table is a function-local
 * static, built on first use, and lookups return pointers into it, so its rows must not be moved
 * or changed afterwards.
 */
#include "llm/model_registry.h"

namespace vantorel::llm {

#ifndef VANTOREL_LLM_7B_REPO
// Applies only when the build does not define the macro.
#define VANTOREL_LLM_7B_REPO ""
#endif

std::string_view family_debug_text(ModelFamily family) {
    switch (family) {
        case ModelFamily::Qwen2:
            return "Qwen2";
        case ModelFamily::Qwen2Quantized:
            return "Qwen2Quantized";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn about an unhandled family.
    return "Qwen2Quantized";
}

const std::vector<LlmModelSpec>& llm_registry() {
    static const std::vector<LlmModelSpec> rows = {
        {"qwen2.5-0.5b", "Qwen2.5 0.5B Instruct", std::nullopt, std::nullopt,
         "Qwen/Qwen2.5-0.5B-Instruct", 990, 1500, ModelFamily::Qwen2},
        {"qwen2.5-3b-q4", "Qwen2.5 3B Instruct (Q4)", "Qwen/Qwen2.5-3B-Instruct",
         "qwen2.5-3b-instruct-q4_k_m.gguf", "Qwen/Qwen2.5-3B-Instruct-GGUF", 2100, 3000,
         ModelFamily::Qwen2Quantized},
        {"qwen2.5-7b-q4", "Qwen2.5 7B Instruct (Q4)", "Qwen/Qwen2.5-7B-Instruct",
         "Qwen2.5-7B-Instruct-Q4_K_M.gguf", VANTOREL_LLM_7B_REPO, 4700, 6000,
         ModelFamily::Qwen2Quantized},
    };
    return rows;
}

const LlmModelSpec* find_llm_model(std::string_view id) {
    for (const LlmModelSpec& row : llm_registry())
        if (row.id == id) return &row;
    return nullptr;
}

}  // namespace vantorel::llm
