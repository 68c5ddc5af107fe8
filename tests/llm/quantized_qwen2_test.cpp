// The quantised Qwen2 decoder against the tiny fixture model and the logits of the NumPy
// implementation in tools/fixtures (prompts in one call and in slices, the greedy sequence),
// the cache rules, the matrices copied out of the file, a table of variants of the fixture
// file (ties, defaults, refusals), and a decoding step that allocates nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>

#include "llm/quantized_qwen2_patched.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tensor/fixture_arrays.h"
#include "ml/tensor/model_file_writer.h"
#include "ml/tensor/quant.h"
#include "ml/tensor/quant_kernels.h"
#include "support/allocation_counter.h"

namespace vantorel::llm {
namespace {

const std::string kQuantizedQwen2Data = VANTOREL_TEST_DATA_DIR;
const std::string kModel = kQuantizedQwen2Data + "/tiny-qwen2/model-q4_k_m.gguf";

// The static local is loaded on the first call and then shared by the tests in this file, so the
// pointers they take into its arrays stay usable from one helper to the next.
testing::FixtureArrays& reference() {
    static testing::FixtureArrays arrays(kQuantizedQwen2Data + "/qwen2_reference.bin");
    return arrays;
}

// Opens the file anew on each call and hands over the only reference to it. The ownership test
// below counts references and relies on no other holder existing.
std::shared_ptr<const ml::GgufFile> fixture_file() {
    auto f = ml::GgufFile::open(kModel);
    EXPECT_TRUE(f.ok()) << f.error().message();
    return std::make_shared<const ml::GgufFile>(std::move(*f));
}

// Each call gives an independent model with an empty cache, so one test's positions cannot reach
// another. The file handle passed in is a temporary: the returned model has to run from what it
// took out of the file while loading.
ModelWeights tiny_model() {
    auto m = ModelWeights::from_gguf(fixture_file());
    EXPECT_TRUE(m.ok()) << m.error().message();
    return std::move(*m);
}

// The fixture stores ids as signed 32-bit integers, while forward_into takes unsigned ones;
// building the vector from the iterator pair converts each element.
std::vector<uint32_t> quantized_qwen2_ids_of(const std::string& name) {
    const auto& v = reference().get(name).i32;
    return {v.begin(), v.end()};
}

// Runs ids from `pos` in slices of `slice`; the last slice's logits.
std::vector<float> quantized_qwen2_run(ModelWeights& m, const std::vector<uint32_t>& ids,
                                       size_t slice, int64_t pos = 0) {
    // One buffer serves every slice and each pass writes its logits over the previous ones, so
    // what is left at the end belongs to the last token of ids.
    std::vector<float> logits(static_cast<size_t>(m.config().vocab));
    for (size_t at = 0; at < ids.size(); at += slice) {
        // The last slice takes what is left: 8 ids in slices of 5 run as 5 and then 3.
        const size_t len = std::min(slice, ids.size() - at);
        // The position passed is absolute, the start plus the ids already fed. With pos 0, the
        // first slice begins a new sequence and each later one has to follow exactly the positions
        // cached by those before it.
        auto r = m.forward_into(std::span<const uint32_t>(ids).subspan(at, len),
                                pos + static_cast<int64_t>(at), logits);
        EXPECT_TRUE(r.ok()) << r.error().message();
    }
    // A failed pass is recorded but does not stop the loop, so after a failure the values returned
    // here mean nothing and the comparisons that follow may fail too.
    return logits;
}

// The reference's stated tolerance: each logit within `each`, and the error's root mean
// square within `rms` of the logits' (the 8-bit rounding of activations makes the network
// chaotic at the level of float rounding, so no tighter bound holds).
::testing::AssertionResult near_reference(const std::vector<float>& got, const float* want) {
    // The tolerance array holds two numbers in a fixed order: the bound for a single logit, then
    // the bound for the relative root mean square error.
    const float each = reference().f32("tolerance")[0], rms = reference().f32("tolerance")[1];
    double err = 0, norm = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double d = got[i] - want[i];
        // Written as a negated "within" test so that a NaN fails: any comparison with NaN is
        // false, so a plain d > each would let it through.
        if (!(std::fabs(d) <= each))
            return ::testing::AssertionFailure()
                   << "logit " << i << ": " << got[i] << " vs " << want[i];
        err += d * d;
        norm += double(want[i]) * want[i];
    }
    // Both sums run over the same number of logits, so the counts cancel and the ratio of the sums
    // gives the relative RMS error directly.
    if (std::sqrt(err / norm) > rms)
        return ::testing::AssertionFailure() << "relative RMS error " << std::sqrt(err / norm);
    return ::testing::AssertionSuccess();
}

// On a tie max_element returns the first maximum, so the lowest token id wins. The greedy sequence
// depends on this choice being the same on every run.
int64_t argmax(const std::vector<float>& v) {
    return std::max_element(v.begin(), v.end()) - v.begin();
}

TEST(Qwen2Reference, PromptInOneCallAndInSlicesThenTheGreedySequence) {
    ModelWeights m = tiny_model();
    const auto prompt = quantized_qwen2_ids_of("prompt_ids");
    // The positions used further down are written as 300 plus an offset, so a prompt of another
    // length has to stop the test here.
    ASSERT_EQ(prompt.size(), 300u);
    const float* want = reference().f32("prompt_logits").data();
    EXPECT_TRUE(near_reference(quantized_qwen2_run(m, prompt, 300), want)) << "one call";
    // Slices of 128, 128 and 44 at positions 0, 128 and 256.
    const auto sliced = quantized_qwen2_run(m, prompt, 128);
    // The model already holds 300 positions from the one-call run. The sliced run starts at
    // position 0 and so replaces them, which is why the caches are expected to hold 300 entries
    // below and not 600.
    EXPECT_TRUE(near_reference(sliced, want)) << "slices";
    for (const LayerWeights& l : m.layers()) EXPECT_EQ(l.cache.size(), 300);

    // Each greedy token fed alone at the next position gives the reference's next token.
    const auto greedy = quantized_qwen2_ids_of("greedy_ids");
    // The reference logits of the steps lie one after another in a flat array; step t starts at t
    // times the vocabulary size.
    const auto& steps = reference().f32("greedy_logits");
    // The logits after the prompt already choose the first greedy token, so step 0 compares them
    // without feeding anything.
    std::vector<float> logits = sliced;
    std::vector<uint32_t> got;
    for (size_t t = 0; t < greedy.size(); ++t) {
        // The token chosen at step t - 1 goes to position 300 + t - 1: step 1 feeds got[0] at 300,
        // step 2 feeds got[1] at 301. The model is fed its own choices, not the reference's, so
        // one wrong choice also changes the steps after it.
        if (t > 0)
            logits = quantized_qwen2_run(m, {got.back()}, 1, 300 + static_cast<int64_t>(t) - 1);
        EXPECT_TRUE(near_reference(logits, steps.data() + t * logits.size())) << "step " << t;
        got.push_back(static_cast<uint32_t>(argmax(logits)));
    }
    EXPECT_EQ(got, greedy);
    // The last token chosen is never fed back, so a greedy sequence of n tokens adds only n - 1
    // positions to the prompt's 300.
    EXPECT_EQ(m.cached_positions(), 300 + static_cast<int64_t>(greedy.size()) - 1);
}

TEST(Qwen2Reference, SlicesAfterCachedPositionsSeeTheCacheAndTheirPast) {
    ModelWeights m = tiny_model();
    const auto ids = quantized_qwen2_ids_of("short_ids");  // 8 tokens
    const float* want = reference().f32("short_logits").data();
    // 3 tokens at position 5: row i sees keys 0 .. 5 + i (hidden: 6 and 7, then 7, then none).
    EXPECT_TRUE(near_reference(quantized_qwen2_run(m, ids, 5), want)) << "5 then 3";
    EXPECT_TRUE(near_reference(quantized_qwen2_run(m, ids, 8), want)) << "one call";
    EXPECT_TRUE(near_reference(quantized_qwen2_run(m, ids, 1), want)) << "one at a time";

    // Position 0 without a clear replaces the cache: the same logits as a fresh model.
    quantized_qwen2_run(m, quantized_qwen2_ids_of("prompt_ids"), 128);
    // The cache holds the long prompt at this point, more positions than the 8 ids need, so
    // leftovers from it would show in these logits.
    const std::vector<float> again = quantized_qwen2_run(m, ids, 8);
    EXPECT_EQ(m.cached_positions(), 8);
    ModelWeights fresh = tiny_model();
    // Exact equality, not the reference tolerance: both models run the same ids in the same
    // slices, so any difference would have to come from what the earlier prompt left behind.
    EXPECT_EQ(again, quantized_qwen2_run(fresh, ids, 8));

    // Errors leave the cache as it was.
    std::vector<float> logits(static_cast<size_t>(m.config().vocab));
    // Valid ids run from 0 to vocab - 1, so the vocabulary size itself is the smallest id that
    // must be refused.
    const uint32_t one = 1, outside = static_cast<uint32_t>(m.config().vocab);
    const struct {
        std::vector<uint32_t> ids;
        int64_t pos;
        std::string error;
    } refused[] = {
        {{one},
         5,
         "a slice at position 5 neither starts a sequence nor follows the 8 cached "
         "positions"},
        {{one, outside}, 8, "token id 285 is outside the vocabulary of 285"},
        {{}, 8, "a forward pass needs at least one token id"},
        {std::vector<uint32_t>(505, one), 8, "positions 8 to 512 pass the context length of 512"},
    };
    // Each row assumes 8 cached positions, so the check after each refusal also guards the next
    // row. In the second row the first id is valid, which shows that a bad id later in the slice
    // must not leave the earlier one cached. In the last row 505 ids from position 8 would end at
    // 512, one past the last valid position, 511.
    for (const auto& c : refused) {
        auto r = m.forward_into(c.ids, c.pos, logits);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(m.cached_positions(), 8) << c.error;
    }
    // Up to the last position of the context is fine; one more is not.
    EXPECT_TRUE(m.forward_into(std::vector<uint32_t>(504, one), 8, logits).ok());
    // The pass before this one took 504 ids from position 8 and filled positions up to 511.
    // Position 512 therefore does follow the cache, and it is the context length that refuses it.
    EXPECT_FALSE(m.forward_into(std::vector<uint32_t>{one}, 512, logits).ok());
    m.clear_kv_cache();
    for (const LayerWeights& l : m.layers()) EXPECT_EQ(l.cache.size(), 0);
    // Position 8 was accepted earlier with 8 positions cached; with the cache empty, only position
    // 0 can start a sequence.
    EXPECT_FALSE(m.forward_into(std::vector<uint32_t>{one}, 8, logits).ok());
}

// The fixture file taken apart, edited and written again.
struct FileParts {
    // Kept as a list of pairs, not a map, so that the keys are written back in the order in which
    // they were read.
    std::vector<std::pair<std::string, ml::GgufValue>> meta;
    struct Tensor {
        std::string name;
        ml::DType dtype;
        ml::Shape shape;
        // A copy of the stored blocks, so an edit changes only this variant. It must have the size
        // that dtype and shape imply: an edit to either of those has to replace the bytes as well.
        std::string bytes;
    };
    std::vector<Tensor> tensors;

