// The Qwen2 decoder on the tensor layer with its weights kept in the blocks the model file
// stores (the K-quant mix of the catalogue's GGUF files): pre-normalised layers with RMS
// norm, grouped-query attention with biased query/key/value projections, rotary positions in
// the rotate-half form, a SiLU-gated feed-forward block, a final norm and the output
// projection of the last position. The matrices, the embedding table included (each
// looked-up row is widened), are copied at load into huge-page memory in the blocks the file
// stores, Q5_0 and Q4_K ones rearranged into their kernels' layouts (kernel_layout: the same
// bytes, the same products); norms and biases are widened to F32. A model from a GGUF file
// keeps nothing of it.
//
// A prompt runs in slices against each layer's key/value cache: a slice of L tokens at
// position P (0, or the number of positions cached) sees every cached key and its own keys up
// to itself. A decoding step reuses the model's buffers and its caches' storage and allocates
// nothing. ModelWeights is used by one thread at a time (its engine's lock): forward and
// clear_kv_cache change the caches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "llm/qwen2_config.h"
#include "ml/compute_device.h"
#include "ml/tensor/gguf.h"
#include "ml/tensor/kv_cache.h"
#include "ml/tensor/ops.h"
#include "ml/tensor/tensor.h"

namespace vantorel::llm {

// The rotary tables for head_dim, the frequency base and every position of the context:
// θ_k = 1 / base^(2k / head_dim) in 32-bit floats, cos and sin of position · θ_k.
ml::RopeTables precomput_freqs_cis(int64_t head_dim, float freq_base, int64_t context_length);

// The step buffers of one forward pass, rows × width each, kept from call to call.
struct Qwen2Buffers {
    std::vector<float> x, h, q, k, v, attn, gate, up;
    void size_for(const Qwen2Config& config, int64_t rows);
};

// The feed-forward block: down(silu(gate(x)) ⊙ up(x)).
class Mlp {
  public:
    ml::Tensor gate, down, up;  // [ffn, hidden], [hidden, ffn], [ffn, hidden]

    // x: `rows` normalised rows of `hidden` values; the block's output is added to the rows
    // of `residual`.
    void forward(const float* x, int64_t rows, Qwen2Buffers& buffers, float* residual) const;
};

class LayerWeights {
  public:
    ml::Tensor query, key, value, output;
    std::vector<float> query_bias, key_bias, value_bias, attn_norm, ffn_norm;
    Mlp mlp;
    int64_t heads = 0, kv_heads = 0, head_dim = 0;
    float rms_eps = 1e-6f;
    std::shared_ptr<const ml::RopeTables> rope;  // shared by every layer
    ml::KvCache cache;                           // keys and values of the positions run so far

    // Rotates `rows` rows of `n_heads` heads side by side, the first at position `pos`; an
    // error when the rows reach past the context length.
    Status apply_rotary_emb(float* x, int64_t rows, int64_t n_heads, int64_t pos) const;
    // Runs the layer over the rows of buffers.x, in place: attention of the rows (at
    // positions cache.size() onwards, appended to the cache) and the feed-forward block,
    // each with its residual connection.
    Status forward(int64_t rows, Qwen2Buffers& buffers);
};

class ModelWeights {
  public:
    // Reads the sizes and every tensor of a parsed GGUF file, checking each against its
    // expected shape and a usable type; the file may go once the model is made. `output.weight`
    // is optional: without it the output matrix is the embedding table.
    // The quantised decoder runs on the CPU; another device is refused.
    static Result<ModelWeights> from_gguf(std::shared_ptr<const ml::GgufFile> file,
                                          ml::ComputeDevice device = ml::ComputeDevice::Cpu);

    // Where the tensors of the table come from: the name of an entry (for errors), its view
    // or none when the file lacks it; `owner` keeps the viewed memory alive.
    struct TensorSource {
        std::function<std::string(const Qwen2TensorEntry&)> name;
        std::function<Result<std::optional<ml::Tensor>>(const std::string& name)> find;
        std::shared_ptr<const void> owner;
    };
    // Builds the model from sizes and a source of tensors (every file family goes through
    // this); the sizes are checked first, then every entry of qwen2_tensor_table.
    static Result<ModelWeights> from_tensors(const Qwen2Config& config, const TensorSource& source);

    const Qwen2Config& config() const { return config_; }
    const std::vector<LayerWeights>& layers() const { return layers_; }
    // The matrix that projects the last position to the vocabulary (the embedding table
    // when the file has no output.weight).
    const ml::Tensor& output_matrix() const { return output_; }
    // Positions held by the key/value caches.
    int64_t cached_positions() const;

    // Runs `ids` (one sequence) whose first token is at position `pos`, which is 0 (a new
    // sequence: the caches are replaced) or the number of positions cached (the sequence goes
    // on), and returns the logits of the last position, [1, vocab]. Errors leave the caches as
    // they were: no ids, an id outside the vocabulary, another position, or positions past
    // the context length.
    Result<ml::Tensor> forward(std::span<const uint32_t> ids, int64_t pos);
    // The same into `logits` (vocab values): nothing is allocated once the buffers and caches
    // have grown.
    Status forward_into(std::span<const uint32_t> ids, int64_t pos, std::span<float> logits);
    // Empties every layer's cache (the storage is kept for the next sequence).
    void clear_kv_cache();
    // The error forward gives when `len` ids at `pos` pass the context length, or success.
    Status check_context(int64_t pos, int64_t len) const;

  private:
    ModelWeights() = default;
    // Where the weights of a table entry go: a view, or a vector widened to F32. The layers
    // exist before the table is read.
    std::variant<ml::Tensor*, std::vector<float>*> slot(const Qwen2TensorEntry& entry);

    Qwen2Config config_;
    std::shared_ptr<const void> owner_;  // what the source's views point into, if any
    ml::Tensor token_embedding_;         // [vocab, hidden]
    std::vector<float> output_norm_;
    ml::Tensor output_;  // [vocab, hidden]: output.weight, or the embedding table
    std::vector<LayerWeights> layers_;
    Qwen2Buffers buffers_;
};

}  // namespace vantorel::llm
