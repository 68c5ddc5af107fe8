/*
 * Runs a post-norm transformer encoder over a batch of token ids, giving one hidden vector per
 * token. The config parser checks the sizes and picks the activation; loading uses those sizes as
 * the expected weight shapes and packs the matrices of each layer. A forward pass sums word,
 * position and token-type embeddings, normalises the sum, then updates that one buffer in place,
 * layer by layer. Attention needs whole sequences, so run_layers does it and hands the row-wise
 * rest to finish_rows. Scratch memory belongs to a call and the weights are just read, so threads
 * can work on separate sequences or rows at once.
 */
#include "ml/text_encoder.h"

#include <cmath>

#include "ml/tensor/attention.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tensor/scratch.h"
#include "ml/tensor/weight_arena.h"

namespace vantorel::ml {

namespace {

Result<int64_t> required_int(const Json& c, const char* key) {
    const auto it = c.find(key);
    if (it == c.end() || !it->is_number_integer() || it->get<int64_t>() <= 0)
        return make_error("config.json: \"{}\" must be a positive integer", key);
    return it->get<int64_t>();
}

// A value of the wrong type is treated like an absent one and gives the fallback. The range is not
// checked here, so callers must do that themselves.
int64_t optional_int(const Json& c, const char* key, int64_t fallback) {
    const auto it = c.find(key);
    return it != c.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

}  // namespace

Result<EncoderConfig> parse_encoder_config(const Json& c, EncoderFamily family) {
    if (!c.is_object()) return make_error("config.json is not a JSON object");
    EncoderConfig cfg;
    cfg.family = family;
    cfg.model_type = c.contains("model_type") && c["model_type"].is_string()
                         ? c["model_type"].get<std::string>()
                         : "bert";
    VANTOREL_ASSIGN_OR_RETURN(cfg.vocab_size, required_int(c, "vocab_size"));
    VANTOREL_ASSIGN_OR_RETURN(cfg.hidden_size, required_int(c, "hidden_size"));
    VANTOREL_ASSIGN_OR_RETURN(cfg.num_layers, required_int(c, "num_hidden_layers"));
    VANTOREL_ASSIGN_OR_RETURN(cfg.num_heads, required_int(c, "num_attention_heads"));
    VANTOREL_ASSIGN_OR_RETURN(cfg.intermediate_size, required_int(c, "intermediate_size"));
    // The heads split the hidden vector evenly: 768 over 12 heads gives 64 each. run_layers
    // divides without looking at a remainder, so it relies on this check.
    if (cfg.hidden_size % cfg.num_heads != 0)
        return make_error("config.json: hidden_size {} is not a multiple of {} attention heads",
                          cfg.hidden_size, cfg.num_heads);
    cfg.max_position_embeddings = optional_int(c, "max_position_embeddings", 512);
    cfg.type_vocab_size = optional_int(c, "type_vocab_size", 2);
    cfg.pad_token_id = optional_int(c, "pad_token_id", family == EncoderFamily::XlmRoberta ? 1 : 0);
    // These three came through optional_int, which lets zero and negative numbers pass. Padding id
    // 0 is valid, hence the different comparison.
    if (cfg.max_position_embeddings <= 0 || cfg.type_vocab_size <= 0 || cfg.pad_token_id < 0)
        return make_error("config.json: invalid position, token type or padding sizes");
    const double eps_default = family == EncoderFamily::XlmRoberta ? 1e-5 : 1e-12;
    const auto eps = c.find("layer_norm_eps");
    cfg.layer_norm_eps =
        static_cast<float>(eps != c.end() && eps->is_number() ? eps->get<double>() : eps_default);
    const std::string act = c.contains("hidden_act") && c["hidden_act"].is_string()
                                ? c["hidden_act"].get<std::string>()
                                : "gelu";
    // GeluErf is the exact form and GeluTanh the tanh approximation. They give slightly different
    // values, so the name in the config has to select the matching one.
    if (act == "gelu")
        cfg.activation = Unary::GeluErf;
    else if (act == "gelu_new" || act == "gelu_pytorch_tanh" || act == "gelu_fast")
        cfg.activation = Unary::GeluTanh;
    else if (act == "relu")
        cfg.activation = Unary::Relu;
    else
        return make_error("config.json: unsupported hidden_act \"{}\"", act);
    if (c.contains("position_embedding_type") && c["position_embedding_type"] != "absolute")
        return make_error("config.json: unsupported position_embedding_type {}",
                          c["position_embedding_type"].dump());
    if (c.contains("id2label") && c["id2label"].is_object())
        cfg.num_labels = static_cast<int64_t>(c["id2label"].size());
    // An explicit num_labels wins over the size of id2label, which in turn wins over the default
    // of the config struct.
    cfg.num_labels = optional_int(c, "num_labels", cfg.num_labels);
    return cfg;
}

// The longest sequence whose positions all fit the table. For XLM-RoBERTa with 514 positions and
// padding id 1 this is 512: forward numbers the tokens 2 to 513, and 513 is the last row. The
// floor of 1 keeps a small table from turning into a huge unsigned number.
size_t sequence_token_limit(const EncoderConfig& config) {
    int64_t limit = config.max_position_embeddings;
    if (config.family == EncoderFamily::XlmRoberta) limit -= config.pad_token_id + 1;
    return static_cast<size_t>(std::max<int64_t>(1, limit));
}

// The shape and type are checked on the file's entry before the data is fetched. F32 data comes
// back from to_f32 as the same tensor, sharing its memory, while the half types are widened into a
// new one.
Result<Tensor> load_weight(const SafetensorsFile& weights, const std::string& name,
                           const Shape& shape) {
    const SafetensorsEntry* e = weights.find(name);
    if (e == nullptr) return make_error("model weights: missing tensor {}", name);
    if (e->shape != shape)
        return make_error("model weights: tensor {} has shape {}, expected {}", name,
                          shape_string(e->shape), shape_string(shape));
    if (!e->dtype ||
        (*e->dtype != DType::F32 && *e->dtype != DType::F16 && *e->dtype != DType::BF16))
        return make_error("model weights: tensor {} has dtype {}, expected F32, F16 or BF16", name,
                          e->dtype_name);
    VANTOREL_ASSIGN_OR_RETURN(Tensor t, weights.get(name));
    return t.to_f32();
}

Result<TextEncoder> TextEncoder::load(const EncoderConfig& cfg, const SafetensorsFile& w,
                                      const std::string& prefix) {
    TextEncoder enc;
    enc.config_ = cfg;
    const int64_t h = cfg.hidden_size, inter = cfg.intermediate_size;
    // The packed layers live as long as the encoder: in huge-page mappings of their own.
    WeightArena arena;
    auto get = [&](const std::string& name, const Shape& shape) {
        return load_weight(w, prefix + name, shape);
    };
    // Old checkpoints name layer-norm parameters gamma and beta.
    auto get_norm = [&](const std::string& base, Tensor& weight, Tensor& bias) -> Status {
        // The old names are used just when the new weight is absent and gamma is present. If both
        // are absent, the error names the modern tensor.
        const bool old =
            !w.contains(prefix + base + ".weight") && w.contains(prefix + base + ".gamma");
        VANTOREL_ASSIGN_OR_RETURN(weight, get(base + (old ? ".gamma" : ".weight"), {h}));
        VANTOREL_ASSIGN_OR_RETURN(bias, get(base + (old ? ".beta" : ".bias"), {h}));
        return ok_status();
    };
    VANTOREL_ASSIGN_OR_RETURN(enc.word_,
                              get("embeddings.word_embeddings.weight", {cfg.vocab_size, h}));
    VANTOREL_ASSIGN_OR_RETURN(enc.position_, get("embeddings.position_embeddings.weight",
                                                 {cfg.max_position_embeddings, h}));
    VANTOREL_ASSIGN_OR_RETURN(
        enc.token_type_, get("embeddings.token_type_embeddings.weight", {cfg.type_vocab_size, h}));
    VANTOREL_TRY(get_norm("embeddings.LayerNorm", enc.emb_ln_w_, enc.emb_ln_b_));
    for (int64_t l = 0; l < cfg.num_layers; ++l) {
        const std::string p = "encoder.layer." + std::to_string(l) + ".";
        Layer layer;
        Tensor qkv[3], qkv_bias[3];
        const char* names[3] = {"query", "key", "value"};
        for (int i = 0; i < 3; ++i) {
            const std::string base = p + "attention.self." + names[i];
            VANTOREL_ASSIGN_OR_RETURN(qkv[i], get(base + ".weight", {h, h}));
            VANTOREL_ASSIGN_OR_RETURN(qkv_bias[i], get(base + ".bias", {h}));
        }
        // Stacking the three h x h matrices gives one of 3h rows, so a single product per layer
        // yields query, key and value side by side in each output row. The biases are joined in
        // the same order and must stay in step with it.
        VANTOREL_ASSIGN_OR_RETURN(layer.qkv_w, PackedMatrix::pack_stacked(qkv, &arena));
        VANTOREL_ASSIGN_OR_RETURN(layer.qkv_b, concat(qkv_bias, 0));
        VANTOREL_ASSIGN_OR_RETURN(Tensor out_w, get(p + "attention.output.dense.weight", {h, h}));
        VANTOREL_ASSIGN_OR_RETURN(layer.out_w, PackedMatrix::pack(out_w, &arena));
        VANTOREL_ASSIGN_OR_RETURN(layer.out_b, get(p + "attention.output.dense.bias", {h}));
        VANTOREL_TRY(get_norm(p + "attention.output.LayerNorm", layer.ln1_w, layer.ln1_b));
        // Weight shapes are outputs by inputs, so this one widens h to inter and the next one, {h,
        // inter}, narrows it back.
        VANTOREL_ASSIGN_OR_RETURN(Tensor inter_w, get(p + "intermediate.dense.weight", {inter, h}));
        VANTOREL_ASSIGN_OR_RETURN(layer.inter_w, PackedMatrix::pack(inter_w, &arena));
        VANTOREL_ASSIGN_OR_RETURN(layer.inter_b, get(p + "intermediate.dense.bias", {inter}));
        VANTOREL_ASSIGN_OR_RETURN(Tensor ffn_w, get(p + "output.dense.weight", {h, inter}));
        VANTOREL_ASSIGN_OR_RETURN(layer.ffn_w, PackedMatrix::pack(ffn_w, &arena));
        VANTOREL_ASSIGN_OR_RETURN(layer.ffn_b, get(p + "output.dense.bias", {h}));
        VANTOREL_TRY(get_norm(p + "output.LayerNorm", layer.ln2_w, layer.ln2_b));
        enc.layers_.push_back(std::move(layer));
    }
    return enc;
}

Result<Tensor> TextEncoder::forward(std::span<const uint32_t> ids,
                                    std::span<const uint32_t> type_ids,
                                    std::span<const uint32_t> mask, int64_t batch,
                                    int64_t length) const {
    const auto n = static_cast<size_t>(batch * length);
    if (batch <= 0 || length <= 0 || ids.size() != n || type_ids.size() != n || mask.size() != n)
        return make_error("encoder input of {} ids, {} type ids and {} mask values for {} x {}",
                          ids.size(), type_ids.size(), mask.size(), batch, length);
    const int64_t h = config_.hidden_size;
    // Position ids: 0.. for BERT; for XLM-RoBERTa pad_token_id + 1.. over non-padding ids,
    // pad_token_id at padding ids.
    std::vector<uint32_t> positions(n);
    for (int64_t b = 0; b < batch; ++b) {
        int64_t count = 0;
        for (int64_t t = 0; t < length; ++t) {
            const auto i = static_cast<size_t>(b * length + t);
            int64_t pos = t;
            if (config_.family == EncoderFamily::XlmRoberta) {
                // With padding id 1, the ids 0, 5, 2, 1, 1 get positions 2, 3, 4, 1, 1. The count
                // restarts for each sequence.
                const bool real = ids[i] != static_cast<uint32_t>(config_.pad_token_id);
                count += real ? 1 : 0;
                pos = real ? count + config_.pad_token_id : config_.pad_token_id;
            }
            // The test is on the position, not the length, so an XLM-RoBERTa sequence padded
            // beyond the table still passes while its real tokens fit.
            if (pos >= config_.max_position_embeddings)
                return make_error("a sequence of {} tokens exceeds the {} positions of the model",
                                  length, config_.max_position_embeddings);
            positions[i] = static_cast<uint32_t>(pos);
        }
    }
    for (uint32_t t : type_ids)
        if (t >= config_.type_vocab_size)
            return make_error("token type {} is outside the {} types of the model", t,
                              config_.type_vocab_size);
    VANTOREL_ASSIGN_OR_RETURN(Tensor x, embedding(word_, ids));
    VANTOREL_ASSIGN_OR_RETURN(Tensor pos, embedding(position_, positions));
    VANTOREL_ASSIGN_OR_RETURN(Tensor typ, embedding(token_type_, type_ids));
    VANTOREL_TRY(add_inplace(x, pos));
    VANTOREL_TRY(add_inplace(x, typ));
    VANTOREL_ASSIGN_OR_RETURN(x, layer_norm(x, emb_ln_w_, &emb_ln_b_, config_.layer_norm_eps));

    std::vector<float> key_mask(mask.begin(), mask.end());
    // The layers write through this pointer, so x itself holds the result at the end and no copy
    // back is needed.
    float* rows = x.mutable_f32();
    // With at least as many sequences as threads, each thread takes whole sequences through
    // every layer: no waiting between the steps of a layer, and a sequence's activations
    // stay in its thread's cache. The sequences left over run with every step split over
    // the pool.
    const int threads = compute_threads();
    // With 4 threads, a batch of 10 gives 8 whole sequences and 2 left over; a batch of 3 gives 0,
    // and so does a single thread.
    const int64_t whole = threads > 1 && batch >= threads ? batch - batch % threads : 0;
    if (whole > 0) {
        parallel_for(
            whole, 1,
            [&](int64_t first, int64_t last) {
                // A sequence takes length rows of h floats in x but length single values in the
                // mask, hence the two offsets. The ranges do not overlap, so no locking is needed.
                run_layers(rows + first * length * h, last - first, length,
                           key_mask.data() + first * length);
            },
            1);
    }
    if (whole < batch)
        run_layers(rows + whole * length * h, batch - whole, length,
                   key_mask.data() + whole * length);
    return x.reshape({batch, length, h});
}

void TextEncoder::run_layers(float* x, int64_t seqs, int64_t length, const float* key_mask) const {
    const int64_t h = config_.hidden_size, heads = config_.num_heads, hd = h / heads;
    const int64_t n = seqs * length;
    // The usual attention scaling by the square root of the head size: 64 gives 1/8.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    Scratch qkv(static_cast<size_t>(n * 3 * h)), ctx(static_cast<size_t>(n * h));
    for (const Layer& layer : layers_) {
        GemmEpilogue proj;
        proj.bias = layer.qkv_b.f32();
        gemm(x, h, n, layer.qkv_w, qkv.data(), 3 * h, proj);
        // x must still hold the layer's input after this step, because finish_rows adds it back as
        // the residual. That is why the result goes to ctx.
        packed_self_attention_rows(qkv.data(), 3 * h, seqs, length, heads, hd, key_mask, false,
                                   scale, ctx.data(), h);
        // The rest of the layer works row by row: on the calling thread inside a part, else
        // over blocks of rows in parallel when each thread gets enough of them to reuse the
        // weights, else as whole products split over the pool.
        const int threads = in_parallel_part() ? 1 : compute_threads();
        constexpr int64_t kMinRowsPerThread = 32;
        // With 8 threads the split starts at 256 rows; 200 rows go through finish_rows in one
        // call.
        if (threads > 1 && n >= kMinRowsPerThread * threads) {
            parallel_for(
                n, 16,
                [&](int64_t first, int64_t last) {
                    finish_rows(layer, x, ctx.data(), first, last - first);
                },
                1);
        } else {
            finish_rows(layer, x, ctx.data(), 0, n);
        }
    }
}

// Takes rows first to first + count through the output projection, the feed-forward step and both
// norms. It writes just those rows of x and its own scratch, so calls on separate ranges can run
// together.
void TextEncoder::finish_rows(const Layer& layer, float* x, const float* ctx, int64_t first,
                              int64_t count) const {
    const int64_t h = config_.hidden_size, inter = config_.intermediate_size;
    const float eps = config_.layer_norm_eps;
    float* xr = x + first * h;
    Scratch tmp(static_cast<size_t>(count * h)), mid(static_cast<size_t>(count * inter));
    // x = norm(x + ctx · Woᵀ + b), each block of rows normalised as soon as it is complete.
    auto norm_into_x = [&](const Tensor& w, const Tensor& b) {
        // The two tensors are captured by value because the parameters are gone once norm_into_x
        // returns; the copies share the weight memory. Here r counts from the start of this block,
        // as tmp and xr do.
        return [&, w, b](int64_t r, int64_t rows) {
            layer_norm_rows(tmp.data() + r * h, rows, h, w.f32(), b.f32(), eps, xr + r * h);
        };
    };
    GemmEpilogue out;
    out.bias = layer.out_b.f32();
    // xr is both the residual and the place the norm writes to. This works because a row is
    // normalised once its sum in tmp is complete, when its old value is no longer needed.
    out.residual = xr;
    out.ld_residual = h;
    out.rows_done = norm_into_x(layer.ln1_w, layer.ln1_b);
    gemm(ctx + first * h, h, count, layer.out_w, tmp.data(), h, out);
    GemmEpilogue up;
    up.bias = layer.inter_b.f32();
    up.activation = config_.activation;
    // Reads the rows the first norm has just written, so it has to follow that product.
    gemm(xr, h, count, layer.inter_w, mid.data(), inter, up);
    GemmEpilogue down;
    down.bias = layer.ffn_b.f32();
    down.residual = xr;
    down.ld_residual = h;
    down.rows_done = norm_into_x(layer.ln2_w, layer.ln2_b);
    // tmp can be reused, since the first norm has already moved its results into xr. The residual
    // is now the output of that norm, not the layer's input.
    gemm(mid.data(), inter, count, layer.ffn_w, tmp.data(), h, down);
}

}  // namespace vantorel::ml
