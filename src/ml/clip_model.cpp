/*
 * Computes raw, unnormalised text and image features with two transformer towers that share one
 * layer implementation. The configuration gives a table of tensor names and shapes; loading
 * follows that table, checks each tensor against it and packs the large matrices for
 * multiplication. A feature call builds its token rows, lets run_tower update them in place, reads
 * one row per sequence and projects it to the common dimension. Inside a tower, x carries the
 * running sum while h holds the normalised rows that the next product reads. The feature calls do
 * not change the model and work in buffers of their own.
 */
#include "ml/clip_model.h"

#include <cmath>
#include <cstring>
#include <map>

#include "ml/tensor/attention.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tensor/linear.h"
#include "ml/tensor/scratch.h"
#include "ml/text_encoder.h"

namespace vantorel::ml {

namespace {

constexpr int64_t kMaxSize = 1 << 20;  // bound on any configured size

// A missing key takes the fallback, but a key that is present must hold an integer from 1 to
// kMaxSize: null, 0 and 12.0 are errors and do not fall back.
Result<int64_t> size_field(const Json& obj, const char* key, int64_t fallback) {
    const auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_number_integer() || it->get<int64_t>() <= 0 || it->get<int64_t>() > kMaxSize)
        return make_error("config.json: \"{}\" must be a positive integer", key);
    return it->get<int64_t>();
}

Result<ClipTowerConfig> tower_config(const Json& obj, const ClipTowerConfig& fallback,
                                     const char* which) {
    ClipTowerConfig c;
    VANTOREL_ASSIGN_OR_RETURN(c.width, size_field(obj, "hidden_size", fallback.width));
    VANTOREL_ASSIGN_OR_RETURN(c.ff_width, size_field(obj, "intermediate_size", fallback.ff_width));
    VANTOREL_ASSIGN_OR_RETURN(c.layers, size_field(obj, "num_hidden_layers", fallback.layers));
    VANTOREL_ASSIGN_OR_RETURN(c.heads, size_field(obj, "num_attention_heads", fallback.heads));
    const auto eps = obj.find("layer_norm_eps");
    c.layer_norm_eps =
        eps != obj.end() && eps->is_number() ? eps->get<float>() : fallback.layer_norm_eps;
    const auto act = obj.find("hidden_act");
    // finish_rows applies QuickGelu whatever the configuration says, so another named activation
    // would give wrong features without any error. A missing key is accepted.
    if (act != obj.end() && *act != "quick_gelu")
        return make_error("config.json: unsupported {} activation {}", which, act->dump());
    // run_tower gives each head width / heads columns. 768 over 12 heads is 64; a remainder would
    // leave columns that belong to no head.
    if (c.width % c.heads != 0)
        return make_error("config.json: {} width {} is not a multiple of {} attention heads", which,
                          c.width, c.heads);
    return c;
}

// Lists the 16 tensors of each layer. Matrix shapes are {outputs, inputs}, so fc1 is {f, w} and
// fc2 {w, f}. The names have to match those build_tower asks for, because a name outside the table
// would skip the shape check in from_tensors.
void add_tower_tensors(std::vector<std::pair<std::string, Shape>>& table, const std::string& prefix,
                       const ClipTowerConfig& c) {
    const int64_t w = c.width, f = c.ff_width;
    for (int64_t l = 0; l < c.layers; ++l) {
        const std::string p = prefix + "encoder.layers." + std::to_string(l) + ".";
        for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            table.push_back({p + "self_attn." + proj + ".weight", {w, w}});
            table.push_back({p + "self_attn." + proj + ".bias", {w}});
        }
        for (const char* norm : {"layer_norm1", "layer_norm2"}) {
            table.push_back({p + norm + ".weight", {w}});
            table.push_back({p + norm + ".bias", {w}});
        }
        table.push_back({p + "mlp.fc1.weight", {f, w}});
        table.push_back({p + "mlp.fc1.bias", {f}});
        table.push_back({p + "mlp.fc2.weight", {w, f}});
        table.push_back({p + "mlp.fc2.bias", {w}});
    }
}

}  // namespace

