// A language-model engine for tests: a scripted backbone whose logits are spread over the
// vocabulary the same way for every engine (the end-of-sequence id kept low), with the small
// BPE tokeniser of the tokeniser tests. A sampled run depends only on its prompt and values.
// Owned by one test.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "fakes/scripted_backbone.h"
#include "llm/llm_engine.h"

namespace vantorel::testing {

inline constexpr int64_t kScriptedLlmVocab = 285;
inline const std::string kScriptedLlmTokenizer =
    std::string(VANTOREL_SOURCE_DIR) + "/tests/ml/tokenizer/data/qwen2_bpe.json";

inline void spread_logits(size_t call, std::span<float> logits) {
    for (size_t i = 0; i < logits.size(); ++i)
        logits[i] = static_cast<float>((i * 37 + call * 11) % 23) / 4.0f;
    logits[logits.size() - 1] = -10.0f;  // the end-of-sequence id of the tokeniser
}

inline llm::LlmEngine scripted_llm_engine(const llm::LlmModelSpec& entry) {
    auto backbone = std::make_unique<ScriptedBackbone>(kScriptedLlmVocab, std::vector<uint32_t>{});
    backbone->logits_fn = spread_logits;
    auto tok = ml::Tokenizer::from_file(kScriptedLlmTokenizer);
    EXPECT_TRUE(tok.ok());
    auto tokenizer = std::make_unique<const ml::Tokenizer>(std::move(*tok));
    const uint32_t eos = llm::find_eos_token(*tokenizer).value();
    return llm::LlmEngine(std::move(backbone), std::move(tokenizer), eos,
                          std::make_shared<const llm::LlmModelSpec>(entry), ml::ComputeDevice::Cpu);
}

}  // namespace vantorel::testing
