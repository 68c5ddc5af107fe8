// Scaled dot-product attention over batches and heads, with key padding and causal masks
// and grouped key/value heads, and the attention of a decoder's new positions against its
// key/value cache. The (batch, head) pairs run in parallel on the compute pool, each as two
// single-threaded sgemm calls around a softmax with its scores in a per-thread buffer (in
// cache); inputs are read only. Safe from any thread.
#pragma once

#include <span>

#include "core/result.h"
#include "ml/tensor/kv_cache.h"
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

// Bidirectional self-attention read straight from the rows of a fused query/key/value
// projection: qkv is [B·L, 3·H·D], each row the query, key and value of one token side by
// side, each of those H heads of D values. Returns [B·L, H·D], the heads of each token side
// by side (the input of the output projection). key_padding as above, or empty.
Result<Tensor> packed_self_attention(const Tensor& qkv, int64_t batch, int64_t heads,
                                     std::span<const float> key_padding, float scale);

// The same on raw rows, for model passes that keep their activations in their own buffers:
// `batch` sequences of `len` tokens, qkv rows of 3·heads·head_dim values (row stride
// ld_qkv), out rows of heads·head_dim values (row stride ld_out). key_padding is batch · len
// flags or null; `causal` lets token i see only tokens up to i. Inside a parallel_for part
// it runs on the calling thread.
void packed_self_attention_rows(const float* qkv, int64_t ld_qkv, int64_t batch, int64_t len,
                                int64_t heads, int64_t head_dim, const float* key_padding,
                                bool causal, float scale, float* out, int64_t ld_out);

// Attention of `len` new positions against a decoder's cache, which already holds their keys
// and values as its last `len` positions, read in place. q holds `len` rows of heads ×
// head_dim floats, `q_stride` apart; query head h reads key/value head h / (heads /
// cache.heads()); the query of new position i sees the keys j <= i + cache.size() − len (the
// causal rule with the cached positions before it). out receives `len` rows of heads ×
// head_dim floats, `out_stride` apart. One query is a vectorised pass over the cache per head;
// several are two sgemm calls per head. Heads run in parallel, except one query against a
// short cache (on the calling thread: a hand-off would cost more); nothing is allocated once the
// per-thread score buffers have grown to the sequence.
Status cached_attention(const float* q, int64_t q_stride, int64_t len, int64_t heads,
                        const KvCache& cache, float scale, float* out, int64_t out_stride);

}  // namespace vantorel::ml
