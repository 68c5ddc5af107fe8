/*
 * Runs the two halves of a vision-language model from a GGUF file: an image encoder that turns
 * pixels into rows of text width, and a decoder that turns such rows into logits. The
 * configuration is read and checked first, then load() checks and keeps the tensors listed by the
 * tensor table, so later lookups by name rely on that table. encode_image() and embed_tokens()
 * leave the decoder state alone. decode() needs a reset() before each new sequence, then advances
 * the key/value caches and their shared position count with each call. The decoder works in member
 * buffers, so one model can run only one decode at a time.
 */
#include "ml/moondream_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ml/tensor/attention.h"
#include "ml/tensor/linear.h"
#include "ml/tensor/quant_kernels.h"
#include "ml/tensor/weight_check.h"

namespace vantorel::ml {

namespace {

// These prefixes end in a dot, so callers append the rest of a tensor name directly.
constexpr const char* kVisual = "vision_encoder.encoder.model.visual.";
constexpr const char* kProjection = "vision_encoder.projection.mlp.";
constexpr const char* kText = "text_model.transformer.";
constexpr const char* kHead = "text_model.lm_head.";

// Bounds on sizes read from a file, far above the published model and low enough that no
// product of them overflows or asks for absurd memory.
constexpr int64_t kMaxWidth = 1 << 16;
constexpr int64_t kMaxBlocks = 1 << 10;
constexpr int64_t kMaxVocab = 1 << 20;

// One integer setting: its metadata key, the config member it fills and the largest accepted
// value, inclusive. The smallest is 1 for every row.
struct IntField {
    const char* key;
    int64_t MoondreamConfig::*field;
    int64_t max;
};

// The image size, patch size and rotary base have no row here, so they keep the published values
// whatever the file says.
constexpr IntField kIntFields[] = {
    {"moondream.vision.embedding_length", &MoondreamConfig::vision_width, kMaxWidth},
    {"moondream.vision.block_count", &MoondreamConfig::vision_blocks, kMaxBlocks},
    {"moondream.vision.head_count", &MoondreamConfig::vision_heads, kMaxWidth},
    {"moondream.vision.feed_forward_length", &MoondreamConfig::vision_mlp, kMaxWidth},
    {"moondream.projection.feed_forward_length", &MoondreamConfig::projection_hidden, kMaxWidth},
    {"moondream.text.embedding_length", &MoondreamConfig::text_width, kMaxWidth},
    {"moondream.text.block_count", &MoondreamConfig::text_blocks, kMaxBlocks},
    {"moondream.text.head_count", &MoondreamConfig::text_heads, kMaxWidth},
    {"moondream.text.feed_forward_length", &MoondreamConfig::text_mlp, kMaxWidth},
    {"moondream.text.rope.dimension_count", &MoondreamConfig::rotary_dim, kMaxWidth},
    {"moondream.text.vocab_size", &MoondreamConfig::vocab, kMaxVocab},
    {"moondream.text.context_length", &MoondreamConfig::max_positions, kMaxWidth},
};

}  // namespace

// Starts from the published configuration and overwrites only what the file states, so a missing
// key is not an error while a present but bad one is. Relations between fields are checked at the
// end, because either side of a relation may come from the file or from the defaults.
Result<MoondreamConfig> moondream_config_from_gguf(const GgufFile& file) {
    MoondreamConfig c = MoondreamConfig::published();
    for (const IntField& f : kIntFields) {
        const GgufValue* v = file.find(f.key);
        if (v == nullptr) continue;
        auto n = v->as_integer();
        if (!n.ok()) return make_error("metadata {}: {}", f.key, n.error().message());
        // Zero has to be refused here: the head counts are divisors in the checks below.
        if (*n <= 0 || *n > f.max)
            return make_error("metadata {} is {}, outside 1 to {}", f.key, *n, f.max);
        c.*f.field = *n;
    }
    // Kept out of the integer table because 0 is a valid token id, and the member is 32 bits wide,
    // so the range differs.
    if (const GgufValue* v = file.find("moondream.text.endoftext_token_id")) {
        auto n = v->as_integer();
        if (!n.ok() || *n < 0 || *n > std::numeric_limits<uint32_t>::max())
            return make_error("metadata moondream.text.endoftext_token_id is not a token id");
        c.endoftext_token = static_cast<uint32_t>(*n);
    }
    if (const GgufValue* v = file.find("moondream.layer_norm_epsilon")) {
        auto e = v->as_f32();
        // Written as !(e > 0) rather than e <= 0 so that NaN, which fails each comparison, is
        // rejected too.
        if (!e.ok() || !(*e > 0.0f) || *e > 1.0f)
            return make_error(
                "metadata moondream.layer_norm_epsilon is not a small positive number");
        c.layer_norm_eps = *e;
    }
    if (c.vision_width % c.vision_heads != 0)
        return make_error("vision width {} is not a multiple of its {} heads", c.vision_width,
                          c.vision_heads);
    if (c.text_width % c.text_heads != 0)
        return make_error("text width {} is not a multiple of its {} heads", c.text_width,
                          c.text_heads);
    const int64_t head_dim = c.text_width / c.text_heads;
    // Rotation works on pairs of values, hence the even count, and may cover just part of a head.
    // With width 2048 and 32 heads a head has 64 values: 32 passes, 31 fails as odd and 66 fails
    // as too large.
    if (c.rotary_dim % 2 != 0 || c.rotary_dim > head_dim)
        return make_error("rotary dimension {} must be even and at most the head size {}",
                          c.rotary_dim, head_dim);
    // Ids run from 0 to vocab - 1, so an id equal to the vocabulary size is already outside.
    if (c.endoftext_token >= c.vocab)
        return make_error("end-of-text token {} is outside the vocabulary of {}", c.endoftext_token,
                          c.vocab);
    return c;
}

// The list of tensors the model needs, with shapes derived from the configuration. It drives the
// loading and is also the set of names w() may ask for, so a new lookup needs an entry here.
// Weight matrices are [out, in]: one row per output value.
std::vector<MoondreamTensorEntry> moondream_tensor_table(const MoondreamConfig& c) {
    using U = MoondreamTensorUse;
    std::vector<MoondreamTensorEntry> t;
    auto linear = [&](const std::string& prefix, int64_t out, int64_t in) {
        t.push_back({prefix + ".weight", {out, in}, U::Linear});
        t.push_back({prefix + ".bias", {out}, U::Vector});
    };
    auto norm = [&](const std::string& prefix, int64_t width) {
        t.push_back({prefix + ".weight", {width}, U::Vector});
        t.push_back({prefix + ".bias", {width}, U::Vector});
    };
    const std::string vis = kVisual;
    // One patch is flattened to its three channels of patch_size squared values; a patch size of
    // 14 gives 588 inputs.
    linear(vis + "patch_embed.linear", c.vision_width, 3 * c.patch_size * c.patch_size);
    t.push_back({vis + "pos_embed", {1, c.patches(), c.vision_width}, U::Table});
    for (int64_t i = 0; i < c.vision_blocks; ++i) {
        const std::string b = fmt::format("{}blocks.{}.", vis, i);
        norm(b + "norm1", c.vision_width);
        // Query, key and value come from one fused matrix, so the output is three widths wide.
        linear(b + "attn.qkv", 3 * c.vision_width, c.vision_width);
        linear(b + "attn.proj", c.vision_width, c.vision_width);
        norm(b + "norm2", c.vision_width);
        linear(b + "mlp.fc1", c.vision_mlp, c.vision_width);
        linear(b + "mlp.fc2", c.vision_width, c.vision_mlp);
    }
    norm(vis + "norm", c.vision_width);
    linear(std::string(kProjection) + "fc1", c.projection_hidden, c.vision_width);
    linear(std::string(kProjection) + "fc2", c.text_width, c.projection_hidden);
    t.push_back({std::string(kText) + "embd.wte.weight", {c.vocab, c.text_width}, U::Table});
    for (int64_t i = 0; i < c.text_blocks; ++i) {
        const std::string b = fmt::format("{}h.{}.", kText, i);
        norm(b + "ln", c.text_width);
        linear(b + "mixer.Wqkv", 3 * c.text_width, c.text_width);
        linear(b + "mixer.out_proj", c.text_width, c.text_width);
        linear(b + "mlp.fc1", c.text_mlp, c.text_width);
        linear(b + "mlp.fc2", c.text_width, c.text_mlp);
    }
    norm(std::string(kHead) + "ln", c.text_width);
    linear(std::string(kHead) + "linear", c.vocab, c.text_width);
    return t;
}

Result<MoondreamModel> MoondreamModel::load(std::shared_ptr<const GgufFile> file,
                                            const MoondreamConfig& config) {
    // encode_image() finds the grid by integer division, so a remainder would leave pixels at the
    // right and bottom edges out of every patch.
    if (config.image_size % config.patch_size != 0)
        return make_error("image size {} is not a multiple of the patch size {}", config.image_size,
                          config.patch_size);
    MoondreamModel m;
    m.config_ = config;
    for (const MoondreamTensorEntry& entry : moondream_tensor_table(config)) {
        VANTOREL_TRY(check_tensor_use(*file, entry.name, entry.shape, entry.use));
        // text_block() and decode() read norms and biases through f32() pointers, which is why
        // those are converted below. Weight matrices keep their stored type and are passed on
        // together with it.
        VANTOREL_ASSIGN_OR_RETURN(Tensor t, file->tensor(entry.name));
        // Norms, biases and the position table are small: widened once here.
        if (entry.use == MoondreamTensorUse::Vector ||
            entry.name == std::string(kVisual) + "pos_embed")
            t = t.to_f32();
        m.tensors_.emplace(entry.name, std::move(t));
    }
    // Moved only after the loop, which still reads through `file`.
    m.file_ = std::move(file);
    // The tables cover max_positions positions. reset() refuses a larger capacity, which keeps the
    // positions used by the decoder inside them.
    m.rope_ =
        rope_tables(config.rotary_dim, config.rotary_dim, config.rope_base, config.max_positions);
    for (int64_t i = 0; i < config.text_blocks; ++i) {
        const std::string b = fmt::format("{}h.{}.", kText, i);
        // The decoder's tensors are resolved once here, so that decoding a token needs no name
        // formatting or lookup. The values are positional: swapping two of them still compiles but
        // mixes up the weights.
        m.text_blocks_.push_back({m.w(b + "ln.weight"), m.w(b + "ln.bias"),
                                  m.w(b + "mixer.Wqkv.weight"), m.w(b + "mixer.Wqkv.bias"),
                                  m.w(b + "mixer.out_proj.weight"), m.w(b + "mixer.out_proj.bias"),
                                  m.w(b + "mlp.fc1.weight"), m.w(b + "mlp.fc1.bias"),
                                  m.w(b + "mlp.fc2.weight"), m.w(b + "mlp.fc2.bias")});
        // The cache at index i belongs to text block i. reset() reserves its room before a
        // sequence is decoded.
        m.caches_.emplace_back(config.text_heads, config.text_width / config.text_heads,
                               config.max_positions);
    }
    const std::string head = kHead;
    m.head_ln_w_ = m.w(head + "ln.weight");
    m.head_ln_b_ = m.w(head + "ln.bias");
    m.head_w_ = m.w(head + "linear.weight");
    m.head_b_ = m.w(head + "linear.bias");
    return m;
}

const Tensor& MoondreamModel::w(const std::string& name) const {
    // Every name asked for is in the table that load() checked.
    return tensors_.at(name);
}

// The ml:: qualifier is needed: inside the class the plain name finds this member instead of the
// free function.
Result<Tensor> MoondreamModel::linear(const Tensor& x, const std::string& prefix) const {
    const Tensor& bias = w(prefix + ".bias");
    return ml::linear(x, w(prefix + ".weight"), &bias);
}

Result<Tensor> MoondreamModel::norm(const Tensor& x, const std::string& prefix) const {
    const Tensor& beta = w(prefix + ".bias");
    return layer_norm(x, w(prefix + ".weight"), &beta, config_.layer_norm_eps);
}

// A sequential block: attention is added to the input first, and the MLP then reads the normalised
// sum. This differs from text_block(), where both branches read the same normalised input.
Result<Tensor> MoondreamModel::vision_block(const Tensor& x, int64_t block) const {
    const std::string b = fmt::format("{}blocks.{}.", kVisual, block);
    const int64_t heads = config_.vision_heads, dim = config_.vision_width / heads;
    VANTOREL_ASSIGN_OR_RETURN(Tensor h, norm(x, b + "norm1"));
    VANTOREL_ASSIGN_OR_RETURN(Tensor qkv, linear(h, b + "attn.qkv"));
    VANTOREL_ASSIGN_OR_RETURN(
        Tensor a,
        packed_self_attention(qkv, 1, heads, {}, 1.0f / std::sqrt(static_cast<float>(dim))));
    VANTOREL_ASSIGN_OR_RETURN(Tensor proj, linear(a, b + "attn.proj"));
    VANTOREL_ASSIGN_OR_RETURN(Tensor y, add(x, proj));
    VANTOREL_ASSIGN_OR_RETURN(h, norm(y, b + "norm2"));
    VANTOREL_ASSIGN_OR_RETURN(Tensor f, linear(h, b + "mlp.fc1"));
    VANTOREL_ASSIGN_OR_RETURN(f, linear(unary(f, Unary::GeluTanh), b + "mlp.fc2"));
    return add(y, f);
}

// Cuts the picture into g x g patches, projects each to the vision width, adds positions, runs the
// blocks and maps the result to the text width. The result is [g * g, text_width], the row width
// decode() expects.
Result<Tensor> MoondreamModel::encode_image(const Tensor& pixels_in) const {
    const int64_t s = config_.image_size, p = config_.patch_size, g = s / p;
    if (pixels_in.dtype() != DType::F32 || pixels_in.shape() != Shape{1, 3, s, s})
        return make_error("image tensor must be f32 [1, 3, {}, {}], got {} {}", s, s,
                          dtype_name(pixels_in.dtype()), shape_string(pixels_in.shape()));
    // The copy below computes raw offsets, which hold only for gap-free channel, row, column
    // order.
    const Tensor pixels = pixels_in.contiguous();
    // Patches in raster order; features by channel, then row and column inside the patch.
    const int64_t features = 3 * p * p;
    Tensor patches = Tensor::empty(DType::F32, {g * g, features});
    const float* src = pixels.f32();
    float* dst = patches.mutable_f32();
    // Each copy moves one row of p pixels. With s = 378 and p = 14, g is 27 and a patch has 588
    // features; for gy = 1, gx = 2, c = 1, py = 3 the source offset is (378 + 14 + 3) * 378 + 28 =
    // 149338 and the target offset is 29 * 588 + 196 + 42 = 17290.
    for (int64_t gy = 0; gy < g; ++gy)
        for (int64_t gx = 0; gx < g; ++gx)
            for (int64_t c = 0; c < 3; ++c)
                for (int64_t py = 0; py < p; ++py)
                    std::copy_n(src + (c * s + gy * p + py) * s + gx * p, p,
                                dst + (gy * g + gx) * features + c * p * p + py * p);
    const std::string vis = kVisual;
    VANTOREL_ASSIGN_OR_RETURN(Tensor x, linear(patches, vis + "patch_embed.linear"));
    // The stored table has a leading axis of 1, dropped here to match the patch rows. Its order
    // must be the raster order used above.
    VANTOREL_ASSIGN_OR_RETURN(Tensor pos,
                              w(vis + "pos_embed").reshape({g * g, config_.vision_width}));
    VANTOREL_ASSIGN_OR_RETURN(x, add(x, pos));
    for (int64_t i = 0; i < config_.vision_blocks; ++i) {
        VANTOREL_ASSIGN_OR_RETURN(x, vision_block(x, i));
    }
    VANTOREL_ASSIGN_OR_RETURN(x, norm(x, vis + "norm"));
    const std::string proj = kProjection;
    VANTOREL_ASSIGN_OR_RETURN(x, linear(x, proj + "fc1"));
    return linear(unary(x, Unary::GeluTanh), proj + "fc2");
}

Result<Tensor> MoondreamModel::embed_tokens(std::span<const uint32_t> ids) const {
    return embedding(w(std::string(kText) + "embd.wte.weight"), ids);
}

// Starts a new sequence: empties each block's cache, reserves room for `capacity` positions and
// sets the position count back to 0. The capacity must cover the prompt rows plus the tokens
// decoded after them, since decode() does not grow it.
Status MoondreamModel::reset(int64_t capacity) {
    if (capacity <= 0 || capacity > config_.max_positions)
        return make_error("a decoder context of {} positions is outside 1 to {}", capacity,
                          config_.max_positions);
    for (KvCache& cache : caches_) {
        cache.clear();
        VANTOREL_TRY(cache.reserve(capacity));
    }
    cache_capacity_ = capacity;
    cache_len_ = 0;
    return {};
}

namespace {

// A product on raw rows: x [rows, k] times the weights (rows of k values) plus the bias,
// into out (rows `stride` apart), added to it when `accumulate`.
LinearPart part_of(const Tensor& w, const Tensor& bias, float* out, int64_t stride,
                   bool accumulate = false) {
    // The weight goes in as raw rows with its type, while the bias must already be f32, as load()
    // made it. dim(0) is the number of outputs per row.
    return {w.dtype(), w.raw(), w.dim(0), bias.f32(), out, stride, accumulate};
}

}  // namespace

// One parallel block over the rows of x_: attention and MLP both read ln(x), and their
// outputs are added to x_ together with the residual.
Status MoondreamModel::text_block(int64_t block, int64_t len) {
    const TextBlock& t = text_blocks_[static_cast<size_t>(block)];
    KvCache& cache = caches_[static_cast<size_t>(block)];
    const int64_t width = config_.text_width, heads = config_.text_heads, dim = width / heads;
    const int64_t mlp = config_.text_mlp, qkv = 3 * width;
    // h_ takes the normalised copy before x_ changes, so x_ can serve as the residual that both
    // branches add to.
    layer_norm_rows(x_.data(), len, width, t.ln_w.f32(), t.ln_b.f32(), config_.layer_norm_eps,
                    h_.data());
    // The fused query/key/value projection and the MLP's first matrix share their input.
    const LinearPart first[] = {part_of(t.qkv_w, t.qkv_b, qkv_.data(), qkv),
                                part_of(t.fc1_w, t.fc1_b, mlp_.data(), mlp)};
    linear_rows_grouped(first, width, h_.data(), len);
    // Each row of qkv_ holds query, key and value side by side. With width 2048 the key starts at
    // 2048, the value at 4096 and the next row at 6144, hence the stride of three widths.
    float* q = qkv_.data();
    float* k = q + width;
    // New rows start at position cache_len_. Queries and keys are both rotated, and keys before
    // they are cached, so cached keys need no further rotation on later calls.
    VANTOREL_TRY(apply_rope_rows(q, len, qkv, heads, dim, rope_, cache_len_, RopeLayout::RotateHalf,
                                 config_.rotary_dim));
    VANTOREL_TRY(apply_rope_rows(k, len, qkv, heads, dim, rope_, cache_len_, RopeLayout::RotateHalf,
                                 config_.rotary_dim));
    // The append comes before the attention so that the new positions find their own keys and
    // values in the cache.
    VANTOREL_TRY(cache.append(k, qkv, q + 2 * width, qkv, len));
    VANTOREL_TRY(cached_attention(q, qkv, len, heads, cache,
                                  1.0f / std::sqrt(static_cast<float>(dim)), attn_.data(), width));
    // The decoder uses the erf form of GELU and the vision side the tanh form; exchanging them
    // would change the outputs.
    unary_rows_inplace(mlp_.data(), len * mlp, Unary::GeluErf);
    // Accumulating into x_ performs the residual addition. The MLP input was computed earlier, so
    // this write does not affect it.
    const LinearPart out = part_of(t.out_w, t.out_b, x_.data(), width, true);
    linear_rows_grouped(std::span<const LinearPart>(&out, 1), width, attn_.data(), len);
    const LinearPart down = part_of(t.fc2_w, t.fc2_b, x_.data(), width, true);
    linear_rows_grouped(std::span<const LinearPart>(&down, 1), mlp, mlp_.data(), len);
    return ok_status();
}

// Runs the given rows, a whole prompt or one token, through the blocks after the positions already
// cached. Only the last row yields logits, [1, vocab], as that is the one predicting the next
// token.
Result<Tensor> MoondreamModel::decode(const Tensor& x_in) {
    if (x_in.dtype() != DType::F32 || x_in.rank() != 2 || x_in.dim(1) != config_.text_width ||
        x_in.dim(0) == 0)
        return make_error("decoder input must be f32 [positions, {}], got {}", config_.text_width,
                          shape_string(x_in.shape()));
    const int64_t len = x_in.dim(0), width = config_.text_width;
    // Checked before the buffers or caches are touched. With a capacity of 12 and 10 cached
    // positions, 2 new rows fit and 3 are refused.
    if (cache_len_ + len > cache_capacity_)
        return make_error("decoder context full: {} cached and {} new positions exceed {}",
                          cache_len_, len, cache_capacity_);
    // Buffers grow but do not shrink, so after a long prompt they hold stale values past the
    // current rows. Work from `len`, not from the buffer size.
    const auto rows = [len](std::vector<float>& buf, int64_t n) {
        if (buf.size() < static_cast<size_t>(len * n)) buf.resize(static_cast<size_t>(len * n));
    };
    rows(x_, width);
    rows(h_, width);
    rows(qkv_, 3 * width);
    rows(mlp_, config_.text_mlp);
    rows(attn_, width);
    // text_block() updates x_ in place, so the input is copied and the caller's tensor stays
    // unchanged.
    const Tensor x = x_in.contiguous();
    std::copy_n(x.f32(), len * width, x_.data());
    for (int64_t i = 0; i < config_.text_blocks; ++i) VANTOREL_TRY(text_block(i, len));
    // Advanced only after the last block, because each block takes this count as the position of
    // its first new row.
    cache_len_ += len;
    // For 3 rows of width 2048 the last one starts at 4096. Only this row is normalised, into the
    // front of h_, and multiplied by the vocabulary matrix, which spares that product for the
    // other prompt rows.
    const float* last = x_.data() + (len - 1) * width;
    layer_norm_rows(last, 1, width, head_ln_w_.f32(), head_ln_b_.f32(), config_.layer_norm_eps,
                    h_.data());
    Tensor logits = Tensor::empty(DType::F32, {1, config_.vocab});
    const LinearPart head = part_of(head_w_, head_b_, logits.mutable_f32(), config_.vocab);
    linear_rows_grouped(std::span<const LinearPart>(&head, 1), width, h_.data(), 1);
    return logits;
}

}  // namespace vantorel::ml