// A 224 pixel side cut into 32 pixel patches gives a 7 x 7 grid: 49 patches and the class token
// make 50 rows per image. Both towers end in 512 projected values though their widths differ.
ClipConfig ClipConfig::vit_b_32() {
    ClipConfig c;
    c.vocab_size = 49408;
    c.text_positions = 77;
    c.text = {512, 2048, 12, 8, 1e-5f};
    c.vision = {768, 3072, 12, 12, 1e-5f};
    c.channels = 3;
    c.image_size = 224;
    c.patch_size = 32;
    c.projection_dim = 512;
    c.logit_scale_init = 2.6592f;
    return c;
}

Result<ClipConfig> parse_clip_config(const Json& j) {
    if (!j.is_object()) return make_error("config.json is not a JSON object");
    const ClipConfig d = ClipConfig::vit_b_32();
    // Static because section returns a reference to it. A section that is absent or not an object
    // reads as empty, so its settings take the published values.
    static const Json kEmpty = Json::object();
    auto section = [&](const char* key) -> const Json& {
        const auto it = j.find(key);
        return it != j.end() && it->is_object() ? *it : kEmpty;
    };
    const Json& text = section("text_config");
    const Json& vision = section("vision_config");
    ClipConfig c;
    VANTOREL_ASSIGN_OR_RETURN(c.vocab_size, size_field(text, "vocab_size", d.vocab_size));
    VANTOREL_ASSIGN_OR_RETURN(c.text_positions,
                              size_field(text, "max_position_embeddings", d.text_positions));
    VANTOREL_ASSIGN_OR_RETURN(c.text, tower_config(text, d.text, "text"));
    VANTOREL_ASSIGN_OR_RETURN(c.vision, tower_config(vision, d.vision, "vision"));
    VANTOREL_ASSIGN_OR_RETURN(c.channels, size_field(vision, "num_channels", d.channels));
    VANTOREL_ASSIGN_OR_RETURN(c.image_size, size_field(vision, "image_size", d.image_size));
    VANTOREL_ASSIGN_OR_RETURN(c.patch_size, size_field(vision, "patch_size", d.patch_size));
    VANTOREL_ASSIGN_OR_RETURN(c.projection_dim, size_field(j, "projection_dim", d.projection_dim));
    if (c.channels != 3)
        return make_error("config.json: {} image channels (RGB needs 3)", c.channels);
    // The patches must tile the image: 224 / 32 is exact, while 224 / 30 would leave 14 pixels at
    // the edge outside the grid.
    if (c.image_size % c.patch_size != 0 || c.image_size > 4096)
        return make_error("config.json: image size {} is not a multiple of patch size {}",
                          c.image_size, c.patch_size);
    const auto scale = j.find("logit_scale_init_value");
    c.logit_scale_init =
        scale != j.end() && scale->is_number() ? scale->get<float>() : d.logit_scale_init;
    return c;
}

// load reads these names and from_tensors checks their shapes. The published configuration gives
// 397 entries: 13 listed here and 16 for each of the 24 layers. Both projections have p rows,
// which gives text and image features the same length.
std::vector<std::pair<std::string, Shape>> clip_tensor_table(const ClipConfig& c) {
    const int64_t tw = c.text.width, vw = c.vision.width, p = c.projection_dim;
    std::vector<std::pair<std::string, Shape>> t = {
        {"text_model.embeddings.token_embedding.weight", {c.vocab_size, tw}},
        {"text_model.embeddings.position_embedding.weight", {c.text_positions, tw}},
        {"text_model.final_layer_norm.weight", {tw}},
        {"text_model.final_layer_norm.bias", {tw}},
        {"text_projection.weight", {p, tw}},
        {"vision_model.embeddings.class_embedding", {vw}},
        {"vision_model.embeddings.patch_embedding.weight",
         {vw, c.channels, c.patch_size, c.patch_size}},
        {"vision_model.embeddings.position_embedding.weight", {c.vision_positions(), vw}},
        // "pre_layrnorm" is the published spelling.
        {"vision_model.pre_layrnorm.weight", {vw}},
        {"vision_model.pre_layrnorm.bias", {vw}},
        {"vision_model.post_layernorm.weight", {vw}},
        {"vision_model.post_layernorm.bias", {vw}},
        {"visual_projection.weight", {p, vw}},
    };
    add_tower_tensors(t, "text_model.", c.text);
    add_tower_tensors(t, "vision_model.", c.vision);
    return t;
}

