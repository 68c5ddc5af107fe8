/*
 * Holds what the readers of both file formats share: the limits on the decoder's sizes and the
 * table of tensors built from them. GGUF metadata supplies most sizes, but the feed-forward width
 * and the vocabulary must be filled in before check_qwen2_config can pass. The table should be
 * built from checked sizes, since its shapes are computed from them without further tests. Each
 * entry carries a weight kind and a block number, from which a name is made for the file format at
 * hand.
 */
#include "llm/qwen2_config.h"

#include <fmt/format.h>

namespace vantorel::llm {

namespace {

// Bounds far above every published Qwen2 model (the largest has hidden size 8192, 64 query
// heads, 80 layers, a context of 131072 and a feed-forward width of 29568) and low enough
// that no product of them overflows or asks for absurd memory at load.
constexpr int64_t kMaxHidden = 1 << 16;
constexpr int64_t kMaxHeads = 1 << 10;
constexpr int64_t kMaxBlocks = 1 << 10;
constexpr int64_t kMaxContext = 1 << 18;
constexpr int64_t kMaxFfn = 1 << 18;
// The embedding table shows the headroom: 2^20 rows of 2^16 values are 2^36 elements, far inside
// int64_t.
constexpr int64_t kMaxVocab = 1 << 20;

Result<int64_t> read_u32(const ml::GgufFile& file, const char* key) {
    const ml::GgufValue* v = file.find(key);
    if (v == nullptr) return make_error("cannot find {} in metadata", key);
    VANTOREL_ASSIGN_OR_RETURN(uint32_t n, v->as_u32());
    return static_cast<int64_t>(n);
}

// Must cover the same enumerators as weight_name in the safetensors reader; one left out would get
// an empty name.
const char* weight_suffix(Qwen2Weight w) {
    switch (w) {
        case Qwen2Weight::TokenEmbedding:
            return "token_embd.weight";
        case Qwen2Weight::OutputNorm:
            return "output_norm.weight";
        case Qwen2Weight::Output:
            return "output.weight";
        case Qwen2Weight::AttnQ:
            return "attn_q.weight";
        case Qwen2Weight::AttnK:
            return "attn_k.weight";
        case Qwen2Weight::AttnV:
            return "attn_v.weight";
        case Qwen2Weight::AttnQBias:
            return "attn_q.bias";
        case Qwen2Weight::AttnKBias:
            return "attn_k.bias";
        case Qwen2Weight::AttnVBias:
            return "attn_v.bias";
        case Qwen2Weight::AttnOutput:
            return "attn_output.weight";
        case Qwen2Weight::FfnGate:
            return "ffn_gate.weight";
        case Qwen2Weight::FfnDown:
            return "ffn_down.weight";
        case Qwen2Weight::FfnUp:
            return "ffn_up.weight";
        case Qwen2Weight::AttnNorm:
            return "attn_norm.weight";
        case Qwen2Weight::FfnNorm:
            return "ffn_norm.weight";
    }
    return "";
}

}  // namespace

Status check_qwen2_config(const Qwen2Config& c) {
    // Goes first because the remainders below divide by both counts, and a zero divisor is
    // undefined behaviour.
    if (c.heads <= 0 || c.kv_heads <= 0)
        return make_error("a model with {} query heads and {} key/value heads cannot attend",
                          c.heads, c.kv_heads);
    if (c.heads % c.kv_heads != 0)
        return make_error("{} query heads are not a multiple of the {} key/value heads", c.heads,
                          c.kv_heads);
    // Both ends are allowed, so 1024 query heads pass and 1025 fail. Key/value heads need no row:
    // a positive divisor of the query heads cannot exceed them.
    const struct {
        const char* what;
        int64_t value, max;
    } sizes[] = {
        {"hidden size", c.hidden, kMaxHidden},  {"query head count", c.heads, kMaxHeads},
        {"layer count", c.blocks, kMaxBlocks},  {"context length", c.context_length, kMaxContext},
        {"feed-forward width", c.ffn, kMaxFfn}, {"vocabulary", c.vocab, kMaxVocab}};
    for (const auto& s : sizes)
        if (s.value <= 0 || s.value > s.max)
            return make_error("the model's {} of {} is outside 1 to {}", s.what, s.value, s.max);
    // With 14 heads, hidden size 896 gives heads of 64 values, while 900 leaves a remainder of 4.
    // Only after this test is head_dim() exact.
    if (c.hidden % c.heads != 0)
        return make_error("hidden size {} is not a multiple of the {} query heads", c.hidden,
                          c.heads);
    if (c.head_dim() % 2 != 0)
        return make_error("head dimension {} is odd; rotary positions rotate pairs of values",
                          c.head_dim());
    return ok_status();
}

Result<Qwen2Config> qwen2_config_from_gguf(const ml::GgufFile& file) {
    Qwen2Config c;
    VANTOREL_ASSIGN_OR_RETURN(c.heads, read_u32(file, "qwen2.attention.head_count"));
    VANTOREL_ASSIGN_OR_RETURN(c.kv_heads, read_u32(file, "qwen2.attention.head_count_kv"));
    VANTOREL_ASSIGN_OR_RETURN(c.hidden, read_u32(file, "qwen2.embedding_length"));
    VANTOREL_ASSIGN_OR_RETURN(c.context_length, read_u32(file, "qwen2.context_length"));
    VANTOREL_ASSIGN_OR_RETURN(c.blocks, read_u32(file, "qwen2.block_count"));
    const char* eps_key = "qwen2.attention.layer_norm_rms_epsilon";
    const ml::GgufValue* eps = file.find(eps_key);
    if (eps == nullptr) return make_error("cannot find {} in metadata", eps_key);
    // The stored float widens to double, so 1e-6 from a GGUF file differs slightly from the 1e-6
    // read from config.json.
    VANTOREL_ASSIGN_OR_RETURN(float e, eps->as_f32());
    c.rms_eps = e;
    if (const ml::GgufValue* base = file.find("qwen2.rope.freq_base")) {
        auto b = base->as_f32();
        if (b.ok()) c.rope_base = *b;
    }
    return c;
}

std::vector<Qwen2TensorEntry> qwen2_tensor_table(const Qwen2Config& c) {
    using W = Qwen2Weight;
    using U = ml::TensorUse;
    // Key and value projections shrink when query heads share them: 14 query heads, 2 key/value
    // heads and hidden size 896 give 2 * 64 = 128 rows.
    const int64_t kv = c.kv_heads * c.head_dim();
    std::vector<Qwen2TensorEntry> t = {
        {W::TokenEmbedding, -1, {c.vocab, c.hidden}, U::Table},
        {W::OutputNorm, -1, {c.hidden}, U::Vector},
        {W::Output, -1, {c.vocab, c.hidden}, U::Linear, true},
    };
    // Matrix shapes are output rows by input columns, and each bias has as many values as its
    // matrix has rows. Entries are appended block by block, so 24 blocks give 3 + 24 * 12 = 291 in
    // all.
    for (int64_t b = 0; b < c.blocks; ++b) {
        t.push_back({W::AttnQ, b, {c.hidden, c.hidden}, U::Linear});
        t.push_back({W::AttnK, b, {kv, c.hidden}, U::Linear});
        t.push_back({W::AttnV, b, {kv, c.hidden}, U::Linear});
        t.push_back({W::AttnQBias, b, {c.hidden}, U::Vector});
        t.push_back({W::AttnKBias, b, {kv}, U::Vector});
        t.push_back({W::AttnVBias, b, {kv}, U::Vector});
        t.push_back({W::AttnOutput, b, {c.hidden, c.hidden}, U::Linear});
        t.push_back({W::FfnGate, b, {c.ffn, c.hidden}, U::Linear});
        t.push_back({W::FfnDown, b, {c.hidden, c.ffn}, U::Linear});
        t.push_back({W::FfnUp, b, {c.ffn, c.hidden}, U::Linear});
        t.push_back({W::AttnNorm, b, {c.hidden}, U::Vector});
        t.push_back({W::FfnNorm, b, {c.hidden}, U::Vector});
    }
    return t;
}

std::string qwen2_gguf_name(const Qwen2TensorEntry& entry) {
    // A negative block marks a tensor outside the blocks, named without a prefix; block 0 with
    // FfnDown gives "blk.0.ffn_down.weight".
    if (entry.block < 0) return weight_suffix(entry.weight);
    return fmt::format("blk.{}.{}", entry.block, weight_suffix(entry.weight));
}

}  // namespace vantorel::llm