    // Replaces the value in place when the key exists and appends the pair otherwise, so a key
    // never occurs twice.
    void set(const std::string& key, ml::GgufValue v) {
        for (auto& [k, old] : meta)
            if (k == key) {
                old = std::move(v);
                return;
            }
        meta.emplace_back(key, std::move(v));
    }
    // Removing a key that is not there does nothing and reports nothing, so a misspelt key would
    // leave the fixture unchanged. The same holds for drop_tensor.
    void drop_meta(const std::string& key) {
        std::erase_if(meta, [&](const auto& kv) { return kv.first == key; });
    }
    void drop_tensor(const std::string& name) {
        std::erase_if(tensors, [&](const Tensor& t) { return t.name == name; });
    }
    // The reference points into the tensors vector and is good only until a tensor is added or
    // dropped. An unknown name fails the test but still returns the first tensor, so that the
    // caller has something valid to edit.
    Tensor& tensor(const std::string& name) {
        for (Tensor& t : tensors)
            if (t.name == name) return t;
        ADD_FAILURE() << "no tensor " << name;
        return tensors.front();
    }
};

// Reads metadata and tensors into memory of their own; the file is released on return, and the
// parts no longer depend on it.
FileParts parts_of_fixture() {
    const auto file = fixture_file();
    FileParts p{file->metadata(), {}};
    for (const ml::GgufTensorInfo& t : file->tensors()) {
        const auto view = file->tensor(t.name);
        // The string is built with an explicit length because the blocks are binary and may
        // contain zero bytes.
        p.tensors.push_back({t.name, t.dtype, t.shape,
                             std::string(static_cast<const char*>(view->raw()), t.bytes)});
    }
    return p;
}

// The value is held widened to 64 bits, and the type tag decides how it is read and written. That
// is how the table below can give a key the right number under the wrong type. f32 does the same
// with a double.
ml::GgufValue u32(uint32_t v) {
    return ml::GgufValue(ml::GgufType::U32, uint64_t{v});
}
ml::GgufValue f32(float v) {
    return ml::GgufValue(ml::GgufType::F32, double{v});
}

// Writes the parts as a complete file in memory, parses it and loads a model from it, so a variant
// goes through the same reader as a file on disk. An error from the parser or from the loader
// comes back to the caller.
Result<ModelWeights> load(const FileParts& p) {
    vantorel::testing::GgufBuilder b;
    for (const auto& [key, v] : p.meta) {
        switch (v.type()) {
            case ml::GgufType::U32:
                b.kv_u32(key, *v.as_u32());
                break;
            case ml::GgufType::F32:
                b.kv_f32(key, *v.as_f32());
                break;
            case ml::GgufType::Bool:
                b.kv_bool(key, *v.as_bool());
                break;
            case ml::GgufType::String:
                b.kv_string(key, *v.as_string());
                break;
            // The element type is asked of the array, not of its elements, so an empty array of
            // strings is still written as one. Elements that are not strings are read as 32-bit
            // integers.
            case ml::GgufType::Array: {
                std::vector<std::string> strings;
                std::vector<int32_t> ints;
                for (const ml::GgufValue& e : **v.as_array()) {
                    if (v.element_type() == ml::GgufType::String)
                        strings.push_back(*e.as_string());
                    else
                        ints.push_back(*e.as_i32());
                }
                if (v.element_type() == ml::GgufType::String)
                    b.kv_string_array(key, strings);
                else
                    b.kv_i32_array(key, ints);
                break;
            }
            default:
                // A metadata type without a case here fails the test; skipping it silently would
                // make the variant differ from the fixture in more than its edit.
                ADD_FAILURE() << "metadata type of " << key << " not rewritten";
        }
    }
    for (const auto& t : p.tensors) {
        // GGUF lists dimensions with the fastest-varying one first, the reverse of the shapes used
        // here: [285, 256] is written as 256, 285.
        std::vector<uint64_t> ne(t.shape.rbegin(), t.shape.rend());
        b.tensor(t.name, ml::dtype_to_ggml(t.dtype), ne, t.bytes);
    }
    // The span given to the parser points into this string, so the string is held by a shared
    // pointer that goes to the parser along with it.
    auto bytes = std::make_shared<std::string>(b.build());
    VANTOREL_ASSIGN_OR_RETURN(
        ml::GgufFile file,
        ml::GgufFile::parse(bytes,
                            std::span<const uint8_t>(
                                reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()),
                            "variant"));
    return ModelWeights::from_gguf(std::make_shared<const ml::GgufFile>(std::move(file)));
}

// A random matrix of the embedding table's shape in `type`.
std::string random_matrix(ml::DType type, int64_t rows, int64_t cols) {
    // The values come from a fixed formula and lie between -0.5 and 0.5, so the matrix is the same
    // on every run.
    std::vector<float> v(static_cast<size_t>(rows * cols));
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i) * 0.37f) * 0.5f;
    // The whole matrix is quantised as one long row. This matches row-by-row storage because the
    // callers use 256 columns, a whole number of blocks in the formats used, so no block spans two
    // rows.
    std::string out(ml::dtype_bytes(type, rows * cols).value(), '\0');
    ml::quantize_row(type, v.data(), out.data(), rows * cols);
    return out;
}