std::vector<float> clip_preprocess(const RgbImage& image, int64_t image_size) {
    const auto s = static_cast<uint32_t>(image_size);
    // The whole picture goes into the square without a crop, so a non-square image changes its
    // proportions.
    const RgbImage square = resize_triangle(image, s, s);
    const size_t plane = static_cast<size_t>(s) * s;
    std::vector<float> out(3 * plane, 0.0f);
    // A resize that gives another size yields zeros, not an error, so the result still has the
    // length the model checks for.
    if (square.pixels.size() != 3 * plane) return out;
    for (int c = 0; c < 3; ++c) {
        // Turns interleaved RGB into separate planes: channel c of pixel i moves from i * 3 + c to
        // c * plane + i, scaled to 0..1 and then shifted and divided by that channel's constants.
        float* dst = out.data() + c * plane;
        for (size_t i = 0; i < plane; ++i)
            dst[i] = (static_cast<float>(square.pixels[i * 3 + c]) / 255.0f - kClipMean[c]) /
                     kClipStd[c];
    }
    return out;
}

Result<ClipModel> ClipModel::load(const ClipConfig& config, const SafetensorsFile& weights) {
    // from_tensors keeps pointers into this list while it builds, so the list has to live until
    // that call returns.
    std::vector<std::pair<std::string, Tensor>> named;
    for (const auto& [name, shape] : clip_tensor_table(config)) {
        VANTOREL_ASSIGN_OR_RETURN(Tensor t, load_weight(weights, name, shape));
        named.emplace_back(name, std::move(t));
    }
    return from_tensors(config, named);
}

Result<ClipModel::Tower> ClipModel::build_tower(
    const ClipTowerConfig& c, const std::string& prefix,
    const std::function<Result<Tensor>(const std::string&)>& get, WeightArena& arena) {
    Tower tower;
    tower.config = c;
    for (int64_t l = 0; l < c.layers; ++l) {
        const std::string p = prefix + "encoder.layers." + std::to_string(l) + ".";
        Layer layer;
        Tensor w[3], b[3];
        const char* names[3] = {"q_proj", "k_proj", "v_proj"};
        for (int i = 0; i < 3; ++i) {
            VANTOREL_ASSIGN_OR_RETURN(w[i], get(p + "self_attn." + names[i] + ".weight"));
            VANTOREL_ASSIGN_OR_RETURN(b[i], get(p + "self_attn." + names[i] + ".bias"));
        }
        // Query, key and value weights are stacked in that order, so one product computes all
        // three: width 768 gives 2304 outputs per row. The biases are joined in the same order to
        // line up with those columns.
        VANTOREL_ASSIGN_OR_RETURN(layer.qkv_w, PackedMatrix::pack_stacked(w, &arena));
        VANTOREL_ASSIGN_OR_RETURN(layer.qkv_b, concat(b, 0));
        VANTOREL_ASSIGN_OR_RETURN(Tensor out_w, get(p + "self_attn.out_proj.weight"));
        VANTOREL_ASSIGN_OR_RETURN(layer.out_w, PackedMatrix::pack(out_w, &arena));
        VANTOREL_ASSIGN_OR_RETURN(layer.out_b, get(p + "self_attn.out_proj.bias"));
        VANTOREL_ASSIGN_OR_RETURN(layer.ln1_w, get(p + "layer_norm1.weight"));
        VANTOREL_ASSIGN_OR_RETURN(layer.ln1_b, get(p + "layer_norm1.bias"));
        VANTOREL_ASSIGN_OR_RETURN(layer.ln2_w, get(p + "layer_norm2.weight"));
        VANTOREL_ASSIGN_OR_RETURN(layer.ln2_b, get(p + "layer_norm2.bias"));
        VANTOREL_ASSIGN_OR_RETURN(Tensor fc1_w, get(p + "mlp.fc1.weight"));
        VANTOREL_ASSIGN_OR_RETURN(layer.fc1_w, PackedMatrix::pack(fc1_w, &arena));
        VANTOREL_ASSIGN_OR_RETURN(layer.fc1_b, get(p + "mlp.fc1.bias"));
        VANTOREL_ASSIGN_OR_RETURN(Tensor fc2_w, get(p + "mlp.fc2.weight"));
        VANTOREL_ASSIGN_OR_RETURN(layer.fc2_w, PackedMatrix::pack(fc2_w, &arena));
        VANTOREL_ASSIGN_OR_RETURN(layer.fc2_b, get(p + "mlp.fc2.bias"));
        tower.layers.push_back(std::move(layer));
    }
    return tower;
}

