// The generation loop: a prompt's ids prefilled in slices of 128 against the backbone's
// cleared cache, then one sampled token per step until the end-of-sequence token, a cancel
// request, the token limit or a stop string. After each token the generated ids are decoded
// again; the answer grows only by whole characters (an unfinished one at the end waits for the
// bytes of the next token), and each growth goes to the hook as one piece, so the pieces join
// to the answer. Runs on the thread that holds the engine; the hook runs there too and may
// block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "llm/backbone.h"
#include "llm/llm_cancel.h"
#include "ml/tokenizer/tokenizer.h"

namespace vantorel::llm {

inline constexpr size_t kPrefillSlice = 128;

// Called with each new piece of the answer.
using TokenHook = std::function<void(std::string_view piece)>;

struct GenerationParams {
    size_t max_tokens = 0;  // the most tokens appended; 0: none
    double temperature = 0.0;
    std::vector<std::string> stop_strings;  // the first one (in list order) found cuts the answer
    std::optional<LlmCancel> cancel;
    TokenHook hook;
};

enum class StopReason { Eos, MaxTokens, StopString, Cancelled };
// "eos", "max_tokens", "stop_string", "cancelled".
std::string_view stop_reason_text(StopReason reason);

struct Generation {
    std::string text;
    StopReason stop = StopReason::Eos;
    size_t prompt_tokens = 0;
    std::vector<uint32_t> tokens;  // the appended ids (the end-of-sequence token never is)
    size_t generated_tokens = 0;   // tokens.size()
    size_t decode_steps = 0;       // one-token forward passes after the prefill
    std::chrono::steady_clock::duration prefill_time{};
    std::chrono::steady_clock::duration decode_time{};
};

// Runs one generation. A cancel request before or during the prefill gives the empty text and
// during decoding the text so far, both as successes; an empty prompt or a limit of 0 gives the
// empty text without running the model. A prompt that passes the context length fails before
// any of it runs, with the error its failing slice would give. Errors of a forward pass or of
// sampling end the generation; the partial answer is dropped.
Result<Generation> run_generation(Backbone& backbone, const ml::Tokenizer& tokenizer,
                                  uint32_t eos_token_id, std::span<const uint32_t> prompt_ids,
                                  const GenerationParams& params);

}  // namespace vantorel::llm