TEST(Qwen2Load, TheMatricesAreTheModelsOwnCopiesOfTheStoredBlocks) {
    std::shared_ptr<const ml::GgufFile> file = fixture_file();
    auto m = ModelWeights::from_gguf(file);
    ASSERT_TRUE(m.ok()) << m.error().message();
    // The model is loaded, yet the local pointer is still the only owner, so the model cannot be
    // keeping the file alive for its weights.
    EXPECT_EQ(file.use_count(), 1);
    // Q5_0 and Q4_K matrices are held in their kernels' layouts, the stored bytes rearranged.
    int rearranged = 0;
    // Checks that a matrix lies at another address than the stored tensor and equals the stored
    // bytes after conversion to the kernel's layout. The size is asserted before the memcmp, which
    // reads that many bytes from both sides.
    const auto same_bytes_elsewhere = [&](const ml::Tensor& got, const std::string& name) {
        auto stored = file->tensor(name);
        ASSERT_TRUE(stored.ok()) << stored.error().message();
        EXPECT_NE(got.raw(), stored->raw()) << name;
        ASSERT_EQ(got.nbytes(), stored->nbytes()) << name;
        ASSERT_EQ(got.dtype(), ml::kernel_layout(stored->dtype())) << name;
        std::vector<uint8_t> want(stored->nbytes());
        ml::to_kernel_layout(stored->dtype(), static_cast<const uint8_t*>(stored->raw()),
                             stored->dim(0), stored->dim(1), want.data());
        // Counts matrices whose layout really changes. Without this count the test could pass on a
        // file in which the conversion has nothing to rearrange.
        if (got.dtype() != stored->dtype()) ++rearranged;
        EXPECT_EQ(std::memcmp(got.raw(), want.data(), got.nbytes()), 0) << name;
    };
    // A file without output.weight ties the output to the embedding table, so the expected bytes
    // then come from that table.
    same_bytes_elsewhere(m->output_matrix(), file->find_tensor("output.weight") != nullptr
                                                 ? "output.weight"
                                                 : "token_embd.weight");
    for (size_t i = 0; i < m->layers().size(); ++i) {
        const LayerWeights& l = m->layers()[i];
        const std::string blk = "blk." + std::to_string(i);
        for (const auto& [t, name] : {std::pair{&l.query, ".attn_q.weight"},
                                      {&l.key, ".attn_k.weight"},
                                      {&l.value, ".attn_v.weight"},
                                      {&l.output, ".attn_output.weight"},
                                      {&l.mlp.gate, ".ffn_gate.weight"},
                                      {&l.mlp.down, ".ffn_down.weight"},
                                      {&l.mlp.up, ".ffn_up.weight"}})
            same_bytes_elsewhere(*t, blk + name);
    }
    EXPECT_GT(rearranged, 0);  // the fixture's mix has Q5_0 and Q4_K matrices
    // This drops the last reference to the file. The prompt run that follows can succeed only if
    // nothing in the model still points into it.
    file.reset();
    EXPECT_TRUE(near_reference(quantized_qwen2_run(*m, quantized_qwen2_ids_of("prompt_ids"), 300),
                               reference().f32("prompt_logits").data()));
}