Result<ClipModel> ClipModel::from_tensors(
    const ClipConfig& config, const std::vector<std::pair<std::string, Tensor>>& named) {
    std::map<std::string, const Tensor*> by_name;
    // Pointers into named, not copies. If a name occurs twice, the later tensor is used.
    for (const auto& [name, t] : named) by_name[name] = &t;
    std::map<std::string, Shape> shapes;
    for (auto& [name, shape] : clip_tensor_table(config)) shapes[name] = std::move(shape);
    auto get = [&](const std::string& name) -> Result<Tensor> {
        const auto it = by_name.find(name);
        if (it == by_name.end()) return make_error("model weights: missing tensor {}", name);
        const auto want = shapes.find(name);
        // The towers index raw floats by configured sizes and do not look at shapes again, so a
        // mismatch has to stop here.
        if (want != shapes.end() && it->second->shape() != want->second)
            return make_error("model weights: tensor {} has shape {}, expected {}", name,
                              shape_string(it->second->shape()), shape_string(want->second));
        return it->second->to_f32();
    };
    ClipModel m;
    m.config_ = config;
    // The packed weights live as long as the model: in huge-page mappings of their own.
    WeightArena arena;
    VANTOREL_ASSIGN_OR_RETURN(m.token_embedding_,
                              get("text_model.embeddings.token_embedding.weight"));
    VANTOREL_ASSIGN_OR_RETURN(m.text_position_,
                              get("text_model.embeddings.position_embedding.weight"));
    VANTOREL_ASSIGN_OR_RETURN(m.final_ln_w_, get("text_model.final_layer_norm.weight"));
    VANTOREL_ASSIGN_OR_RETURN(m.final_ln_b_, get("text_model.final_layer_norm.bias"));
    VANTOREL_ASSIGN_OR_RETURN(m.text_projection_, get("text_projection.weight"));
    VANTOREL_ASSIGN_OR_RETURN(m.class_embedding_, get("vision_model.embeddings.class_embedding"));
    VANTOREL_ASSIGN_OR_RETURN(Tensor patch, get("vision_model.embeddings.patch_embedding.weight"));
    // The patch filter bank {width, 3, 32, 32} becomes a {width, 3072} matrix. Filters that move
    // by a whole patch never overlap, so the convolution equals one matrix product over flattened
    // patches.
    VANTOREL_ASSIGN_OR_RETURN(patch, patch.reshape({patch.dim(0), -1}));
    VANTOREL_ASSIGN_OR_RETURN(m.patch_embedding_, PackedMatrix::pack(patch, &arena));
    VANTOREL_ASSIGN_OR_RETURN(m.vision_position_,
                              get("vision_model.embeddings.position_embedding.weight"));
    VANTOREL_ASSIGN_OR_RETURN(m.pre_ln_w_, get("vision_model.pre_layrnorm.weight"));
    VANTOREL_ASSIGN_OR_RETURN(m.pre_ln_b_, get("vision_model.pre_layrnorm.bias"));
    VANTOREL_ASSIGN_OR_RETURN(m.post_ln_w_, get("vision_model.post_layernorm.weight"));
    VANTOREL_ASSIGN_OR_RETURN(m.post_ln_b_, get("vision_model.post_layernorm.bias"));
    VANTOREL_ASSIGN_OR_RETURN(Tensor visual, get("visual_projection.weight"));
    VANTOREL_ASSIGN_OR_RETURN(m.visual_projection_, PackedMatrix::pack(visual, &arena));
    VANTOREL_ASSIGN_OR_RETURN(m.text_, build_tower(config.text, "text_model.", get, arena));
    VANTOREL_ASSIGN_OR_RETURN(m.vision_, build_tower(config.vision, "vision_model.", get, arena));
    return m;
}

