// Scaled dot-product attention over batches and heads, with key padding and causal masks
// and grouped key/value heads. Built on sgemm per (batch, head); inputs are read only.
// Safe from any thread.
#pragma once

#include <span>

#include "core/result.h"
#include "ml/tensor/tensor.h"

namespace vantorel::ml {

struct AttentionMask {
    // B × Lk values, 0 for keys to ignore (padding); empty for none.
    std::span<const float> key_padding;
    // When set, query i (0-based within this call) sees keys j <= i + causal_offset, where
    // causal_offset is the number of keys before the first query (cached positions).
    bool causal = false;
    int64_t causal_offset = 0;
};

// q [B, H, Lq, D], k [B, Hkv, Lk, D], v [B, Hkv, Lk, Dv], H a multiple of Hkv (query head h
// uses key/value head h / (H / Hkv)); softmax(q·kᵀ · scale + mask) · v is [B, H, Lq, Dv].
// A query that may see no key gets zeros.
Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v,
                         const AttentionMask& mask, float scale);

}  // namespace vantorel::ml
