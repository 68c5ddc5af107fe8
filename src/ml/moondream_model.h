// The captioner's network: a SigLIP-style vision transformer over 14-pixel patches, the MLP
// that projects its output into the text decoder's width, and a Phi-style text decoder
// (parallel attention and MLP blocks, partial rotary positions) with a key-value cache, all
// read from one GGUF file under the published tensor names and run on the tensor layer.
// Weights stay in their stored formats (q4_0, f16, f32) as views of the mapped file.
//
// A MoondreamModel is immutable apart from its decoder cache: encode_image may run on any
// thread, but reset/decode change the cache and need exclusive use (the captioner's lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "ml/tensor/gguf.h"
#include "ml/tensor/kv_cache.h"
#include "ml/tensor/ops.h"
#include "ml/tensor/tensor.h"
#include "ml/tensor/weight_check.h"

namespace vantorel::ml {

// The architecture's sizes. `published()` is the released Moondream2 model; a GGUF file may
// carry "moondream.*" metadata (the tiny test models do; the released file has none), which
// then replaces the published values.
struct MoondreamConfig {
    int64_t image_size = 378;  // input pixels on each side
    int64_t patch_size = 14;
    int64_t vision_width = 1152;
    int64_t vision_blocks = 27;
    int64_t vision_heads = 16;
    int64_t vision_mlp = 4304;
    int64_t projection_hidden = 8192;
    int64_t text_width = 2048;
    int64_t text_blocks = 24;
    int64_t text_heads = 32;
    int64_t text_mlp = 8192;
    int64_t rotary_dim = 32;  // leading values of each head that rotate
    int64_t vocab = 51200;
    int64_t max_positions = 2048;
    uint32_t endoftext_token = 50256;  // start and stop token
    float layer_norm_eps = 1e-5f;
    float rope_base = 10000.0f;

    static MoondreamConfig published() { return {}; }
    int64_t patches() const { return (image_size / patch_size) * (image_size / patch_size); }
};

// The published configuration with the file's "moondream.*" metadata applied, checked for
// sizes that cannot form the model (zero, too large, widths that the heads do not divide).
Result<MoondreamConfig> moondream_config_from_gguf(const GgufFile& file);

// How one tensor of the file is used, which decides the dtypes it may have.
using MoondreamTensorUse = TensorUse;

struct MoondreamTensorEntry {
    std::string name;
    Shape shape;  // row-major, as the reader reports it
    MoondreamTensorUse use;
};

// Every tensor the model reads, with its expected shape: the one table of names.
std::vector<MoondreamTensorEntry> moondream_tensor_table(const MoondreamConfig& config);

class MoondreamModel {
  public:
    // Checks each table entry against the file (present, exact shape, usable dtype) and
    // keeps views of them; an error names the first tensor that does not fit.
    static Result<MoondreamModel> load(std::shared_ptr<const GgufFile> file,
                                       const MoondreamConfig& config);

    const MoondreamConfig& config() const { return config_; }

    // pixels [1, 3, S, S] (values in [-1, 1]) -> image embeddings [patches, text_width].
    Result<Tensor> encode_image(const Tensor& pixels) const;
    // Rows of the token embedding table, [ids, text_width].
    Result<Tensor> embed_tokens(std::span<const uint32_t> ids) const;

    // Empties the decoder cache and sizes it for `capacity` positions.
    Status reset(int64_t capacity);
    // Runs the decoder over x [L, text_width] placed after the cached positions, adds them to
    // the cache and returns the logits of the last one, [1, vocab].
    Result<Tensor> decode(const Tensor& x);
    int64_t cached_positions() const { return cache_len_; }

  private:
    // One text block's weights, resolved once at load (views of the file, vectors in F32).
    struct TextBlock {
        Tensor ln_w, ln_b, qkv_w, qkv_b, out_w, out_b, fc1_w, fc1_b, fc2_w, fc2_b;
    };

    MoondreamModel() = default;
    const Tensor& w(const std::string& name) const;
    Result<Tensor> linear(const Tensor& x, const std::string& prefix) const;
    Result<Tensor> norm(const Tensor& x, const std::string& prefix) const;
    Result<Tensor> vision_block(const Tensor& x, int64_t block) const;
    Status text_block(int64_t block, int64_t len);

    MoondreamConfig config_;
    std::shared_ptr<const GgufFile> file_;  // owns the mapping the views point into
    std::map<std::string, Tensor> tensors_;
    std::vector<TextBlock> text_blocks_;
    Tensor head_ln_w_, head_ln_b_, head_w_, head_b_;
    RopeTables rope_;
    // Decoder state, changed by reset/decode: one key/value cache per text block, the number
    // of positions they hold, and the step buffers reused from one call to the next.
    std::vector<KvCache> caches_;
    int64_t cache_capacity_ = 0;
    int64_t cache_len_ = 0;
    std::vector<float> x_, h_, qkv_, mlp_, attn_;
};

}  // namespace vantorel::ml
