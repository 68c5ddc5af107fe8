#include "llm/generation.h"

#include "llm/sampler.h"

namespace vantorel::llm {

namespace {

using GenerationClock = std::chrono::steady_clock;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The answer as it grows: the text decoded so far, what the hook has been given, the stop rule.
class AnswerStream {
  public:
    explicit AnswerStream(const GenerationParams& params) : params_(params) {}

    // Takes the decoding of every generated id. A last U+FFFD may be a character whose bytes
    // are still to come: it is held back until more text follows it or the generation ends.
    // True when a stop string ended the answer.
    bool update(std::string decoded) {
        decoded_ = std::move(decoded);
        size_t visible = decoded_.size();
        if (decoded_.ends_with(kReplacement)) visible -= kReplacement.size();
        return grow(visible);
    }
    // The generation ended: a held-back U+FFFD is part of the answer after all.
    void finish() { grow(decoded_.size()); }

    std::string take() { return std::move(answer_); }

  private:
    bool grow(size_t visible) {
        if (visible <= answer_.size()) return false;
        size_t from = answer_.size();
        while (from < visible && is_continuation(decoded_[from])) ++from;
        if (params_.hook && from < visible)
            params_.hook(std::string_view(decoded_).substr(from, visible - from));
        answer_.assign(decoded_, 0, visible);
        for (const std::string& stop : params_.stop_strings) {
            const size_t at = answer_.find(stop);
            if (at != std::string::npos) {
                answer_.resize(at);
                return true;
            }
        }
        return false;
    }

    const GenerationParams& params_;
    std::string decoded_;
    std::string answer_;
};

}  // namespace

std::string_view stop_reason_text(StopReason reason) {
    switch (reason) {
        case StopReason::Eos:
            return "eos";
        case StopReason::MaxTokens:
            return "max_tokens";
        case StopReason::StopString:
            return "stop_string";
        case StopReason::Cancelled:
            return "cancelled";
    }
    return "eos";
}

Result<Generation> run_generation(Backbone& backbone, const ml::Tokenizer& tokenizer,
                                  uint32_t eos_token_id, std::span<const uint32_t> prompt_ids,
                                  const GenerationParams& params) {
    const auto cancelled = [&] { return params.cancel && params.cancel->is_cancelled(); };
    Generation g;
    const size_t n = prompt_ids.size();
    g.prompt_tokens = n;
    Sampler sampler(params.temperature);
    backbone.clear_kv_cache();
    if (cancelled()) {
        g.stop = StopReason::Cancelled;
        return g;
    }
    // Nothing to continue, or nothing to append: the model need not run.
    if (n == 0) return g;
    if (params.max_tokens == 0) {
        g.stop = StopReason::MaxTokens;
        return g;
    }
    for (size_t at = 0; at < n; at += kPrefillSlice)
        VANTOREL_TRY(backbone.check_context(static_cast<int64_t>(at),
                                            static_cast<int64_t>(std::min(kPrefillSlice, n - at))));

    std::vector<uint32_t> history(prompt_ids.begin(), prompt_ids.end());
    history.reserve(n + params.max_tokens);
    std::vector<float> logits(static_cast<size_t>(backbone.vocab_size()));
    const GenerationClock::time_point prefill_start = GenerationClock::now();
    for (size_t at = 0; at < n; at += kPrefillSlice) {
        if (cancelled()) {
            g.stop = StopReason::Cancelled;
            return g;
        }
        VANTOREL_TRY(
            backbone.forward_logits(prompt_ids.subspan(at, std::min(kPrefillSlice, n - at)),
                                    static_cast<int64_t>(at), logits));
    }
    VANTOREL_ASSIGN_OR_RETURN(uint32_t token, sampler.sample(logits, history));
    const GenerationClock::time_point decode_start = GenerationClock::now();
    g.prefill_time = decode_start - prefill_start;

    AnswerStream answer(params);
    for (size_t count = 1;; ++count) {
        if (cancelled()) {
            g.stop = StopReason::Cancelled;
            break;
        }
        if (token == eos_token_id) {
            g.stop = StopReason::Eos;
            break;
        }
        history.push_back(token);
        ++g.generated_tokens;
        if (answer.update(tokenizer.decode(std::span<const uint32_t>(history).subspan(n), true))) {
            g.stop = StopReason::StopString;
            break;
        }
        // The forward pass after the last allowed token would only be thrown away.
        if (count >= params.max_tokens) {
            g.stop = StopReason::MaxTokens;
            break;
        }
        VANTOREL_TRY(backbone.forward_logits(std::span<const uint32_t>(&token, 1),
                                             static_cast<int64_t>(history.size() - 1), logits));
        ++g.decode_steps;
        VANTOREL_ASSIGN_OR_RETURN(token, sampler.sample(logits, history));
    }
    if (g.stop != StopReason::StopString) answer.finish();
    g.decode_time = GenerationClock::now() - decode_start;
    g.text = answer.take();
    g.tokens.assign(history.begin() + static_cast<std::ptrdiff_t>(n), history.end());
    return g;
}

}  // namespace vantorel::llm
