/*
 * Loads the weight matrices once, then turns token ids into logits on the CPU. Loading goes from
 * from_gguf, which supplies the sizes and a tensor source, to from_tensors, which checks each
 * tensor and stores it in the place slot picks. A pass starts in forward_into: embedding rows are
 * widened into the shared buffer x, each layer rewrites x in place and appends to its own cache,
 * and the last row is projected to the vocabulary. The layers take their position from their
 * caches, so those must be cleared before a new sequence and must advance together.
 */
#include "llm/quantized_qwen2_patched.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "ml/tensor/attention.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tensor/linear.h"
#include "ml/tensor/quant.h"
#include "ml/tensor/quant_kernels.h"
#include "ml/tensor/weight_arena.h"

namespace vantorel::llm {

namespace {

// Lengthens only, so a one-token step after a long prompt keeps the storage. The vector may then
// hold stale values past the current rows: callers go by their row count, not by size().
void grow(std::vector<float>& v, int64_t n) {
    if (v.size() < static_cast<size_t>(n)) v.resize(static_cast<size_t>(n));
}

// The matrix `t` (contiguous) copied into a block of `arena` in the layout its kernels read
// fastest (kernel_layout: for Q5_0 and Q4_K the same bytes in another order, unpacked with
// fewer instructions, every product unchanged).
Result<ml::Tensor> copied(const ml::Tensor& t, ml::WeightArena& arena) {
    // The returned tensor takes this pointer over. The arena is a local of from_gguf and ends
    // before the model is used, so the block has to keep its own memory alive.
    std::shared_ptr<uint8_t> block;
    try {
        block = arena.allocate(t.nbytes());
    } catch (const std::bad_alloc&) {
        return make_error("no memory for the {} bytes of a {} weight matrix", t.nbytes(),
                          ml::shape_string(t.shape()));
    }
    // Over the pool, about 2 MB at a time: the copy's first touches fault in (and zero) the
    // huge pages.
    const auto* from = static_cast<const uint8_t*>(t.raw());
    uint8_t* to = block.get();
    const int64_t k = t.dim(1);
    const auto row_bytes = static_cast<int64_t>(ml::dtype_bytes(t.dtype(), k).value_or(0));
    if (row_bytes == 0) {  // rows not whole blocks: kept as they are for the check to refuse
        std::memcpy(to, from, t.nbytes());
        return ml::Tensor::empty_over(std::move(block), t.dtype(), t.shape());
    }
    // The grain is whole rows: rows of 1,000 bytes give 2,097,152 / 1,000 = 2,097 rows a piece,
    // and a row above 2 MB gives 0, raised to 1. The early return above keeps the divisor from
    // being zero.
    ml::parallel_for(
        t.dim(0), std::max<int64_t>(1, (int64_t{2} << 20) / row_bytes),
        [&](int64_t b, int64_t e) {
            // Source and destination use the same row offset, so each range writes its own rows
            // only and the threads need no lock.
            ml::to_kernel_layout(t.dtype(), from + b * row_bytes, e - b, k, to + b * row_bytes);
        },
        1);
    // The tensor carries the type of the new layout, not that of `t`. Later products and row
    // lookups go by this type; under the old one they would read the rearranged bytes in the wrong
    // order.
    return ml::Tensor::empty_over(std::move(block), ml::kernel_layout(t.dtype()), t.shape());
}

std::vector<float> widened(const ml::Tensor& t) {
    const ml::Tensor f = t.to_f32();
    return std::vector<float>(f.f32(), f.f32() + f.numel());
}

// One product of a layer: `rows` rows of x against the weights (and bias), into `out`, or
// added to it.
ml::LinearPart part_of(const ml::Tensor& w, const std::vector<float>* bias, float* out,
                       bool accumulate = false) {
    // The part holds bare pointers: the weights, the bias and `out` must stay in place until the
    // product has run.
    return {w.dtype(), w.raw(), w.dim(0), bias ? bias->data() : nullptr, out, 0, accumulate};
}

void multiply(std::span<const ml::LinearPart> parts, int64_t k, const float* x, int64_t rows) {
    ml::linear_rows_grouped(parts, k, x, rows);
}

}  // namespace

ml::RopeTables precomput_freqs_cis(int64_t head_dim, float freq_base, int64_t context_length) {
    return ml::rope_tables(head_dim, head_dim, freq_base, context_length);
}

// Called before a pass takes pointers into the buffers, since growing may move them. With 14 heads
// of 64 values and 2 key/value heads, a query row has 896 values but a key or value row only 128.
void Qwen2Buffers::size_for(const Qwen2Config& c, int64_t rows) {
    const int64_t kv = c.kv_heads * c.head_dim();
    for (auto* b : {&x, &h, &attn}) grow(*b, rows * c.hidden);
    grow(q, rows * c.hidden);
    grow(k, rows * kv);
    grow(v, rows * kv);
    grow(gate, rows * c.ffn);
    grow(up, rows * c.ffn);
}

// `x` must not lie in the gate or up buffer, as both are overwritten while it is read. The layer
// passes h as input and x as residual.
void Mlp::forward(const float* x, int64_t rows, Qwen2Buffers& b, float* residual) const {
    const int64_t hidden = gate.dim(1), ffn = gate.dim(0);
    // Gate and up share their input: one region, the input quantised once.
    const ml::LinearPart first[] = {part_of(gate, nullptr, b.gate.data()),
                                    part_of(up, nullptr, b.up.data())};
    multiply(first, hidden, x, rows);
    // The gate buffer now holds the activated product and is the input of the down projection; up
    // is no longer needed.
    ml::silu_mul_inplace(b.gate.data(), b.up.data(), rows * ffn);
    const ml::LinearPart last = part_of(down, nullptr, residual, true);
    multiply(std::span<const ml::LinearPart>(&last, 1), ffn, b.gate.data(), rows);
}

Status LayerWeights::apply_rotary_emb(float* x, int64_t rows, int64_t n_heads, int64_t pos) const {
    return ml::apply_rope_rows(x, rows, n_heads * head_dim, n_heads, head_dim, *rope, pos,
                               ml::RopeLayout::RotateHalf, head_dim);
}

Status LayerWeights::forward(int64_t rows, Qwen2Buffers& b) {
    // The position is read before the append below moves it. With 10 positions cached, a slice of
    // 3 rows is rotated as positions 10, 11 and 12.
    const int64_t hidden = heads * head_dim, kv = kv_heads * head_dim, pos = cache.size();
    // The normalised rows go to h, so x keeps the unnormalised ones that the attention output is
    // added to.
    ml::rms_norm_rows(b.x.data(), rows, hidden, attn_norm.data(), rms_eps, b.h.data());
    const ml::LinearPart qkv[] = {part_of(query, &query_bias, b.q.data()),
                                  part_of(key, &key_bias, b.k.data()),
                                  part_of(value, &value_bias, b.v.data())};
    multiply(qkv, hidden, b.h.data(), rows);
    // Queries and keys are rotated, values are not. This comes before the append, so the cache
    // stores keys already turned to their own positions and later slices use them unchanged.
    VANTOREL_TRY(apply_rotary_emb(b.q.data(), rows, heads, pos));
    VANTOREL_TRY(apply_rotary_emb(b.k.data(), rows, kv_heads, pos));
    VANTOREL_TRY(cache.append(b.k.data(), kv, b.v.data(), kv, rows));
    // Runs after the append, so that the rows find their own keys in the cache. The scale for
    // heads of 64 values is 1 / 8 = 0.125.
    VANTOREL_TRY(ml::cached_attention(b.q.data(), hidden, rows, heads, cache,
                                      1.0f / std::sqrt(static_cast<float>(head_dim)), b.attn.data(),
                                      hidden));
    // Accumulating into x is the residual connection; a plain write would lose the layer's input.
    const ml::LinearPart out = part_of(output, nullptr, b.x.data(), true);
    multiply(std::span<const ml::LinearPart>(&out, 1), hidden, b.attn.data(), rows);
    // Reads x with the attention output already added, and reuses h, whose earlier rows are spent.
    ml::rms_norm_rows(b.x.data(), rows, hidden, ffn_norm.data(), rms_eps, b.h.data());
    mlp.forward(b.h.data(), rows, b, b.x.data());
    return ok_status();
}

Result<ModelWeights> ModelWeights::from_gguf(std::shared_ptr<const ml::GgufFile> file,
                                             ml::ComputeDevice device) {
    if (device != ml::ComputeDevice::Cpu)
        return make_error("the quantised Qwen2 model runs on the CPU, not on {}",
                          ml::device_name(device));
    VANTOREL_ASSIGN_OR_RETURN(Qwen2Config config, qwen2_config_from_gguf(*file));
    // The vocabulary and the feed-forward width are the shapes of two tensors; every tensor
    // is checked against them below.
    const auto rows_of = [&](const char* name) -> Result<int64_t> {
        const ml::GgufTensorInfo* t = file->find_tensor(name);
        if (t == nullptr) return ml::missing_tensor(name);
        if (t->shape.size() != 2)
            return make_error("tensor {} has shape {}, expected a matrix", name,
                              ml::shape_string(t->shape));
        return t->shape[0];
    };
    VANTOREL_ASSIGN_OR_RETURN(config.vocab, rows_of("token_embd.weight"));
    // Without blocks there is no blk.0 tensor to measure, and the lookup would fail.
    if (config.blocks > 0) {
        VANTOREL_ASSIGN_OR_RETURN(config.ffn, rows_of("blk.0.ffn_gate.weight"));
    }
    // The matrices (the embedding table among them) are copied out of the file, in their
    // kernels' layouts, into memory backed by huge pages: a decoding step streams every one of them
    // once, and over the file's small pages each thread's stream stalled at every page boundary on
    // its address translation and its prefetcher's restart. The vectors are widened copies, so the
    // model keeps nothing of the file.
    ml::WeightArena arena;
    TensorSource source;
    source.name = qwen2_gguf_name;
    // The references to `file` and `arena` hold because from_tensors calls find only while it
    // runs. A missing tensor is an empty result, not an error: the caller knows which entries are
    // optional.
    source.find = [&file, &arena](const std::string& name) -> Result<std::optional<ml::Tensor>> {
        if (file->find_tensor(name) == nullptr) return std::optional<ml::Tensor>();
        VANTOREL_ASSIGN_OR_RETURN(ml::Tensor t, file->tensor(name));
        // Other ranks stay views into the file until from_tensors widens them into vectors, so
        // this source needs no owner.
        if (t.rank() == 2) {
            VANTOREL_ASSIGN_OR_RETURN(t, copied(t, arena));
        }
        return std::optional<ml::Tensor>(std::move(t));
    };
    return from_tensors(config, source);
}

Result<ModelWeights> ModelWeights::from_tensors(const Qwen2Config& config,
                                                const TensorSource& source) {
    // Comes first because these sizes set the rotary tables, the layer count and the expected
    // shapes.
    VANTOREL_TRY(check_qwen2_config(config));
    ModelWeights m;
    m.config_ = config;
    m.owner_ = source.owner;
    auto rope = std::make_shared<const ml::RopeTables>(
        precomput_freqs_cis(config.head_dim(), config.rope_base, config.context_length));
    m.layers_.resize(static_cast<size_t>(config.blocks));
    for (const Qwen2TensorEntry& entry : qwen2_tensor_table(config)) {
        const std::string name = source.name(entry);
        VANTOREL_ASSIGN_OR_RETURN(std::optional<ml::Tensor> found, source.find(name));
        if (!found) {
            // The slot stays as constructed; for the output matrix that is the undefined tensor
            // tested after the loop.
            if (entry.optional) continue;
            return ml::missing_tensor(name);
        }
        const ml::Tensor& t = *found;
        // The forward pass takes shapes and types on trust from here: it sizes its buffers from
        // the configuration and does not compare them again.
        VANTOREL_TRY(ml::check_tensor_use(name, t.dtype(), t.shape(), entry.shape, entry.use));
        const auto slot = m.slot(entry);
        if (auto* v = std::get_if<std::vector<float>*>(&slot))
            **v = widened(t);
        else
            *std::get<ml::Tensor*>(slot) = t;
    }
    if (!m.output_.defined()) {
        // Tied embeddings: the table, still in its blocks, is the output matrix too.
        Qwen2TensorEntry tied{
            Qwen2Weight::TokenEmbedding, -1, {config.vocab, config.hidden}, ml::TensorUse::Linear};
        // The table passed the check for its own entry's use; serving as a product's matrix is a
        // second use with its own demands on the type.
        VANTOREL_TRY(ml::check_tensor_use(source.name(tied), m.token_embedding_.dtype(),
                                          m.token_embedding_.shape(), tied.shape, tied.use));
        m.output_ = m.token_embedding_;
    }
    for (LayerWeights& l : m.layers_) {
        l.heads = config.heads;
        l.kv_heads = config.kv_heads;
        l.head_dim = config.head_dim();
        l.rms_eps = static_cast<float>(config.rms_eps);
        l.rope = rope;
        // The capacity is the context length, the same limit the rotary tables cover and
        // check_context enforces.
        l.cache = ml::KvCache(config.kv_heads, config.head_dim(), config.context_length);
    }
    return m;
}

// The alternative returned decides the storage: from_tensors keeps a tensor as it is and widens
// what goes to a vector.
std::variant<ml::Tensor*, std::vector<float>*> ModelWeights::slot(const Qwen2TensorEntry& e) {
    using W = Qwen2Weight;
    LayerWeights& l = layers_[static_cast<size_t>(std::max<int64_t>(e.block, 0))];
    switch (e.weight) {
        case W::TokenEmbedding:
            return &token_embedding_;
        case W::OutputNorm:
            return &output_norm_;
        case W::Output:
            return &output_;
        case W::AttnQ:
            return &l.query;
        case W::AttnK:
            return &l.key;
        case W::AttnV:
            return &l.value;
        case W::AttnQBias:
            return &l.query_bias;
        case W::AttnKBias:
            return &l.key_bias;
        case W::AttnVBias:
            return &l.value_bias;
        case W::AttnOutput:
            return &l.output;
        case W::FfnGate:
            return &l.mlp.gate;
        case W::FfnDown:
            return &l.mlp.down;
        case W::FfnUp:
            return &l.mlp.up;
        case W::AttnNorm:
            return &l.attn_norm;
        case W::FfnNorm:
            return &l.ffn_norm;
    }
    return &token_embedding_;
}

// With a context of 4,096, 6 ids at position 4,090 end at 4,095 and pass; 7 ids would reach 4,096
// and are refused.
Status ModelWeights::check_context(int64_t pos, int64_t len) const {
    if (pos + len > config_.context_length)
        return make_error("positions {} to {} pass the context length of {}", pos, pos + len - 1,
                          config_.context_length);
    return ok_status();
}

// The first layer speaks for all of them, since a completed pass appends the same number of rows
// to every cache.
int64_t ModelWeights::cached_positions() const {
    return layers_.empty() ? 0 : layers_.front().cache.size();
}

void ModelWeights::clear_kv_cache() {
    for (LayerWeights& l : layers_) l.cache.clear();
}

// Makes a new tensor on each call; a decoding loop that must not allocate uses forward_into with
// its own storage.
Result<ml::Tensor> ModelWeights::forward(std::span<const uint32_t> ids, int64_t pos) {
    ml::Tensor logits = ml::Tensor::empty(ml::DType::F32, {1, config_.vocab});
    VANTOREL_TRY(forward_into(
        ids, pos, std::span<float>(logits.mutable_f32(), static_cast<size_t>(config_.vocab))));
    return logits;
}

Status ModelWeights::forward_into(std::span<const uint32_t> ids, int64_t pos,
                                  std::span<float> logits) {
    const auto len = static_cast<int64_t>(ids.size());
    const int64_t cached = cached_positions(), hidden = config_.hidden;
    if (len == 0) return make_error("a forward pass needs at least one token id");
    // With 10 positions cached, 0 and 10 are accepted and 7 is refused. The layers number their
    // rows by cache size, so another `pos` would not match the positions really used.
    if (pos != 0 && pos != cached)
        return make_error(
            "a slice at position {} neither starts a sequence nor follows the {} "
            "cached positions",
            pos, cached);
    VANTOREL_TRY(check_context(pos, len));
    // Ids index the embedding table directly below, so one past the end would read outside it.
    // These checks precede the clearing of the caches, so a refused call changes nothing.
    for (uint32_t id : ids)
        if (id >= config_.vocab)
            return make_error("token id {} is outside the vocabulary of {}", id, config_.vocab);
    if (static_cast<int64_t>(logits.size()) != config_.vocab)
        return make_error("{} logits asked for a vocabulary of {}", logits.size(), config_.vocab);
    // Position 0 starts a new sequence even when the caches were not cleared.
    if (pos == 0) clear_kv_cache();
    Qwen2Buffers& b = buffers_;
    b.size_for(config_, len);
    // Each row starts on a block boundary, so the row of id 3 begins at 3 * row_bytes.
    const size_t row_bytes = ml::dtype_bytes(token_embedding_.dtype(), hidden).value_or(0);
    const auto* table = static_cast<const uint8_t*>(token_embedding_.raw());
    for (int64_t i = 0; i < len; ++i)
        ml::dequantize_row(token_embedding_.dtype(),
                           table + ids[static_cast<size_t>(i)] * row_bytes, b.x.data() + i * hidden,
                           hidden);
    // Order matters: each layer's input is what the one before left in x.
    for (LayerWeights& layer : layers_) VANTOREL_TRY(layer.forward(len, b));
    // Only the last position reaches the vocabulary.
    ml::rms_norm_rows(b.x.data() + (len - 1) * hidden, 1, hidden, output_norm_.data(),
                      static_cast<float>(config_.rms_eps), b.h.data());
    // Row 0 of h is the normalised last position, so a single row is multiplied, whatever the
    // slice length. The product overwrites `logits` rather than adding to it.
    const ml::LinearPart head = part_of(output_, nullptr, logits.data());
    multiply(std::span<const ml::LinearPart>(&head, 1), hidden, b.h.data(), 1);
    return ok_status();
}

}  // namespace vantorel::llm