// Applies the layers to seqs * length rows of x, in place; each sequence occupies length
// consecutive rows. A layer expects h to hold its normalised input, and finish_rows leaves it
// there for the next one.
void ClipModel::run_tower(const Tower& tower, float* x, int64_t seqs, int64_t length, bool causal) {
    const ClipTowerConfig& c = tower.config;
    const int64_t w = c.width, hd = w / c.heads, n = seqs * length;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    if (tower.layers.empty()) return;
    Scratch h(static_cast<size_t>(n * w)), qkv(static_cast<size_t>(n * 3 * w)),
        ctx(static_cast<size_t>(n * w));
    const Layer& first = tower.layers.front();
    // The first layer has no predecessor to prepare h, so its norm runs here.
    norm_rows_over_pool(x, n, w, first.ln1_w, first.ln1_b, c.layer_norm_eps, h.data());
    // After attention the rest of a layer works row by row: on the calling thread inside a
    // part; over one block of rows per thread when each block is tall enough for its thread
    // to reuse the weights it streams (every thread reads all of them); else as whole
    // products split over the pool by columns, so that the weights are read once in all.
    const int threads = in_parallel_part() ? 1 : compute_threads();
    constexpr int64_t kMinRowsPerThread = 128;
    // With 8 threads this needs 1024 rows: 21 images of 50 tokens (1050 rows) qualify, 20 do not,
    // and a 77-token text stays below the bound for any thread count.
    const bool row_blocks = threads > 1 && n >= kMinRowsPerThread * threads;
    for (size_t l = 0; l < tower.layers.size(); ++l) {
        const Layer& layer = tower.layers[l];
        GemmEpilogue proj;
        proj.bias = layer.qkv_b.f32();
        gemm(h.data(), w, n, layer.qkv_w, qkv.data(), 3 * w, proj);
        // Attention mixes the rows of a sequence, so it must be complete for all of them before
        // the row-wise part is divided among threads. causal keeps a token from seeing later ones.
        packed_self_attention_rows(qkv.data(), 3 * w, seqs, length, c.heads, hd, nullptr, causal,
                                   scale, ctx.data(), w);
        if (row_blocks) {
            parallel_for(
                n, 1,
                [&](int64_t b, int64_t e) {
                    finish_rows(tower, l, x, h.data(), ctx.data(), b, e - b, false);
                },
                1);
        } else {
            finish_rows(tower, l, x, h.data(), ctx.data(), 0, n, threads > 1);
        }
    }
}

void ClipModel::norm_rows_over_pool(const float* x, int64_t rows, int64_t width,
                                    const Tensor& gamma, const Tensor& beta, float eps,
                                    float* out) {
    parallel_for(rows, 16, [&](int64_t b, int64_t e) {
        layer_norm_rows(x + b * width, e - b, width, gamma.f32(), beta.f32(), eps, out + b * width);
    });
}

