// The safetensors and GGUF readers: valid files, a table of crafted broken files each refused
// with its own error, and a seeded mutation run that must never crash (run under ASan).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ml/tensor/gguf.h"
#include "ml/tensor/half.h"
#include "ml/tensor/quant.h"
#include "ml/tensor/safetensors.h"
#include "model_file_writer.h"
#include "support/temp_dir.h"

namespace vantorel::ml {
namespace {

using testing::GgufBuilder;
using testing::safetensors_bytes;
using testing::SafetensorsTensor;

// Copies the floats' in-memory bytes, four per value, so floats({1, 2}) is an 8-byte string in the
// form both formats store F32 data on a little-endian host.
std::string floats(std::initializer_list<float> v) {
    return std::string(reinterpret_cast<const char*>(std::data(v)), v.size() * 4);
}

Result<SafetensorsFile> parse_st(const std::string& bytes) {
    // The span points into this heap copy rather than into bytes, and owner travels with it, so
    // the parsed file need not depend on the caller's temporary string.
    auto owner = std::make_shared<std::string>(bytes);
    return SafetensorsFile::parse(
        owner,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(owner->data()), owner->size()),
        "test.safetensors");
}

Result<GgufFile> parse_gguf(const std::string& bytes) {
    auto owner = std::make_shared<std::string>(bytes);
    return GgufFile::parse(
        owner,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(owner->data()), owner->size()),
        "test.gguf");
}

std::string header_only(const std::string& json, const std::string& data = "") {
    // The length is that of json as given, without padding, and data follow at once.
    // header_only("{}") is 10 bytes, so cutting it to 9 leaves a declared length of 2 with one
    // byte present.
    const uint64_t n = json.size();
    return std::string(reinterpret_cast<const char*>(&n), 8) + json + data;
}

TEST(SafetensorsTest, MapsTensorsOfEachDtypeFromAFile) {
    // These values have exact F16 and BF16 forms, which is why the converted results below can be
    // compared with EXPECT_EQ.
    const uint16_t h[2] = {f32_to_f16(1.5f), f32_to_f16(-2.0f)};
    const uint16_t bf[2] = {f32_to_bf16(0.25f), f32_to_bf16(8.0f)};
    const int64_t ids[3] = {0, 1, 2};
    const std::string file = safetensors_bytes(
        {{"a.weight", "F32", {2, 2}, floats({1, 2, 3, 4})},
         {"b", "F16", {2}, std::string(reinterpret_cast<const char*>(h), 4)},
         {"c", "BF16", {2}, std::string(reinterpret_cast<const char*>(bf), 4)},
         {"position_ids", "I64", {1, 3}, std::string(reinterpret_cast<const char*>(ids), 24)},
         {"odd", "U16", {1}, std::string(2, '\0')}},
        {{"format", "pt"}});
    testing::TempDir dir;
    testing::write_file(dir / "model.safetensors", file);
    auto st = SafetensorsFile::open(dir / "model.safetensors");
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->metadata().at("format"), "pt");
    // The count includes odd, whose dtype is refused only when the tensor is asked for; opening
    // the file and listing its names still succeed.
    EXPECT_EQ(st->names().size(), 5u);

    auto a = st->get("a.weight");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->shape(), (Shape{2, 2}));
    EXPECT_FALSE(a->writable());  // a view of the read-only mapping
    EXPECT_EQ(a->f32()[3], 4.0f);
    EXPECT_EQ(st->get("b")->to_f32().f32()[0], 1.5f);
    EXPECT_EQ(st->get("c")->to_f32().f32()[1], 8.0f);
    EXPECT_EQ(st->get("position_ids")->to_f32().f32()[2], 2.0f);

    auto missing = st->get("nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message().find("cannot find tensor nope"), std::string::npos);
    auto odd = st->get("odd");
    ASSERT_FALSE(odd.ok());
    EXPECT_NE(odd.error().message().find("U16"), std::string::npos);
}

