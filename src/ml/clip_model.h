// The image-text model on the tensor layer: the text tower (causal transformer, feature read
// at the end-of-text token), the vision tower (32-pixel patches, class token) and their
// projections into one space, under the published tensor names, plus the image
// preprocessing that feeds the vision tower. `ClipModel` is immutable once loaded; its
// forward passes may run on several threads at once, each keeping its activations in
// per-thread scratch buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "ml/image_decoder.h"
#include "ml/tensor/blas.h"
#include "ml/tensor/ops.h"
#include "ml/tensor/safetensors.h"
#include "ml/tensor/tensor.h"

namespace vantorel::ml {

struct ClipTowerConfig {
    int64_t width = 0;
    int64_t ff_width = 0;
    int64_t layers = 0;
    int64_t heads = 0;
    float layer_norm_eps = 1e-5f;
};

struct ClipConfig {
    int64_t vocab_size = 0;
    int64_t text_positions = 0;
    ClipTowerConfig text;
    ClipTowerConfig vision;
    int64_t channels = 3;
    int64_t image_size = 0;
    int64_t patch_size = 0;
    int64_t projection_dim = 0;
    float logit_scale_init = 2.6592f;  // for similarity logits only; embeddings ignore it

    // The published ViT-B/32 configuration.
    static ClipConfig vit_b_32();
    int64_t patches_per_side() const { return image_size / patch_size; }
    int64_t vision_positions() const { return patches_per_side() * patches_per_side() + 1; }
};

// The published config.json layout ("text_config", "vision_config", "projection_dim"); keys
// that are absent take the ViT-B/32 values. Sizes must be positive, widths multiples of the
// head counts, the image size a multiple of the patch size, the activation "quick_gelu".
Result<ClipConfig> parse_clip_config(const Json& config);

// Every tensor the model reads, with its shape for `config`: the one place that knows the
// published file layout. Other tensors in a file (position-id buffers, "logit_scale") are
// ignored.
std::vector<std::pair<std::string, Shape>> clip_tensor_table(const ClipConfig& config);

// The vision tower's input for an image: stretched to image_size × image_size with the
// triangle filter (no crop, aspect ratio not kept), then channel-major (all red, then all
// green, then all blue, each row by row) with (v / 255 − mean) / std per channel.
std::vector<float> clip_preprocess(const RgbImage& image, int64_t image_size);
inline constexpr float kClipMean[3] = {0.48145467f, 0.4578275f, 0.40821072f};
inline constexpr float kClipStd[3] = {0.26862955f, 0.26130259f, 0.2757771f};

class ClipModel {
  public:
    // Checks every tensor of the table for presence, shape and dtype; F32 weights stay
    // views of the (memory-mapped) file.
    static Result<ClipModel> load(const ClipConfig& config, const SafetensorsFile& weights);
    // From named tensors already in memory (the benchmark's random weights).
    static Result<ClipModel> from_tensors(const ClipConfig& config,
                                          const std::vector<std::pair<std::string, Tensor>>& named);

    // The projected text feature (not normalised) of token ids, read at `feature_position`
    // (the end-of-text token). At most text_positions ids.
    Result<std::vector<float>> text_features(std::span<const uint32_t> ids,
                                             size_t feature_position) const;
    // The projected image feature (not normalised) of a preprocessed image
    // (channels × image_size × image_size values).
    Result<std::vector<float>> image_features(std::span<const float> pixels) const;
    // The same for several images in one pass: the products then run at the sizes where they
    // are efficient. With at least as many images as compute threads, each thread takes
    // whole images through the tower. Features come back in the order of `images`.
    Result<std::vector<std::vector<float>>> image_features_batch(
        std::span<const std::span<const float>> images) const;

    const ClipConfig& config() const { return config_; }

  private:
    // Products' weights are packed once for sgemm; biases and norms stay F32 tensors.
    struct Layer {
        PackedMatrix qkv_w, out_w, fc1_w, fc2_w;
        Tensor qkv_b, out_b, ln1_w, ln1_b, ln2_w, ln2_b, fc1_b, fc2_b;
    };
    struct Tower {
        ClipTowerConfig config;
        std::vector<Layer> layers;
    };
    // The layers' packed weights go into `arena`.
    static Result<Tower> build_tower(const ClipTowerConfig& config, const std::string& prefix,
                                     const std::function<Result<Tensor>(const std::string&)>& get,
                                     WeightArena& arena);
    // `seqs` sequences of `length` tokens, the rows of x (width values each), through the
    // tower's layers (pre-norm residual blocks), in place.
    static void run_tower(const Tower& tower, float* x, int64_t seqs, int64_t length, bool causal);
    // The rest of layer `l` after attention on rows [first, first + count): output
    // projection into x, then the feed-forward block into x; `h` receives the next layer's
    // normalised input (nothing after the last layer). With `split_products` each product
    // is split over the pool and each norm follows it over the pool; otherwise the norms run
    // on the rows as their products finish them.
    static void finish_rows(const Tower& tower, size_t l, float* x, float* h, const float* ctx,
                            int64_t first, int64_t count, bool split_products);
    // Layer norm of `rows` rows of `width` values from x into out, over the pool.
    static void norm_rows_over_pool(const float* x, int64_t rows, int64_t width,
                                    const Tensor& gamma, const Tensor& beta, float eps, float* out);
    // Features of images [0, count) into out (projection_dim floats each).
    void encode_images(const std::span<const float>* images, int64_t count, float* out) const;

    ClipConfig config_;
    Tower text_, vision_;
    Tensor token_embedding_, text_position_, final_ln_w_, final_ln_b_, text_projection_;
    Tensor class_embedding_, vision_position_;
    PackedMatrix patch_embedding_;  // [width, channels · patch · patch]
    Tensor pre_ln_w_, pre_ln_b_, post_ln_w_, post_ln_b_;
    PackedMatrix visual_projection_;
};

}  // namespace vantorel::ml