// Does the part of a layer that follows attention, for rows first to first + count - 1. Blocks
// write separate rows of x and h and merely read ctx, so several may run at once.
void ClipModel::finish_rows(const Tower& tower, size_t l, float* x, float* h, const float* ctx,
                            int64_t first, int64_t count, bool split_products) {
    const ClipTowerConfig& c = tower.config;
    const Layer& layer = tower.layers[l];
    // The last layer has no following norm, so h is not refreshed after it; callers read x.
    const Layer* next = l + 1 < tower.layers.size() ? &tower.layers[l + 1] : nullptr;
    const int64_t w = c.width, f = c.ff_width;
    float* xr = x + first * w;
    float* hr = h + first * w;
    Scratch mid(static_cast<size_t>(count * f));
    // Each norm runs on the rows a product has just finished, while they are in cache; when
    // the products are split by columns no thread holds whole rows, so the norm follows.
    const auto norm_step = [&](const Tensor& gamma, const Tensor& beta) {
        // The returned function runs after this call has ended, so it holds the weight pointers by
        // value. r counts from the block's first row, as xr and hr do.
        return [&, gamma_f = gamma.f32(), beta_f = beta.f32()](int64_t r, int64_t rows) {
            layer_norm_rows(xr + r * w, rows, w, gamma_f, beta_f, c.layer_norm_eps, hr + r * w);
        };
    };
    // x += ctx · Woᵀ + b; h = norm2(x).
    GemmEpilogue out;
    // Accumulating adds the product to x, which is the residual connection; otherwise the
    // attention output would replace x.
    out.accumulate = true;
    out.bias = layer.out_b.f32();
    if (!split_products) out.rows_done = norm_step(layer.ln2_w, layer.ln2_b);
    gemm(ctx + first * w, w, count, layer.out_w, xr, w, out);
    if (split_products)
        norm_rows_over_pool(xr, count, w, layer.ln2_w, layer.ln2_b, c.layer_norm_eps, hr);
    GemmEpilogue up;
    up.bias = layer.fc1_b.f32();
    up.activation = Unary::QuickGelu;
    gemm(hr, w, count, layer.fc1_w, mid.data(), f, up);
    // x += quick_gelu(...) · W2ᵀ + b; h = the next layer's norm1(x).
    GemmEpilogue down;
    down.accumulate = true;
    down.bias = layer.fc2_b.f32();
    // By now fc1 has read h, so its rows can be overwritten with the next layer's input.
    if (next != nullptr && !split_products) down.rows_done = norm_step(next->ln1_w, next->ln1_b);
    gemm(mid.data(), f, count, layer.fc2_w, xr, w, down);
    if (next != nullptr && split_products)
        norm_rows_over_pool(xr, count, w, next->ln1_w, next->ln1_b, c.layer_norm_eps, hr);
}