TEST(SafetensorsTest, CraftedFilesAreRefusedWithClearErrors) {
    const std::string ok_entry = R"("t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
    const std::string eight = floats({1, 2});
    // Eight 0xff bytes read as a length of 2^64 - 1. Adding the 8-byte prefix to it in 64 bits
    // wraps to 7, so a check made on the sum alone would let it through.
    std::string huge(8, '\xff');
    // The expected text identifies which check fired. The shape [2^40, 2^40] overflows a 64-bit
    // element count; [3] needs 12 bytes against offsets that span 8; in the overlapping pair both
    // tensors match their own shapes, but b's bytes 4 to 8 lie inside a's 0 to 8.
    const struct {
        const char* what;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"empty file", "", "shorter than its 8-byte header length"},
        {"header length beyond the limit", huge, "exceeds the limit"},
        {"header length beyond the file", header_only("{}").substr(0, 9), "runs past the end"},
        {"header not JSON", header_only("{\"t\":"), "safetensors header"},
        {"header not an object", header_only("[1,2]"), "not a JSON object"},
        {"entry not an object", header_only(R"({"t":5})"), "entry is not an object"},
        {"missing dtype", header_only(R"({"t":{"shape":[1],"data_offsets":[0,4]}})", eight),
         "missing dtype"},
        {"unknown dtype",
         header_only(R"({"t":{"dtype":"F7","shape":[1],"data_offsets":[0,4]}})", eight),
         "unknown dtype F7"},
        {"negative dimension",
         header_only(R"({"t":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", eight),
         "invalid dimension"},
        {"huge dimensions overflow",
         header_only(
             R"({"t":{"dtype":"F32","shape":[1099511627776,1099511627776],"data_offsets":[0,8]}})",
             eight),
         "overflows"},
        {"offsets not a pair",
         header_only(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0]}})", eight),
         "not a pair"},
        {"offsets reversed",
         header_only(R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", eight),
         "data_offsets are invalid"},
        {"data past the end", header_only("{" + ok_entry + "}", "1234"), "beyond the 4 bytes"},
        {"size does not match the shape",
         header_only(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight),
         "8 bytes of data for shape [3]"},
        {"overlapping tensors",
         header_only(
             R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
             eight),
         "overlap"},
        {"metadata not strings", header_only(R"({"__metadata__":{"k":1}})"), "is not a string"},
        {"metadata not an object", header_only(R"({"__metadata__":[]})"),
         "__metadata__ is not an object"},
    };
    for (const auto& c : cases) {
        auto r = parse_st(c.bytes);
        // ASSERT ends the test here because the lines below read the error. They are EXPECTs, so
        // one wrong message does not hide the later cases.
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_NE(r.error().message().find(c.error), std::string::npos)
            << c.what << ": " << r.error().message();
        EXPECT_NE(r.error().message().find("test.safetensors"), std::string::npos) << c.what;
    }
}

std::string q4_0_rows(int rows) {
    // Q4_0 packs 32 values into an 18-byte block, so a row here is one block: two rows are 64
    // floats in and 36 bytes out.
    std::vector<float> x(static_cast<size_t>(32 * rows));
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 7) - 3.0f;
    std::string out(static_cast<size_t>(18 * rows), '\0');
    quantize_row(DType::Q4_0, x.data(), out.data(), 32 * rows);
    return out;
}

