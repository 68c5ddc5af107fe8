// The Qwen2 decoder's sizes and the one table of the tensors it reads: for each weight its
// use, the block it belongs to, its expected shape and whether a file may lack it, in load
// order. Model files of every family are read through this table, each with its own names
// (GGUF names here). Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "ml/tensor/gguf.h"
#include "ml/tensor/weight_check.h"

namespace vantorel::llm {

struct Qwen2Config {
    int64_t heads = 0;           // query heads
    int64_t kv_heads = 0;        // key/value heads
    int64_t hidden = 0;          // embedding length
    int64_t context_length = 0;  // rows of the rotary tables: the longest sequence
    int64_t blocks = 0;          // decoder layers
    int64_t ffn = 0;             // feed-forward width
    int64_t vocab = 0;           // rows of the embedding table
    double rms_eps = 1e-6;
    float rope_base = 10000.0f;

    int64_t head_dim() const { return heads > 0 ? hidden / heads : 0; }
};

// Refuses sizes that cannot form the model, before anything is allocated: zero heads, query
// heads that are not a multiple of the key/value heads, a hidden size the heads do not
// divide, an odd head dimension, and any size far above the published models.
Status check_qwen2_config(const Qwen2Config& config);

// The sizes read from a GGUF file's metadata in the fixed order; the first missing key stops
// with "cannot find KEY in metadata", a value of another type with the reader's conversion
// error. Only qwen2.rope.freq_base falls back (10000 when missing or not a 32-bit float).
// The feed-forward width and the vocabulary are not in the metadata (they are left 0 and
// come from the tensors' shapes); nor is the result checked here.
Result<Qwen2Config> qwen2_config_from_gguf(const ml::GgufFile& file);

enum class Qwen2Weight {
    TokenEmbedding,
    OutputNorm,
    Output,
    AttnQ,
    AttnK,
    AttnV,
    AttnQBias,
    AttnKBias,
    AttnVBias,
    AttnOutput,
    FfnGate,
    FfnDown,
    FfnUp,
    AttnNorm,
    FfnNorm,
};

struct Qwen2TensorEntry {
    Qwen2Weight weight;
    int64_t block = -1;  // -1 for the tensors outside the blocks
    ml::Shape shape;     // row-major
    ml::TensorUse use;
    bool optional = false;  // only the output matrix, which falls back to the embedding table
};

// Every tensor the decoder reads, in load order: the embedding table, the final norm, the
// output matrix, then each block's twelve tensors.
std::vector<Qwen2TensorEntry> qwen2_tensor_table(const Qwen2Config& config);

// The GGUF name of an entry: "token_embd.weight", "blk.3.attn_q.bias", ...
std::string qwen2_gguf_name(const Qwen2TensorEntry& entry);

}  // namespace vantorel::llm
