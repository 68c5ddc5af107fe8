// A language-model backbone for tests: each forward pass gives logits whose highest value is
// the next id of a script (all others 0), or logits a test computes itself, and records where
// it was called. Lets tests drive engines and the generation loop without model weights.
// Owned by one test; single-threaded like a real backbone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "llm/backbone.h"

namespace vantorel::testing {

class ScriptedBackbone final : public llm::Backbone {
  public:
    struct Call {
        int64_t pos;
        std::vector<uint32_t> ids;
    };
    // Fills the logits of call number `call` itself (instead of the script).
    using LogitsFn = std::function<void(size_t call, std::span<float> logits)>;

    ScriptedBackbone(int64_t vocab, std::vector<uint32_t> script, int64_t context = 4096)
        : vocab_(vocab), context_(context), script_(std::move(script)) {}

    llm::ModelFamily family() const override { return llm::ModelFamily::Qwen2Quantized; }
    int64_t vocab_size() const override { return vocab_; }
    Status check_context(int64_t pos, int64_t len) const override {
        if (pos + len > context_)
            return make_error("positions {} to {} pass the context length of {}", pos,
                              pos + len - 1, context_);
        return ok_status();
    }
    Status forward_logits(std::span<const uint32_t> ids, int64_t pos,
                          std::span<float> logits) override {
        VANTOREL_TRY(check_context(pos, static_cast<int64_t>(ids.size())));
        const size_t call = calls_.size();
        calls_.push_back({pos, std::vector<uint32_t>(ids.begin(), ids.end())});
        if (on_call) on_call(call);
        if (logits_fn) {
            logits_fn(call, logits);
            return ok_status();
        }
        std::fill(logits.begin(), logits.end(), 0.0f);
        // Past the end of the script the last id repeats.
        const uint32_t next = script_.empty() ? 0 : script_[std::min(call, script_.size() - 1)];
        logits[next] = 10.0f;
        return ok_status();
    }
    void clear_kv_cache() override { ++clears_; }

    const std::vector<Call>& calls() const { return calls_; }
    int clears() const { return clears_; }

    // Runs at the start of each forward pass, with its number (to cancel mid-run, say).
    std::function<void(size_t call)> on_call;
    LogitsFn logits_fn;

  private:
    int64_t vocab_;
    int64_t context_;
    std::vector<uint32_t> script_;
    std::vector<Call> calls_;
    int clears_ = 0;
};

}  // namespace vantorel::testing