TEST(Qwen2Load, VariantsOfTheFixtureFile) {
    const auto ids = quantized_qwen2_ids_of("short_ids");
    ModelWeights base_model = tiny_model();
    // The baseline comes from the file as stored, not from rewritten parts, so the first row of
    // the table also proves that taking the file apart and writing it again changes no logit.
    const std::vector<float> base = quantized_qwen2_run(base_model, ids, 8);
    const auto tied_output = [](FileParts& p) {
        const FileParts::Tensor embd = p.tensor("token_embd.weight");
        p.tensors.push_back({"output.weight", embd.dtype, embd.shape, embd.bytes});
    };
    // Filled by the first row marked DefaultRope and compared with the later ones: a missing key,
    // an explicit 10000 and a value of the wrong type must all give the same logits.
    std::vector<float> rope_default;  // logits without the frequency-base key
    enum class Logits { Same, Differ, DefaultRope };
    const struct {
        std::string what;
        std::function<void(FileParts&)> edit;
        std::string error;  // empty: the variant loads, and its logits are compared
        Logits logits = Logits::Same;
    } cases[] = {
        {"the fixture as written again", [](FileParts&) {}, ""},
        {"output.weight equal to the embedding table", tied_output, ""},
        {"an output.weight of its own is the output matrix",
         [](FileParts& p) {
             // The bytes are made for the same 285 by 256 shape as the tensor declares, so the
             // file is well formed and only the values differ from the tied table.
             p.tensors.push_back({"output.weight",
                                  ml::DType::Q8_0,
                                  {285, 256},
                                  random_matrix(ml::DType::Q8_0, 285, 256)});
         },
         "", Logits::Differ},
        {"no frequency base", [](FileParts& p) { p.drop_meta("qwen2.rope.freq_base"); }, "",
         Logits::DefaultRope},
        {"frequency base 10000", [](FileParts& p) { p.set("qwen2.rope.freq_base", f32(10000.0f)); },
         "", Logits::DefaultRope},
        {"frequency base not a 32-bit float",
         [](FileParts& p) { p.set("qwen2.rope.freq_base", u32(1000000)); }, "",
         Logits::DefaultRope},
        {"no query bias in block 0", [](FileParts& p) { p.drop_tensor("blk.0.attn_q.bias"); },
         "tensor blk.0.attn_q.bias is missing"},
        {"no down matrix in block 1", [](FileParts& p) { p.drop_tensor("blk.1.ffn_down.weight"); },
         "tensor blk.1.ffn_down.weight is missing"},
        {"misshapen output.weight",
         [](FileParts& p) {
             // One row short of the vocabulary, with bytes to match: the file itself is
             // consistent, and the refusal has to come from comparing the shape with the model's
             // sizes.
             p.tensors.push_back({"output.weight",
                                  ml::DType::Q8_0,
                                  {284, 256},
                                  random_matrix(ml::DType::Q8_0, 284, 256)});
         },
         "tensor output.weight has shape [284, 256], expected [285, 256]"},
        {"output.weight in the activation-only Q8_K",
         [](FileParts& p) {
             // The byte count is the right one for this type and shape, so the storage type is
             // what gets refused; the filler bytes are never meant to be used as weights.
             p.tensors.push_back(
                 {"output.weight",
                  ml::DType::Q8_K,
                  {285, 256},
                  std::string(ml::dtype_bytes(ml::DType::Q8_K, 285 * 256).value(), '\1')});
         },
         "tensor output.weight of shape [285, 256] cannot be stored as q8_k"},
        {"a quantised norm",
         [](FileParts& p) {
             // Type and bytes change together while the shape stays [256], so the type is the only
             // thing wrong with the tensor.
             FileParts::Tensor& t = p.tensor("blk.1.ffn_norm.weight");
             t.dtype = ml::DType::Q8_0;
             t.bytes = random_matrix(ml::DType::Q8_0, 1, 256);
         },
         "tensor blk.1.ffn_norm.weight of shape [256] cannot be stored as q8_0"},
        {"a key matrix for 4 key/value heads",
         [](FileParts& p) {
             // With hidden size 256 and 4 query heads, a head has 64 values. The fixture's 2
             // key/value heads need 2 * 64 = 128 rows; 256 rows would fit 4 heads.
             FileParts::Tensor& t = p.tensor("blk.0.attn_k.weight");
             t.shape = {256, 256};
             t.bytes = random_matrix(t.dtype, 256, 256);
         },
         "tensor blk.0.attn_k.weight has shape [256, 256], expected [128, 256]"},
        {"no block count", [](FileParts& p) { p.drop_meta("qwen2.block_count"); },
         "cannot find qwen2.block_count in metadata"},
        {"head count as a float", [](FileParts& p) { p.set("qwen2.attention.head_count", f32(4)); },
         "metadata value has type f32, expected u32"},
        {"no query heads", [](FileParts& p) { p.set("qwen2.attention.head_count", u32(0)); },
         "a model with 0 query heads and 2 key/value heads cannot attend"},
        {"no key/value heads", [](FileParts& p) { p.set("qwen2.attention.head_count_kv", u32(0)); },
         "a model with 4 query heads and 0 key/value heads cannot attend"},
        {"query heads not grouped",
         [](FileParts& p) { p.set("qwen2.attention.head_count_kv", u32(3)); },
         "4 query heads are not a multiple of the 3 key/value heads"},
        {"heads that do not divide the hidden size",
         [](FileParts& p) {
             // Both counts change so that the grouping check passes (6 is a multiple of 3) and the
             // division check is reached: 256 leaves a remainder of 4 when divided by 6.
             p.set("qwen2.attention.head_count", u32(6));
             p.set("qwen2.attention.head_count_kv", u32(3));
         },
         "hidden size 256 is not a multiple of the 6 query heads"},
        {"an odd head dimension",
         [](FileParts& p) { p.set("qwen2.attention.head_count", u32(256)); },
         "head dimension 1 is odd; rotary positions rotate pairs of values"},
        {"a context far above the published models",
         [](FileParts& p) { p.set("qwen2.context_length", u32(1u << 30)); },
         "the model's context length of 1073741824 is outside 1 to 262144"},
        {"no layers", [](FileParts& p) { p.set("qwen2.block_count", u32(0)); },
         "the model's layer count of 0 is outside 1 to 1024"},
        {"a hidden size far above the published models",
         [](FileParts& p) { p.set("qwen2.embedding_length", u32(1u << 20)); },
         "the model's hidden size of 1048576 is outside 1 to 65536"},
    };
    for (const auto& c : cases) {
        // Every row edits a fresh copy of the fixture, so edits do not add up from row to row.
        FileParts p = parts_of_fixture();
        c.edit(p);
        auto m = load(p);
        if (!c.error.empty()) {
            ASSERT_FALSE(m.ok()) << c.what;
            EXPECT_EQ(m.error().message(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(m.ok()) << c.what << ": " << m.error().message();
        const std::vector<float> got = quantized_qwen2_run(*m, ids, 8);
        switch (c.logits) {
            case Logits::Same:
                // Compared exactly: the same weights and the same slicing must give identical
                // logits, whether the output matrix is tied or stored as an equal copy.
                EXPECT_EQ(got, base) << c.what;
                break;
            case Logits::Differ:
                EXPECT_NE(got, base) << c.what;
                break;
            case Logits::DefaultRope:
                EXPECT_NE(got, base) << c.what;  // the fixture's base is 1e6
                // The first such row has only itself to match; from the second on, the comparison
                // has force.
                if (rope_default.empty()) rope_default = got;
                EXPECT_EQ(got, rope_default) << c.what;
                break;
        }
    }
    EXPECT_FALSE(rope_default.empty());
}

TEST(Qwen2Decode, AStepAllocatesNothingAndEntersThePoolAFewTimesPerLayer) {
    ModelWeights m = tiny_model();
    std::vector<float> logits(static_cast<size_t>(m.config().vocab));
    const auto prompt = quantized_qwen2_ids_of("short_ids");
    ASSERT_TRUE(m.forward_into(prompt, 0, logits).ok());
    // The first steps grow the per-thread buffers; then the cache has room to spare.
    int64_t pos = static_cast<int64_t>(prompt.size());
    // Warm-up steps, not measured. pos++ passes the current position and then advances, so with
    // the 8 prompt ids these steps take positions 8 to 11 and the measured ones 12 to 14.
    for (int i = 0; i < 4; ++i) {
        const uint32_t id = static_cast<uint32_t>(argmax(logits));
        ASSERT_TRUE(m.forward_into(std::span<const uint32_t>(&id, 1), pos++, logits).ok());
    }
    for (int i = 0; i < 3; ++i) {
        const uint32_t id = static_cast<uint32_t>(argmax(logits));
        // Both counters are read after argmax and directly before the pass, so the differences
        // cover only forward_into.
        const uint64_t allocations = vantorel::testing::process_allocations();
        const uint64_t regions = ml::parallel_regions_run();
        ASSERT_TRUE(m.forward_into(std::span<const uint32_t>(&id, 1), pos++, logits).ok());
        EXPECT_EQ(vantorel::testing::process_allocations(), allocations) << "step " << i;
        // The limit below grows with the layer count: for 2 layers it is 5 * 2 + 1 = 11 regions in
        // a step.
        const uint64_t entered = ml::parallel_regions_run() - regions;
        // Per layer: the query/key/value product, the attention, the output product, the
        // gate/up product and the down product; then the output matrix.
        EXPECT_LE(entered, 5u * m.layers().size() + 1) << "step " << i;
        // With a single thread the work may run without entering the pool at all, so a lower bound
        // is required only when there are several.
        if (ml::compute_threads() > 1) {
            EXPECT_GT(entered, 0u);
        }
    }
}

}  // namespace
}  // namespace vantorel::llm
