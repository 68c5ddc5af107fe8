// The decoder behind an engine, as the generation loop sees it: runs slices of token ids
// against its own key/value cache and gives the last position's logits. `Qwen2Backbone` serves
// both model families (the quantised GGUF weights and the safetensors checkpoints run on the
// same decoder); tests put scripted backbones into engines. A backbone belongs to one engine
// and is used by one thread at a time (the engine's holder).
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"
#include "llm/model_registry.h"
#include "llm/quantized_qwen2_patched.h"

namespace vantorel::llm {

class Backbone {
  public:
    virtual ~Backbone() = default;

    virtual ModelFamily family() const = 0;
    // Logits per position; the length `forward_logits` fills.
    virtual int64_t vocab_size() const = 0;
    // The error forward_logits gives when `len` ids at `pos` pass the context length, or
    // success; lets a caller refuse a prompt before running any of it.
    virtual Status check_context(int64_t pos, int64_t len) const = 0;
    // Runs `ids` whose first token is at `pos` (0 starts a new sequence, otherwise the number
    // of positions cached) and writes the last position's logits, vocab_size() values.
    virtual Status forward_logits(std::span<const uint32_t> ids, int64_t pos,
                                  std::span<float> logits) = 0;
    virtual void clear_kv_cache() = 0;
};

// The Qwen2 decoder of the tensor layer, for either family.
class Qwen2Backbone final : public Backbone {
  public:
    Qwen2Backbone(ModelWeights weights, ModelFamily family)
        : weights_(std::move(weights)), family_(family) {}

    ModelFamily family() const override { return family_; }
    int64_t vocab_size() const override { return weights_.config().vocab; }
    Status check_context(int64_t pos, int64_t len) const override {
        return weights_.check_context(pos, len);
    }
    Status forward_logits(std::span<const uint32_t> ids, int64_t pos,
                          std::span<float> logits) override {
        return weights_.forward_into(ids, pos, logits);
    }
    void clear_kv_cache() override { weights_.clear_kv_cache(); }

    ModelWeights& weights() { return weights_; }

  private:
    ModelWeights weights_;
    ModelFamily family_;
};

}  // namespace vantorel::llm