// Builds the shared valid file: the reading test checks its values, the crafted cases cut it short
// and the mutation run edits it. Changing a key or the order here can upset those tests too.
GgufBuilder sample_gguf(uint32_t version = 3) {
    GgufBuilder b(version);
    b.kv_string("general.architecture", "qwen2");
    b.kv_u32("qwen2.block_count", 2);
    b.kv_f32("qwen2.rope.freq_base", 1000000.0f);
    b.kv_bool("general.flag", true);
    // kv_raw supplies the scalar types that have no helper of their own. The second argument is
    // the GGUF type number, and the string must have that type's width.
    b.kv_raw("u8", 0, std::string(1, '\x07'));
    b.kv_raw("i8", 1, std::string(1, '\xfe'));
    b.kv_raw("u16", 2, std::string("\x01\x02", 2));
    b.kv_raw("i16", 3, std::string("\xff\xff", 2));
    // 0xfffffffb is 2^32 - 5, the two's complement form of -5; in the same way the 0xfe above is
    // -2 as a signed byte.
    b.kv_raw("i32", 5, GgufBuilder::u32(0xfffffffbu));
    b.kv_raw("u64", 10, GgufBuilder::u64(1ull << 40));
    b.kv_raw("i64", 11, GgufBuilder::u64(static_cast<uint64_t>(-3)));
    const double d = 0.5;
    b.kv_raw("f64", 12, std::string(reinterpret_cast<const char*>(&d), 8));
    b.kv_string_array("tokenizer.ggml.tokens", {"<s>", "a", "b"});
    b.kv_i32_array("tokenizer.ggml.token_type", {3, 1, 1});
    // An array of arrays.
    b.kv_raw("nested", 9,
             GgufBuilder::u32(9) + GgufBuilder::u64(1) + GgufBuilder::u32(4) + GgufBuilder::u64(2) +
                 GgufBuilder::u32(1) + GgufBuilder::u32(2));
    // The first dimension is the innermost, so {4, 3} is three rows of four. These 48 bytes are
    // padded to 64, which puts the quantized tensor at offset 64.
    b.tensor("token_embd.weight", 0, {4, 3}, floats({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    b.tensor("blk.0.attn_q.weight", 2, {32, 2}, q4_0_rows(2));
    return b;
}

TEST(GgufTest, ReadsMetadataOfEveryTypeAndTensorViews) {
    for (uint32_t version : {2u, 3u}) {
        testing::TempDir dir;
        testing::write_file(dir / "m.gguf", sample_gguf(version).build());
        auto g = GgufFile::open(dir / "m.gguf");
        ASSERT_TRUE(g.ok()) << g.error().message();
        EXPECT_EQ(g->version(), version);
        EXPECT_EQ(*g->find("general.architecture")->as_string(), "qwen2");
        EXPECT_EQ(*g->find("qwen2.block_count")->as_u32(), 2u);
        EXPECT_EQ(*g->find("qwen2.rope.freq_base")->as_f32(), 1000000.0f);
        EXPECT_TRUE(*g->find("general.flag")->as_bool());
        EXPECT_EQ(*g->find("u8")->as_integer(), 7);
        EXPECT_EQ(*g->find("i8")->as_integer(), -2);
        EXPECT_EQ(*g->find("u16")->as_integer(), 0x0201);
        EXPECT_EQ(*g->find("i16")->as_integer(), -1);
        EXPECT_EQ(*g->find("i32")->as_i32(), -5);
        EXPECT_EQ(*g->find("u64")->as_u64(), 1ull << 40);
        EXPECT_EQ(*g->find("i64")->as_integer(), -3);
        EXPECT_EQ(g->find("f64")->type(), GgufType::F64);
        const auto* tokens = *g->find("tokenizer.ggml.tokens")->as_array();
        ASSERT_EQ(tokens->size(), 3u);
        EXPECT_EQ(*(*tokens)[1].as_string(), "a");
        const auto* nested = *g->find("nested")->as_array();
        // The outer array has one element, itself an array of the u32 values 1 and 2; this reads
        // the second of them.
        EXPECT_EQ(*(**(*nested)[0].as_array())[1].as_integer(), 2);
        // Typed reads insist on the stored type.
        auto wrong = g->find("qwen2.block_count")->as_f32();
        ASSERT_FALSE(wrong.ok());
        EXPECT_NE(wrong.error().message().find("type u32, expected f32"), std::string::npos);
        EXPECT_EQ(g->find("missing"), nullptr);

        auto emb = g->tensor("token_embd.weight");
        ASSERT_TRUE(emb.ok());
        EXPECT_EQ(emb->shape(), (Shape{3, 4}));  // innermost dimension last
        // The stored values equal their positions, so element 5 is row 1, column 1 of the {3, 4}
        // tensor.
        EXPECT_EQ(emb->f32()[5], 5.0f);
        auto q = g->tensor("blk.0.attn_q.weight");
        ASSERT_TRUE(q.ok());
        EXPECT_EQ(q->dtype(), DType::Q4_0);
        EXPECT_EQ(q->shape(), (Shape{2, 32}));
        // Element 1 was -2 before quantizing. With 3 as the block's largest magnitude the Q4_0
        // step is 3/8 = 0.375, and rounding moves -2 by at most half of that, about 0.19, just
        // inside the tolerance.
        EXPECT_NEAR(q->to_f32().f32()[1], -2.0f, 0.2f);  // 4-bit precision
        EXPECT_FALSE(g->tensor("output.weight").ok());
    }
}

TEST(GgufTest, HonoursACustomAlignment) {
    // The builder pads to 64 but does not write that number, so the key is added by hand and must
    // agree with the constructor argument.
    GgufBuilder b(3, 64);
    b.kv_u32("general.alignment", 64);
    b.tensor("a", 0, {1}, floats({1}));
    b.tensor("b", 0, {2}, floats({2, 3}));
    auto g = parse_gguf(b.build());
    ASSERT_TRUE(g.ok()) << g.error().message();
    EXPECT_EQ(g->alignment(), 64u);
    EXPECT_EQ(g->data_offset() % 64, 0u);
    // Tensor a has 4 bytes, padded to 64. With an alignment of 32, b would start at 32 instead.
    EXPECT_EQ(g->find_tensor("b")->offset, 64u);
    EXPECT_EQ(g->tensor("b")->f32()[1], 3.0f);
}

// Header fields in order: magic, version, tensor count, kv count.
std::string gguf_head(uint32_t version, uint64_t tensors, uint64_t kvs) {
    return "GGUF" + GgufBuilder::u32(version) + GgufBuilder::u64(tensors) + GgufBuilder::u64(kvs);
}

// The type, offset and data go in unchecked, so a case can make them contradict each other. An
// alignment_kv of 0 leaves the alignment key out.
std::string one_tensor(uint32_t n_dims, std::vector<uint64_t> ne, uint32_t type, uint64_t offset,
                       const std::string& data, uint32_t alignment_kv = 0) {
    // The count must match whether the key is written; otherwise a reader would take the tensor
    // entry for metadata, or the reverse.
    std::string s = gguf_head(3, 1, alignment_kv ? 1 : 0);
    if (alignment_kv)
        s += GgufBuilder::str("general.alignment") + GgufBuilder::u32(4) +
             GgufBuilder::u32(alignment_kv);
    s += GgufBuilder::str("t") + GgufBuilder::u32(n_dims);
    for (uint64_t d : ne) s += GgufBuilder::u64(d);
    s += GgufBuilder::u32(type) + GgufBuilder::u64(offset);
    while (s.size() % 32 != 0) s += '\0';
    // The data start on a 32-byte boundary even when the key says 48, since that file is meant to
    // be refused for the key itself.
    return s + data;
}

TEST(GgufTest, CraftedFilesAreRefusedWithClearErrors) {
    const std::string kv_prefix = gguf_head(3, 0, 1) + GgufBuilder::str("k");
    std::string deep = GgufBuilder::u32(9);  // the key's type, then arrays of one array each
    // Type 9 is an array. Each pass appends an element type of array and a count of 1, so every
    // level holds one further array.
    for (int i = 0; i < 6; ++i) deep += GgufBuilder::u32(9) + GgufBuilder::u64(1);
    // The truncation cases find their cut by name. tokenizer.ggml.tokens has 21 characters, so
    // cutting at 23 leaves two of the four type bytes; cutting three characters into blk.0 leaves
    // a name declared as 19 bytes with 3 present.
    const std::string valid = sample_gguf().build();
    // Some cases are tiny files with huge claims, such as 2^40 tensors in 24 bytes. Others differ
    // from a valid file in one number: 33 values do not fill whole blocks of 32, offset 4 is not a
    // multiple of 32, and eight floats need 32 bytes where 8 are present. 0x03000000 is version 3
    // with its bytes reversed.
    const struct {
        const char* what;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"empty", "", "truncated magic"},
        {"bad magic", "GGML" + GgufBuilder::u32(3), "bad magic"},
        {"version 1", gguf_head(1, 0, 0), "unsupported GGUF version 1"},
        {"big-endian", "GGUF" + GgufBuilder::u32(0x03000000u) + std::string(16, '\0'),
         "big-endian"},
        {"tensor count beyond the file", gguf_head(3, 1ull << 40, 0), "tensors cannot fit"},
        {"metadata count beyond the file", gguf_head(3, 0, 1ull << 40),
         "metadata entries cannot fit"},
        {"truncated in the metadata", valid.substr(0, valid.find("tokenizer.ggml.tokens") + 23),
         "truncated metadata type"},
        {"truncated in the tensor directory", valid.substr(0, valid.find("blk.0") + 3),
         "runs past the end"},
        {"key longer than the file",
         gguf_head(3, 0, 1) + GgufBuilder::u64(1ull << 50) + std::string(16, 'k'),
         "metadata key of 1125899906842624 bytes runs past the end"},
        {"unknown value type", kv_prefix + GgufBuilder::u32(13) + std::string(8, '\0'),
         "unknown type 13"},
        {"bool of 2",
         kv_prefix + GgufBuilder::u32(7) + std::string(1, '\x02') + std::string(12, '\0'),
         "neither 0 nor 1"},
        {"array longer than the file",
         kv_prefix + GgufBuilder::u32(9) + GgufBuilder::u32(5) + GgufBuilder::u64(1ull << 40),
         "cannot fit"},
        {"unknown array type",
         kv_prefix + GgufBuilder::u32(9) + GgufBuilder::u32(77) + GgufBuilder::u64(0),
         "unknown array element type 77"},
        {"arrays nested too deeply", kv_prefix + deep + std::string(64, '\0'), "nested too deeply"},
        {"duplicate key",
         gguf_head(3, 0, 2) + GgufBuilder::str("k") + GgufBuilder::u32(4) + GgufBuilder::u32(1) +
             GgufBuilder::str("k") + GgufBuilder::u32(4) + GgufBuilder::u32(2),
         "duplicate key k"},
        {"alignment not a power of two", one_tensor(1, {1}, 0, 0, floats({1}), 48),
         "not a power of two"},
        {"alignment of another type",
         gguf_head(3, 0, 1) + GgufBuilder::str("general.alignment") + GgufBuilder::u32(8) +
             GgufBuilder::str("32"),
         "general.alignment: metadata value has type string, expected u32"},
        {"too many dimensions", one_tensor(5, {1, 1, 1, 1, 1}, 0, 0, floats({1})), "5 dimensions"},
        {"unsupported tensor type", one_tensor(1, {256}, 16, 0, std::string(66, '\0')),
         "unsupported type 16"},
        {"row not a whole number of blocks", one_tensor(1, {33}, 2, 0, std::string(36, '\0')),
         "not a whole number of q4_0 blocks"},
        {"unaligned offset", one_tensor(1, {1}, 0, 4, floats({1, 2})), "not aligned to 32"},
        {"data past the end", one_tensor(1, {8}, 0, 0, floats({1, 2})),
         "runs past the end of the 8-byte data section"},
        {"offset past the end", one_tensor(1, {1}, 0, 1ull << 40, floats({1})),
         "runs past the end"},
        {"huge dimension", one_tensor(2, {1ull << 41, 1}, 0, 0, floats({1})), "has dimension"},
    };
    for (const auto& c : cases) {
        auto r = parse_gguf(c.bytes);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_NE(r.error().message().find(c.error), std::string::npos)
            << c.what << ": " << r.error().message();
    }
    // Duplicate tensor names.
    GgufBuilder dup;
    // The builder does not check names and gives these two offsets 0 and 32, so their data do not
    // overlap and the name is the only conflict.
    dup.tensor("x", 0, {1}, floats({1}));
    dup.tensor("x", 0, {1}, floats({2}));
    auto r = parse_gguf(dup.build());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("duplicate tensor x"), std::string::npos);
}

// Applies a few random edits: byte overwrites, 8-byte length stomps and truncation.
std::string mutate(const std::string& in, std::mt19937& rng) {
    std::string s = in;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // The loop also stops once a truncation to position 0 has emptied the string, because rng() %
    // s.size() would then divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
        const size_t pos = rng() % s.size();
        switch (rng() % 4) {
            case 0:
                s[pos] = static_cast<char>(rng());
                break;
            case 1:
                s[pos] ^= static_cast<char>(1u << (rng() % 8));
                break;
            case 2: {
                // Half the time a full 64-bit value, otherwise one below 1024: the first provokes
                // overflow, the second can pass for a plausible length or offset.
                const uint64_t v = (rng() % 2) ? (uint64_t{rng()} << 32 | rng()) : rng() % 1024;
                for (int i = 0; i < 8 && pos + static_cast<size_t>(i) < s.size(); ++i)
                    s[pos + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
                break;
            }
            case 3:
                s.resize(pos);
                break;
        }
    }
    return s;
}

// Touches every byte a successful parse hands out, so ASan sees any out-of-bounds view.
double touch(const Tensor& t) {
    const Tensor f = t.to_f32();
    double sum = 0;
    // A value differs from itself only when it is NaN, so sum counts NaNs, which mutated bytes can
    // produce. The callers ignore the count; what they need is that the elements are read.
    for (int64_t i = 0; i < f.numel(); ++i) sum += f.f32()[i] == f.f32()[i] ? 0.0 : 1.0;
    return sum;
}

TEST(ModelFileMutationTest, MutatedFilesNeverCrashEitherReader) {
    const std::string st = safetensors_bytes({{"a", "F32", {2, 3}, floats({1, 2, 3, 4, 5, 6})},
                                              {"b", "F16", {4}, std::string(8, '\x3c')},
                                              {"c", "I64", {2}, std::string(16, '\x01')}},
                                             {{"format", "pt"}});
    const std::string gg = sample_gguf().build();
    // The fixed seed repeats the same edits from run to run. Both readers draw from one generator,
    // so an extra draw for one changes the files the other sees.
    std::mt19937 rng(12345);
    int st_ok = 0, gg_ok = 0;
    for (int i = 0; i < 3000; ++i) {
        // A refusal is an acceptable outcome and is merely not counted. When a file parses, its
        // tensors are fetched and read; a single fetch may still fail, as with an unsupported
        // dtype.
        if (auto r = parse_st(mutate(st, rng)); r.ok()) {
            ++st_ok;
            for (const auto& name : r->names())
                if (auto t = r->get(name); t.ok()) touch(*t);
        }
        if (auto r = parse_gguf(mutate(gg, rng)); r.ok()) {
            ++gg_ok;
            for (const auto& t : r->tensors())
                if (auto v = r->tensor(t.name); v.ok()) touch(*v);
        }
    }
    // Some mutations hit only data bytes and still parse: the run exercised both outcomes.
    EXPECT_GT(st_ok, 0);
    EXPECT_GT(gg_ok, 0);
    EXPECT_LT(st_ok, 3000);
    EXPECT_LT(gg_ok, 3000);
}

}  // namespace
}  // namespace vantorel::ml