Result<std::vector<float>> ClipModel::text_features(std::span<const uint32_t> ids,
                                                    size_t feature_position) const {
    const auto n = static_cast<int64_t>(ids.size());
    if (n == 0 || n > config_.text_positions)
        return make_error("text of {} tokens: the model takes 1 to {}", n, config_.text_positions);
    if (feature_position >= ids.size())
        return make_error("feature position {} is outside the {} tokens", feature_position, n);
    // Checked before the lookup, because an id selects a row of the embedding table.
    for (uint32_t id : ids)
        if (id >= config_.vocab_size)
            return make_error("token id {} is outside the vocabulary of {}", id,
                              config_.vocab_size);
    std::vector<uint32_t> positions(ids.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<uint32_t>(i);
    VANTOREL_ASSIGN_OR_RETURN(Tensor x, embedding(token_embedding_, ids));
    VANTOREL_ASSIGN_OR_RETURN(Tensor pos, embedding(text_position_, positions));
    VANTOREL_TRY(add_inplace(x, pos));
    // The text runs as one sequence with causal attention, so the row read below depends on the
    // tokens up to feature_position and not on those after it.
    run_tower(text_, x.mutable_f32(), 1, n, true);
    // Layer norm works per row, so normalising the one row read is the same as the whole.
    VANTOREL_ASSIGN_OR_RETURN(Tensor row, x.narrow(0, static_cast<int64_t>(feature_position), 1));
    VANTOREL_ASSIGN_OR_RETURN(
        row, layer_norm(row, final_ln_w_, &final_ln_b_, config_.text.layer_norm_eps));
    // The projected row keeps its raw length; scaling to a unit vector is the embedder's task.
    VANTOREL_ASSIGN_OR_RETURN(Tensor feature, linear(row, text_projection_));
    return std::vector<float>(feature.f32(), feature.f32() + feature.numel());
}

Result<std::vector<float>> ClipModel::image_features(std::span<const float> pixels) const {
    const std::span<const float> one[1] = {pixels};
    VANTOREL_ASSIGN_OR_RETURN(auto features, image_features_batch(one));
    return std::move(features.front());
}

Result<std::vector<std::vector<float>>> ClipModel::image_features_batch(
    std::span<const std::span<const float>> images) const {
    const int64_t s = config_.image_size, c = config_.channels, p = config_.projection_dim;
    // All images are checked before any work starts, so one wrong length refuses the whole batch.
    for (const auto& pixels : images)
        if (static_cast<int64_t>(pixels.size()) != c * s * s)
            return make_error("image input of {} values, expected {} x {} x {}", pixels.size(), c,
                              s, s);
    const auto n = static_cast<int64_t>(images.size());
    std::vector<float> features(static_cast<size_t>(n * p));
    // Whole images per thread only when each thread gets several: one image's products are
    // too small for the weights (streamed from memory) to be reused well.
    const int threads = compute_threads();
    constexpr int64_t kImagesPerThread = 2;
    const int64_t per_round = int64_t{threads} * kImagesPerThread;
    // With 8 threads a round is 16 images: of 35, 32 go to threads as whole images and 3 remain.
    // Fewer than 16, or a single thread, gives 0 and leaves all of them to the call below.
    const int64_t whole = threads > 1 && n >= per_round ? n - n % per_round : 0;
    if (whole > 0) {
        parallel_for(
            whole, kImagesPerThread,
            [&](int64_t first, int64_t last) {
                // Images run inside a parallel part, where run_tower keeps to the calling thread.
                encode_images(images.data() + first, last - first, features.data() + first * p);
            },
            1);
    }
    // The remainder is encoded from the calling thread, so here the products themselves can be
    // split over the pool.
    if (whole < n) encode_images(images.data() + whole, n - whole, features.data() + whole * p);
    std::vector<std::vector<float>> out;
    out.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        out.emplace_back(features.begin() + i * p, features.begin() + (i + 1) * p);
    return out;
}

void ClipModel::encode_images(const std::span<const float>* images, int64_t count,
                              float* out) const {
    const int64_t s = config_.image_size, c = config_.channels, ps = config_.patch_size;
    const int64_t grid = config_.patches_per_side(), patches = grid * grid;
    const int64_t tokens = patches + 1, w = config_.vision.width, depth = c * ps * ps;
    const float eps = config_.vision.layer_norm_eps;
    // Patch rows (channel, then row, then column within the patch: the layout of the
    // convolution's weights), so that the patch embedding is one product for every image.
    Scratch cols(static_cast<size_t>(count * patches * depth));
    parallel_for(count * patches, 8, [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r) {
            const float* px = images[r / patches].data();
            const int64_t py = r % patches / grid, pxx = r % patches % grid;
            float* dst = cols.data() + r * depth;
            for (int64_t ch = 0; ch < c; ++ch)
                for (int64_t ky = 0; ky < ps; ++ky)
                    std::memcpy(dst + (ch * ps + ky) * ps,
                                px + (ch * s + py * ps + ky) * s + pxx * ps,
                                static_cast<size_t>(ps) * sizeof(float));
        }
    });
    Scratch embedded(static_cast<size_t>(count * patches * w));
    gemm(cols.data(), depth, count * patches, patch_embedding_, embedded.data(), w);
    // Rows of (class token, patches in reading order) per image, plus positions, then the
    // pre-norm in place.
    Scratch x(static_cast<size_t>(count * tokens * w));
    const float* pos = vision_position_.f32();
    parallel_for(count * tokens, 16, [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r) {
            // Row 0 of an image is the class token, so patch rows are shifted by one: with 50
            // tokens, row 51 is image 1, t = 1, and reads embedded row 49. The positions repeat
            // for each image.
            const int64_t img = r / tokens, t = r % tokens;
            const float* src =
                t == 0 ? class_embedding_.f32() : embedded.data() + (img * patches + t - 1) * w;
            float* dst = x.data() + r * w;
            for (int64_t i = 0; i < w; ++i) dst[i] = src[i] + pos[t * w + i];
            layer_norm_rows(dst, 1, w, pre_ln_w_.f32(), pre_ln_b_.f32(), eps, dst);
        }
    });
    // Each image is its own sequence, and attention is not causal: the class token, though first,
    // has to see all patches.
    run_tower(vision_, x.data(), count, tokens, false);
    // The class token of each image, normalised and projected.
    Scratch cls(static_cast<size_t>(count * w));
    // Just the class row, at i * tokens, is read from each image, so the post-norm skips the patch
    // rows.
    for (int64_t i = 0; i < count; ++i)
        layer_norm_rows(x.data() + i * tokens * w, 1, w, post_ln_w_.f32(), post_ln_b_.f32(), eps,
                        cls.data() + i * w);
    gemm(cls.data(), w, count, visual_projection_, out, config_.projection_dim);
}

}  // namespace vantorel::ml
