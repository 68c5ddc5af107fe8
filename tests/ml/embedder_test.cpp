// The text embedder: conventions, the token-limit variable, the batching and out-of-memory
// policy, and the BERT and XLM-RoBERTa encoders checked against an independent NumPy
// implementation of the published architectures (tools/fixtures/make_encoder_fixtures.py;
// vectors agree within 1e-4 per component).
#include "ml/embedder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "fakes/fake_hub_server.h"
#include "ml/tensor/compute_pool.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tensor/fixture_arrays.h"
#include "tensor/model_file_writer.h"

namespace vantorel::ml {
namespace {

namespace fs = std::filesystem;
using testing::FixtureArrays;

constexpr float kTol = 1e-4f;
const fs::path kEmbedderData = VANTOREL_TEST_DATA_DIR;
// The order is part of the reference data: text i is checked against row i of "bert.mean",
// "bert.cls" and "xlmr.mean" and against the ids stored under "bert.ids.i". Reordering or editing
// an entry means regenerating the fixture arrays.
const std::vector<std::string> kEmbedderTexts = {"the cat sat on the mat", "hello world",
                                                 "a red bird sings. the river runs",
                                                 "find my local files"};

// The static local opens the reference file on the first call and hands the same object to later
// callers, so the tests share one loaded copy.
FixtureArrays& embedder_reference() {
    static FixtureArrays fx((kEmbedderData / "encoder_reference.bin").string());
    return fx;
}

// `want` is a flat row-major matrix, so component k of row r sits at r * dim + k: row 2, component
// 5 at dim 32 is element 69. It must hold at least (row + 1) * dim values. A failed ASSERT here
// leaves this helper, and the calling test goes on.
void expect_vector(const std::vector<float>& got, const std::vector<float>& want, size_t row,
                   size_t dim, const std::string& what) {
    ASSERT_EQ(got.size(), dim) << what;
    for (size_t k = 0; k < dim; ++k)
        ASSERT_NEAR(got[k], want[row * dim + k], kTol) << what << " component " << k;
}

// A copy of a fixture model folder that a test may change.
fs::path embedder_copy_model(const testing::TempDir& dir, const std::string& name) {
    const fs::path dst = dir / name;
    // The recursive copy creates dst along with the files, so edits made by a test stay out of the
    // shared fixture folder.
    fs::copy(kEmbedderData / name, dst, fs::copy_options::recursive);
    return dst;
}

// A gtest ASSERT needs a function returning void, so a load failure is recorded with EXPECT
// instead. Tests that expect loading to fail call from_directory themselves to look at the error.
Embedder load_dir(const fs::path& folder) {
    auto e = Embedder::from_directory(folder, true);
    EXPECT_TRUE(e.ok()) << e.error().message();
    return std::move(e).value();
}

// Absent keys, unknown keys, values of the wrong JSON type and even a top-level array leave the
// defaults in place: mean pooling and empty prefixes. A pooling value that is a string but not a
// known name is an error, as is text that does not parse.
TEST(EmbedConventionsTest, FileKeysAndTheirFallbacks) {
    const struct {
        const char* json;
        Pooling pooling;
        const char* query;
        const char* passage;
    } cases[] = {{"{}", Pooling::Mean, "", ""},
                 {R"({"pooling":"cls","query_prefix":"q: ","passage_prefix":"p: ","x":1})",
                  Pooling::Cls, "q: ", "p: "},
                 {R"({"pooling":"mean"})", Pooling::Mean, "", ""},
                 {R"({"pooling":7,"query_prefix":5})", Pooling::Mean, "", ""},
                 {"[1]", Pooling::Mean, "", ""}};
    for (const auto& c : cases) {
        auto r = parse_embed_conventions(c.json);
        ASSERT_TRUE(r.ok()) << c.json;
        EXPECT_EQ(r->pooling, c.pooling) << c.json;
        EXPECT_EQ(r->query_prefix, c.query) << c.json;
        EXPECT_EQ(r->passage_prefix, c.passage) << c.json;
    }
    // Names are matched with case: "cls" is accepted above while "CLS" is refused, unlike the
    // number 7, which falls back to mean.
    auto bad = parse_embed_conventions(R"({"pooling":"CLS"})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "unknown pooling \"CLS\" (expected mean or cls)");
    EXPECT_FALSE(parse_embed_conventions("{not json").ok());
}

// A positive whole number, with or without a plus sign, is taken; anything else in the table gives
// 224. The result is then capped by the limit and kept at 1 or more: "300" with limit 100 gives
// 100, and an unset variable with limit 0 gives 1. "12a" is rejected as a whole, not read as 12.
TEST(EmbedMaxTokensTest, VariableParsingAndCaps) {
    const struct {
        const char* value;
        size_t limit, want;
    } cases[] = {{nullptr, 512, 224}, {"+300", 512, 300}, {"300", 512, 300}, {"0", 512, 224},
                 {"many", 512, 224},  {"-5", 512, 224},   {"", 512, 224},    {"100000", 512, 512},
                 {"300", 100, 100},   {nullptr, 0, 1},    {"+", 512, 224},   {"12a", 512, 224}};
    for (const auto& c : cases)
        EXPECT_EQ(embed_max_tokens(c.value, c.limit), c.want)
            << (c.value ? c.value : "(unset)") << " limit " << c.limit;
}

// The two Metal rows pin the boundary: 12288 still gets the small batch of 16, and one more gets
// 64. The memory figures for CUDA and the CPU are single samples.
TEST(EmbedBatchSizeTest, ByDeviceAndMemory) {
    EXPECT_EQ(embed_batch_size_for(ComputeDevice::Cuda, 8000), 64u);
    EXPECT_EQ(embed_batch_size_for(ComputeDevice::Metal, 12288), 16u);
    EXPECT_EQ(embed_batch_size_for(ComputeDevice::Metal, 12289), 64u);
    EXPECT_EQ(embed_batch_size_for(ComputeDevice::Cpu, 64000), 8u);
}

// The rows show which words count. "out of memory", "oom" and "alloc" are each present in a
// matching text, while "cuda" and "memory" match together but not alone: "CUDA launch failed" and
// "memory pressure" are both ordinary errors.
TEST(OutOfMemoryTest, SubstringsOfTheLowerCasedText) {
    const struct {
        const char* text;
        bool oom;
    } cases[] = {{"CUDA error: Out Of Memory", true}, {"Metal OOM in kernel", true},
                 {"failed to ALLOC buffer", true},    {"cuda driver: no memory left", true},
                 {"CUDA launch failed", false},       {"shape mismatch", false},
                 {"memory pressure", false}};
    for (const auto& c : cases) EXPECT_EQ(is_out_of_memory_error(Error(c.text)), c.oom) << c.text;
}

// A fake chunk embedder: one vector {index} per text; fails chunks larger than `limit`.
struct FakeModel {
    // The default is above every batch size used here, so a test sees failures only after lowering
    // it.
    size_t limit = 1000;
    // The default text is one that is_out_of_memory_error accepts; a test swaps it to model an
    // unrelated failure.
    std::string error = "CUDA out of memory";
    bool single_fails = false;
    std::vector<size_t> chunks;  // sizes of the chunk calls
    size_t singles = 0;
    // The returned function keeps a pointer to this object, so the FakeModel must stay in place
    // for as long as the function is used. Settings changed between calls take effect in functions
    // already handed out.
    ChunkEmbedFn chunk() {
        return
            [this](std::span<const std::string> texts) -> Result<std::vector<std::vector<float>>> {
                // The size is recorded before the limit is checked, so refused attempts show up
                // too. That is how a test can see 64 followed by 32 and 32.
                chunks.push_back(texts.size());
                if (texts.size() > limit) return Error(error);
                std::vector<std::vector<float>> out;
                // The vector carries the number written in the text, which lets a test detect
                // swapped or lost results. Texts must be numeric, since std::stof throws on
                // others.
                for (const auto& t : texts) out.push_back({std::stof(t)});
                return out;
            };
    }
    SingleEmbedFn single() {
        return [this](const std::string& t) -> Result<std::vector<float>> {
            // Counted before the failure check, so a failing CPU attempt is included.
            ++singles;
            if (single_fails) return Error("cpu broke");
            return std::vector<float>{std::stof(t)};
        };
    }
};

// Text i is the decimal form of i, which FakeModel turns into the vector {i} that expect_in_order
// looks for.
std::vector<std::string> numbered(size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back(std::to_string(i));
    return v;
}

void expect_in_order(const std::vector<std::vector<float>>& got, size_t n) {
    ASSERT_EQ(got.size(), n);
    // Exact comparison is fine because small whole numbers are represented exactly as floats.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], std::vector<float>{static_cast<float>(i)});
}

// 17 texts at batch size 8 split into 8, 8 and a last short chunk of 1, without padding it out or
// dropping it.
TEST(EmbedInChunksTest, ConsecutiveChunksInInputOrder) {
    FakeModel m;
    size_t batch = 8;
    auto r = embed_in_chunks(numbered(17), batch, false, m.chunk(), m.single());
    ASSERT_TRUE(r.ok());
    expect_in_order(*r, 17);
    EXPECT_EQ(m.chunks, (std::vector<size_t>{8, 8, 1}));
}

// embed_in_chunks takes the batch size by reference and writes the reduced value back. Here the
// chunk of 64 exceeds the limit of 32, the size becomes 32, and the same 64 texts are sent again
// as two chunks of 32.
TEST(EmbedInChunksTest, GpuOutOfMemoryHalvesTheStoredSizeAndRetries) {
    testing::LogCapture log;
    FakeModel m;
    m.limit = 32;
    size_t batch = 64;
    auto r = embed_in_chunks(numbered(64), batch, true, m.chunk(), m.single());
    ASSERT_TRUE(r.ok());
    expect_in_order(*r, 64);
    EXPECT_EQ(batch, 32u);
    EXPECT_EQ(m.chunks, (std::vector<size_t>{64, 32, 32}));
    EXPECT_GT(log.count("GPU OOM with batch_size=64, reducing to 32 and retrying"), 0u);
    // The next call starts from the stored size.
    m.chunks.clear();
    // The list starts with 32, not 64: a caller that keeps `batch` between calls does not pay for
    // the failed attempt again.
    ASSERT_TRUE(embed_in_chunks(numbered(64), batch, true, m.chunk(), m.single()).ok());
    EXPECT_EQ(m.chunks, (std::vector<size_t>{32, 32}));
}

// With a limit of 1 the first chunk of 4 fails, and so do the retries at 2. The single-text
// function then supplies the results, and these still have to come back in input order.
TEST(EmbedInChunksTest, FailedRetryFallsBackToOneTextAtATimeOnTheCpu) {
    testing::LogCapture log;
    FakeModel m;
    m.limit = 1;  // the halves of 4 fail too
    size_t batch = 4;
    auto r = embed_in_chunks(numbered(6), batch, true, m.chunk(), m.single());
    ASSERT_TRUE(r.ok()) << r.error().message();
    expect_in_order(*r, 6);
    EXPECT_EQ(m.singles, 6u);  // every half failed, so every text went to the CPU
    EXPECT_GT(log.count("GPU embedding failed after OOM retry: CUDA out of memory"), 0u);
    // With the last resort broken as well, the call fails with the CPU error, not with the
    // out-of-memory error that started the fallback.
    m.single_fails = true;
    // The previous call may have lowered `batch` through the reference. Starting at 4 again makes
    // the first chunk exceed the limit, so the run goes through the whole fallback.
    batch = 4;
    auto failed = embed_in_chunks(numbered(4), batch, true, m.chunk(), m.single());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "cpu broke");
    EXPECT_GT(log.count("CPU fallback also failed: cpu broke"), 0u);
}

// Each row removes one condition for a retry: the device is not a GPU, a batch of 1 cannot be
// halved, or the error is not about memory. The error must come back unchanged and the stored
// batch size must stay as it was.
TEST(EmbedInChunksTest, ErrorsReturnAtOnceOnTheCpuAtBatchOneOrForOtherErrors) {
    const struct {
        bool gpu;
        size_t batch;
        const char* error;
    } cases[] = {{false, 8, "CUDA out of memory"},
                 {true, 1, "CUDA out of memory"},
                 {true, 8, "shape mismatch"}};
    for (const auto& c : cases) {
        FakeModel m;
        // A limit of 0 refuses even a single text, so the first chunk fails in every row. At batch
        // size 1 the other two texts must then not be tried, hence one recorded chunk.
        m.limit = 0;
        m.error = c.error;
        size_t batch = c.batch;
        auto r = embed_in_chunks(numbered(3), batch, c.gpu, m.chunk(), m.single());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(m.chunks.size(), 1u);
        EXPECT_EQ(batch, c.batch);
    }
    // Empty input succeeds with an empty result and does not call the model at all.
    FakeModel m;
    size_t batch = 8;
    auto empty = embed_in_chunks({}, batch, false, m.chunk(), m.single());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(m.chunks.empty());
}

// The test goes from the tokenizer to the vectors, so a wrong token id is reported before it can
// appear as a numeric mismatch in the encoder.
TEST(EmbedderModelTest, BertVectorsMatchTheReferenceBatchedAndAlone) {
    Embedder e = load_dir(kEmbedderData / "tiny-bert");
    EXPECT_EQ(e.dimension(), 32u);
    EXPECT_EQ(e.device_info().device_type, "cpu");
    EXPECT_EQ(e.device_info().batch_size, 8u);
    for (size_t i = 0; i < kEmbedderTexts.size(); ++i) {
        auto enc = e.tokenizer().encode(kEmbedderTexts[i], true);
        ASSERT_TRUE(enc.ok());
        // The fixture stores ids as signed 32-bit integers; they are converted to the tokenizer's
        // unsigned type before the comparison.
        const auto& want = embedder_reference().get("bert.ids." + std::to_string(i)).i32;
        ASSERT_EQ(enc->ids, std::vector<uint32_t>(want.begin(), want.end())) << kEmbedderTexts[i];
    }
    const auto& mean = embedder_reference().f32("bert.mean");
    // Four texts on 3 threads: three whole sequences run one per thread, the fourth with
    // each product split over the threads; on 1 thread all four run in one pass.
    for (const int threads : {1, 3}) {
        // The thread count is set outside the Embedder, so it is put back straight after the call
        // and before the assertions. An ASSERT that returns early then cannot leave a changed
        // count to later tests.
        const int saved = compute_threads();
        set_compute_threads(threads);
        auto split = e.embed_batch(kEmbedderTexts);
        set_compute_threads(saved);
        ASSERT_TRUE(split.ok()) << split.error().message();
        for (size_t i = 0; i < kEmbedderTexts.size(); ++i)
            expect_vector(
                (*split)[i], mean, i, 32,
                "batched on " + std::to_string(threads) + " threads: " + kEmbedderTexts[i]);
    }
    auto batch = e.embed_batch(kEmbedderTexts);
    ASSERT_TRUE(batch.ok()) << batch.error().message();
    for (size_t i = 0; i < kEmbedderTexts.size(); ++i) {
        // The four texts differ in length, so the shorter ones carry padding here. A mismatch in
        // this line with a match in the next one would point at the attention mask or at pooling
        // over padded positions.
        expect_vector((*batch)[i], mean, i, 32, "batched " + kEmbedderTexts[i]);
        // Alone (no padding) gives the same vector as in the padded batch.
        auto alone = e.embed(kEmbedderTexts[i]);
        ASSERT_TRUE(alone.ok());
        expect_vector(*alone, mean, i, 32, "alone " + kEmbedderTexts[i]);
        // Vectors have length 1, so their sum of squares is 1. The sum is kept in double so that
        // rounding in the sum stays far below the 1e-5 allowed.
        double norm = 0;
        for (float v : *alone) norm += double(v) * v;
        EXPECT_NEAR(norm, 1.0, 1e-5);
    }
    // An empty batch is a success with no vectors, not an error.
    EXPECT_TRUE(e.embed_batch({})->empty());
}

TEST(EmbedderModelTest, ConventionsFileSetsClsPoolingAndPrefixes) {
    testing::TempDir dir;
    const fs::path model = embedder_copy_model(dir, "tiny-bert");
    // The file names the pooling alone; the prefixes stay empty, so the texts match the plain
    // "bert.cls" rows.
    testing::write_file(model / "vantorel_embedder.json", R"({"pooling":"cls"})");
    Embedder cls = load_dir(model);
    auto v = cls.embed_batch(kEmbedderTexts);
    ASSERT_TRUE(v.ok());
    for (size_t i = 0; i < kEmbedderTexts.size(); ++i)
        expect_vector((*v)[i], embedder_reference().f32("bert.cls"), i, 32,
                      "cls " + kEmbedderTexts[i]);

    // This replaces the whole file, so the pooling key is gone and the new model pools by mean
    // again. A fresh load is used to pick up the changed file.
    testing::write_file(model / "vantorel_embedder.json",
                        R"({"query_prefix":"search ","passage_prefix":"passage "})");
    Embedder prefixed = load_dir(model);
    // The two calls apply different prefixes to the same text: embed treats it as a query and
    // encodes "search the cat sat on the mat", while embed_batch treats it as a passage and puts
    // "passage " in front. Swapping the calls in indexing or search code would therefore change
    // the vectors.
    auto q = prefixed.embed(kEmbedderTexts[0]);
    auto p = prefixed.embed_batch(std::vector<std::string>{kEmbedderTexts[0]});
    ASSERT_TRUE(q.ok() && p.ok());
    expect_vector(*q, embedder_reference().f32("bert.query_prefixed"), 0, 32, "query");
    expect_vector((*p)[0], embedder_reference().f32("bert.passage_prefixed"), 0, 32, "passage");

    // An invalid conventions file stops the load with the parser's own message, instead of quietly
    // falling back to mean pooling.
    testing::write_file(model / "vantorel_embedder.json", R"({"pooling":"max"})");
    auto bad = Embedder::from_directory(model, true);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "unknown pooling \"max\" (expected mean or cls)");
}

TEST(EmbedderModelTest, DefaultTruncationFollowsTheVariableAndThePositionLimit) {
    std::string long_text;
    static const char* words[] = {"the",   "a",       "cat",  "dog",   "sat",     "on",
                                  "mat",   "red",     "blue", "fast",  "slow",    "bird",
                                  "sings", "river",   "runs", "hello", "world",   "search",
                                  "files", "find",    "my",   "local", "private", "engine",
                                  "query", "passage", "sun",  "moon"};
    // 600 words, cycling through the 28 above, are more than the largest limit tested (512), so
    // each case really cuts the text. The reference vectors belong to this exact word sequence.
    for (int i = 0; i < 600; ++i) long_text += std::string(i ? " " : "") + words[i % 28];
    const struct {
        const char* value;
        const char* ref;
    } cases[] = {
        {nullptr, "bert.long.224"}, {"+300", "bert.long.300"}, {"100000", "bert.long.512"}};
    // The fixture has 512 positions, which is why the value 100000 is compared with the 512-token
    // reference.
    const fs::path m = kEmbedderData / "tiny-bert";
    for (const auto& c : cases) {
        // The environment belongs to the whole process, so each case sets or clears the variable
        // itself and does not rely on what the previous one left.
        if (c.value)
            ::setenv("VANTOREL_EMBED_MAX_TOKENS", c.value, 1);
        else
            ::unsetenv("VANTOREL_EMBED_MAX_TOKENS");
        auto e =
            Embedder::load_from_files(m / "config.json", m / "tokenizer.json",
                                      m / "model.safetensors", 32, {}, true, std::nullopt, 8, true);
        ASSERT_TRUE(e.ok()) << e.error().message();
        auto v = e->embed(long_text);
        ASSERT_TRUE(v.ok()) << v.error().message();
        // Each "bert.long" array is used as a single row, hence row 0. A wrong cut shows as a
        // different vector, since mean pooling depends on which tokens were kept.
        expect_vector(*v, embedder_reference().f32(c.ref), 0, 32, c.ref);
    }
    // A custom model is cut at its position limit, not by the variable; a batch that mixes a
    // short and an over-long text embeds both.
    ::setenv("VANTOREL_EMBED_MAX_TOKENS", "300", 1);
    // The model is loaded while the variable says 300, so a maximum of 512 below proves that the
    // variable was not applied to it.
    Embedder custom = load_dir(m);
    ::unsetenv("VANTOREL_EMBED_MAX_TOKENS");
    ASSERT_TRUE(custom.tokenizer().truncation().has_value());
    EXPECT_EQ(custom.tokenizer().truncation()->max_length, 512u);
    // The short text is padded to the length of the cut one, which makes this the widest padding
    // gap in the tests; its vector must still match row 1 of the ordinary reference.
    auto mixed = custom.embed_batch(std::vector<std::string>{kEmbedderTexts[1], long_text});
    ASSERT_TRUE(mixed.ok()) << mixed.error().message();
    ASSERT_EQ(mixed->size(), 2u);
    expect_vector((*mixed)[0], embedder_reference().f32("bert.mean"), 1, 32,
                  "short text of the batch");
    expect_vector((*mixed)[1], embedder_reference().f32("bert.long.512"), 0, 32,
                  "long text of the batch");
}

TEST(EmbedderModelTest, CustomModelsCutTextsAtTheirPositionsKeepingTheEndToken) {
    // XLM-RoBERTa numbers positions from pad_token_id + 1: the fixture's 40 rows take 38 tokens.
    std::string long_text;
    // 60 repeats give 120 words, well over the 38 tokens the model can take.
    for (int i = 0; i < 60; ++i) long_text += i ? " hello world" : "hello world";
    Embedder e = load_dir(kEmbedderData / "tiny-xlmr");
    auto enc = e.tokenizer().encode(long_text, true);
    ASSERT_TRUE(enc.ok());
    // The end token counts towards the 38. If the cut were made after special tokens were added,
    // the last token would be a word piece and not "</s>".
    ASSERT_EQ(enc->size(), 38u);
    EXPECT_EQ(enc->tokens.back(), "</s>");
    // The same tokens given without the rest of the text give the same vector.
    const std::string kept =
        long_text.substr(0, static_cast<size_t>(enc->offsets[enc->size() - 2].second));
    // `kept` ends where the last token before "</s>" ends: offsets[size - 2].second is that
    // token's end in the long text. Encoding it should therefore give the same tokens with nothing
    // cut. "hello" is there to bring a padded row into the same batch.
    auto v = e.embed_batch(std::vector<std::string>{"hello", long_text, kept});
    ASSERT_TRUE(v.ok()) << v.error().message();
    for (size_t k = 0; k < (*v)[1].size(); ++k) ASSERT_NEAR((*v)[1][k], (*v)[2][k], kTol) << k;

    // A tokenizer.json truncation that fits the model stays as it is.
    testing::TempDir dir;
    const fs::path m = embedder_copy_model(dir, "tiny-xlmr");
    Json tok = parse_json(testing::read_file(m / "tokenizer.json"), "tokenizer.json").value();
    // 10 is below the model's 38, so the file's own limit can be honoured. Were the loader to
    // overwrite it, the maximum read back below would be 38.
    tok["truncation"] = Json{
        {"max_length", 10}, {"strategy", "LongestFirst"}, {"stride", 0}, {"direction", "Right"}};
    testing::write_file(m / "tokenizer.json", dump_json(tok));
    Embedder own = load_dir(m);
    ASSERT_TRUE(own.tokenizer().truncation().has_value());
    EXPECT_EQ(own.tokenizer().truncation()->max_length, 10u);
}

TEST(EmbedderModelTest, XlmRobertaWithWeightsUnderTheRobertaPrefix) {
    Embedder e = load_dir(kEmbedderData / "tiny-xlmr");
    for (size_t i = 0; i < kEmbedderTexts.size(); ++i) {
        // For this model the reference for text 2 was made without the full stop, so the same
        // replacement is made here and in `texts` below.
        auto enc = e.tokenizer().encode(kEmbedderTexts[i] == kEmbedderTexts[2]
                                            ? "a red bird sings the river runs"
                                            : kEmbedderTexts[i],
                                        true);
        ASSERT_TRUE(enc.ok());
        const auto& want = embedder_reference().get("xlmr.ids." + std::to_string(i)).i32;
        ASSERT_EQ(enc->ids, std::vector<uint32_t>(want.begin(), want.end())) << kEmbedderTexts[i];
    }
    // Position i must still correspond to row i of "xlmr.mean" and "xlmr.cls", which is why the
    // changed text stays in third place.
    const std::vector<std::string> texts = {kEmbedderTexts[0], kEmbedderTexts[1],
                                            "a red bird sings the river runs", kEmbedderTexts[3]};
    auto v = e.embed_batch(texts);
    ASSERT_TRUE(v.ok()) << v.error().message();
    for (size_t i = 0; i < texts.size(); ++i) {
        expect_vector((*v)[i], embedder_reference().f32("xlmr.mean"), i, 24, texts[i]);
        // Alone, without padding: positions count only real tokens, so the vector is the same.
        auto alone = e.embed(texts[i]);
        ASSERT_TRUE(alone.ok()) << alone.error().message();
        expect_vector(*alone, embedder_reference().f32("xlmr.mean"), i, 24, "alone " + texts[i]);
    }
    // The pooling of a loaded model can be switched in place; the weights and the tokenizer are
    // kept, and the next call uses the new rule.
    e.set_conventions(EmbedConventions{"", "", Pooling::Cls});
    auto cls = e.embed_batch(texts);
    ASSERT_TRUE(cls.ok()) << cls.error().message();
    for (size_t i = 0; i < texts.size(); ++i)
        expect_vector((*cls)[i], embedder_reference().f32("xlmr.cls"), i, 24, "cls " + texts[i]);
}

TEST(EmbedderModelTest, OnlyTheExactXlmRobertaTypeLeavesTheBertEncoder) {
    // The BERT fixture's weights load under either encoder; only BERT gives its vectors.
    for (const char* type : {"", "mpnet", "XLM-RoBERTa"}) {
        testing::TempDir dir;
        const fs::path m = embedder_copy_model(dir, "tiny-bert");
        Json cfg = parse_json(testing::read_file(m / "config.json"), "config.json").value();
        // Erasing the key tests an absent model_type, which is not the same input as an empty
        // string value.
        if (*type)
            cfg["model_type"] = type;
        else
            cfg.erase("model_type");
        testing::write_file(m / "config.json", dump_json(cfg));
        Embedder e = load_dir(m);
        auto v = e.embed_batch(kEmbedderTexts);
        ASSERT_TRUE(v.ok()) << type << ": " << v.error().message();
        for (size_t i = 0; i < kEmbedderTexts.size(); ++i)
            expect_vector((*v)[i], embedder_reference().f32("bert.mean"), i, 32,
                          std::string("model_type \"") + type + "\" " + kEmbedderTexts[i]);
    }
}

// A safetensors file equal to the fixture's except for one edited tensor.
void rewrite_weights(const fs::path& model, const std::string& drop, const std::string& reshape,
                     const std::string& retype) {
    // An empty argument matches no tensor name, so a caller passes the name in one position and ""
    // in the other two.
    auto st = SafetensorsFile::open(model / "model.safetensors");
    ASSERT_TRUE(st.ok());
    std::vector<testing::SafetensorsTensor> out;
    for (const auto& name : st->names()) {
        if (name == drop) continue;
        auto t = st->get(name);
        ASSERT_TRUE(t.ok());
        // The bytes are copied into strings owned by `out`, so nothing is still read from the
        // source file when the same path is written at the end.
        std::string bytes(static_cast<const char*>(t->raw()), t->nbytes());
        Shape shape = t->shape();
        // Each tensor is relabelled F32 whatever it was before, so this helper suits a fixture
        // whose weights are all F32.
        std::string dtype = "F32";
        // Flattening keeps the number of elements and bytes: [32, 32] becomes [1024]. The file
        // stays well formed, and the model's shape check is what has to refuse it.
        if (name == reshape) {
            shape = {t->numel()};
        }
        // I32 also takes four bytes per element, so the sizes still agree and only the type is
        // wrong.
        if (name == retype) {
            dtype = "I32";
        }
        out.push_back({name, dtype, shape, bytes});
    }
    testing::write_file(model / "model.safetensors", testing::safetensors_bytes(out));
}

TEST(EmbedderModelTest, MismatchedFilesAreRefusedNamingTheProblem) {
    // The lambdas below capture this string by reference, so it has to be declared before the
    // table and live as long as it.
    const std::string q0 = "encoder.layer.0.attention.self.query.weight";
    const struct {
        const char* what;
        std::function<void(const fs::path&)> edit;
        std::string error;
    } cases[] = {
        {"no weights file", [](const fs::path& m) { fs::remove(m / "model.safetensors"); },
         "Model directory must contain config.json, tokenizer.json, and model.safetensors"},
        {"no hidden_size",
         [](const fs::path& m) {
             testing::write_file(m / "config.json", R"({"model_type":"bert"})");
         },
         "config.json has no hidden_size"},
        {"config not JSON", [](const fs::path& m) { testing::write_file(m / "config.json", "{"); },
         "config.json"},
        {"bad tokenizer",
         [](const fs::path& m) { testing::write_file(m / "tokenizer.json", "[]"); },
         "Failed to load tokenizer: "},
        {"missing tensor", [&](const fs::path& m) { rewrite_weights(m, q0, "", ""); },
         "missing tensor " + q0},
        {"wrong shape", [&](const fs::path& m) { rewrite_weights(m, "", q0, ""); },
         "tensor " + q0 + " has shape [1024], expected [32, 32]"},
        {"wrong dtype", [&](const fs::path& m) { rewrite_weights(m, "", "", q0); },
         "tensor " + q0 + " has dtype I32, expected F32, F16 or BF16"},
        {"unsupported activation",
         [](const fs::path& m) {
             // The 6 is the length of "gelu" including its two quotes. If the fixture's config
             // lacked that text, find would return npos and replace would throw.
             auto text = testing::read_file(m / "config.json");
             text.replace(text.find("\"gelu\""), 6, "\"swish\"");
             testing::write_file(m / "config.json", text);
         },
         "unsupported hidden_act \"swish\""},
    };
    // Each case edits its own fresh copy of the model, so one broken file cannot cause the error
    // expected from another.
    for (const auto& c : cases) {
        testing::TempDir dir;
        const fs::path m = embedder_copy_model(dir, "tiny-bert");
        c.edit(m);
        auto e = Embedder::from_directory(m, true);
        ASSERT_FALSE(e.ok()) << c.what;
        // A substring is enough because some messages go on with details from the parser or carry
        // the file's path.
        EXPECT_NE(e.error().message().find(c.error), std::string::npos)
            << c.what << ": " << e.error().message();
    }
}

TEST(EmbedderModelTest, EmbeddingErrorTexts) {
    Embedder e = load_dir(kEmbedderData / "tiny-bert");
    // The byte 0xff cannot occur in valid UTF-8, so the text is refused by the tokenizer before
    // the encoder runs.
    const std::string bad = "caf\xff";
    const std::string tokenization = "Tokenization failed: input text is not valid UTF-8";
    // The lambda is generic because the calls return different result types. Returning "(ok)"
    // turns an unexpected success into a readable mismatch instead of asking a successful result
    // for its error.
    auto error_of = [](const auto& r) {
        return r.ok() ? std::string("(ok)") : r.error().message();
    };
    // The batch holds one good text as well: a single invalid text fails the whole call, and no
    // partial result is returned.
    const std::pair<const char*, std::string> calls[] = {
        {"embed", error_of(e.embed(bad))},
        {"embed_batch", error_of(e.embed_batch(std::vector<std::string>{"fine", bad}))},
        {"embed_single_cpu", error_of(e.embed_single_cpu(bad))}};
    for (const auto& [what, message] : calls) EXPECT_EQ(message, tokenization) << what;
    // Without a post-processor an empty text encodes to no tokens at all.
    testing::TempDir dir;
    const fs::path m = embedder_copy_model(dir, "tiny-bert");
    Json tok = parse_json(testing::read_file(m / "tokenizer.json"), "tokenizer.json").value();
    // A null post-processor adds no start or end tokens, so "" has nothing to pool. That must be
    // an error, not an empty or all-zero vector.
    tok["post_processor"] = nullptr;
    testing::write_file(m / "tokenizer.json", dump_json(tok));
    Embedder bare = load_dir(m);
    auto none = bare.embed_single_cpu("");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "No embedding generated");
}

// An exception thrown inside the lock may leave the model half changed, so the handle refuses
// further use. The call in which it happens gets the cause; later calls, through this handle or a
// copy, get the fixed "poisoned" text.
TEST(EmbedderHandleTest, AnExceptionInsidePoisonsEveryCloneForGood) {
    const struct {
        const char* what;
        std::function<void()> thrower;
        const char* message;
    } cases[] = {{"std exception", [] { throw std::runtime_error("boom"); },
                  "embedding failed abnormally: boom"},
                 {"not an exception class", [] { throw 7; },
                  "embedding failed abnormally: non-string panic payload"}};
    const std::string poisoned = "Lock error: poisoned lock: another task failed inside";
    for (const auto& c : cases) {
        EmbedderHandle h(load_dir(kEmbedderData / "tiny-bert"));
        // The copy is made before the failure, so its errors below show that both handles share
        // one lock and one model.
        const EmbedderHandle clone = h;
        ASSERT_TRUE(h.embed("hello world").ok()) << c.what;
        // The exception must not leave with_model; it comes back as an error result. `return 0` is
        // there to give the lambda a value to return.
        auto failed = h.with_model([&](Embedder&) -> Result<int> {
            c.thrower();
            return 0;
        });
        ASSERT_FALSE(failed.ok()) << c.what;
        EXPECT_EQ(failed.error().message(), c.message);
        // The second round shows that reporting the poisoned state does not clear it.
        for (int round = 0; round < 2; ++round) {
            auto q = clone.embed("hello world");
            ASSERT_FALSE(q.ok()) << c.what;
            EXPECT_EQ(q.error().message(), poisoned) << c.what;
            auto b = h.embed_batch(kEmbedderTexts);
            ASSERT_FALSE(b.ok()) << c.what;
            EXPECT_EQ(b.error().message(), poisoned) << c.what;
        }
    }
}

// Runs fn inside with_model_read on `pool`, or on a thread of its own when null, until
// release(): entered() says when it is inside; result() waits for it.
class HeldRead {
  public:
    HeldRead(const EmbedderHandle& h, ThreadPool* pool) {
        // The handle is captured by copy, while the flags and the future are reached through
        // `this`. The object must therefore stay at its address until the body has finished, which
        // the destructor sees to.
        auto body = [this, h] {
            return h.with_model_read([this](const Embedder& e) -> Result<std::vector<float>> {
                // Set after with_model_read has let the caller in, so a true value means the lock
                // is held and not just that the thread has started.
                inside_ = true;
                released_.wait();
                return e.embed("hello world");
            });
        };
        // Which kind of thread runs the body is what matters to the lock: a background pool worker
        // is treated as a background reader, a thread of its own as a foreground one.
        if (pool != nullptr) {
            result_ = pool->submit(body);
        } else {
            std::packaged_task<Result<std::vector<float>>()> task(body);
            // The future has to be taken before the task is moved into the thread.
            result_ = task.get_future();
            thread_ = std::thread(std::move(task));
        }
    }
    // The order matters: without the release first, the join would wait for a body that is itself
    // waiting. A pool task has no thread to join, so its future is waited on instead; after
    // result() the future is no longer valid and is skipped.
    ~HeldRead() {
        release();
        if (thread_.joinable()) thread_.join();
        if (result_.valid()) result_.wait();
    }
    // Polls every millisecond and returns early on entry, so a long limit costs time only in a
    // failing test. The tests also use it the other way round: false after 100 ms is taken to mean
    // that the reader is being held back.
    bool entered_within(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!inside_.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return inside_.load();
    }
    void release() {
        // Setting a promise twice throws, and both the test and the destructor call release(). The
        // exchange lets the first call through and makes the rest do nothing.
        if (!released_set_.exchange(true)) release_.set_value();
    }
    // Call release() first, or this blocks for good. It can be called once, because get() empties
    // the future.
    Result<std::vector<float>> result() { return result_.get(); }

  private:
    std::atomic<bool> inside_{false}, released_set_{false};
    std::promise<void> release_;
    // Initialised from release_, so release_ must stay declared above it. Members are set up
    // before the constructor body starts the thread, so the body finds them ready.
    std::shared_future<void> released_ = release_.get_future().share();
    std::future<Result<std::vector<float>>> result_;
    std::thread thread_;
};

TEST(EmbedderHandleTest, ABackgroundReaderKeepsNoOneWaitingButWaitsForExclusiveCallers) {
    using namespace std::chrono_literals;
    EmbedderHandle h(load_dir(kEmbedderData / "tiny-bert"));
    const auto expected = h.embed("hello world");
    ASSERT_TRUE(expected.ok());
    // The background pool needs two workers: the first reader occupies one while `second` must
    // reach the lock on another. With one worker, `second` would stay out merely because it was
    // queued, and the check would prove nothing.
    TaskRuntime rt(TaskRuntime::Options{1, 2});
    {
        // Beside a background reader: a query comes in at once; with_model waits for it.
        HeldRead reader(h, &rt.background());
        ASSERT_TRUE(reader.entered_within(20s));
        auto query = std::async(std::launch::async, [&] { return h.embed("hello world"); });
        // The long limit is for slow machines; a query that is let in finishes well before it.
        if (query.wait_for(20s) != std::future_status::ready) {
            reader.release();  // else the query's future would wait for it forever
            FAIL() << "the query waited for the background reader";
        }
        auto answer = query.get();
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(*answer, *expected);
        std::atomic<bool> exclusive_in{false};
        auto exclusive = std::async(std::launch::async, [&] {
            return h.with_model([&](Embedder& e) {
                exclusive_in = true;
                return e.embed("hello world");
            });
        });
        // The pause gives the exclusive caller time to reach the lock. It must still be outside,
        // since the reader has not been released.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(exclusive_in.load());
        // While with_model waits, a new background reader waits too (no starvation).
        HeldRead second(h, &rt.background());
        // Entering here would let a steady stream of background readers keep with_model waiting
        // without end.
        EXPECT_FALSE(second.entered_within(100ms));
        // From here the order is fixed by the lock: the reader leaves, the exclusive caller runs,
        // then `second` gets in. The destructor of `second` releases it at the end of the block.
        reader.release();
        auto r = reader.result();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, *expected);
        ASSERT_TRUE(exclusive.get().ok());
        EXPECT_TRUE(exclusive_in.load());
        EXPECT_TRUE(second.entered_within(20s));
    }
    {
        // Foreground readers take the model in turn; a background reader comes in beside.
        HeldRead first(h, nullptr);
        ASSERT_TRUE(first.entered_within(20s));
        HeldRead next(h, nullptr);
        // Null selects a thread of its own, so both readers are foreground ones and the second
        // must wait for the first.
        EXPECT_FALSE(next.entered_within(100ms));
        HeldRead background(h, &rt.background());
        // The background reader comes in although a foreground reader is inside and another is
        // waiting.
        EXPECT_TRUE(background.entered_within(20s));
        // `next` then enters while the background reader is still inside, so the turn-taking is
        // between foreground readers and does not wait for the background.
        first.release();
        EXPECT_TRUE(next.entered_within(20s));
    }
}

// 100 copies of the four texts make 400, which is 50 chunks at the CPU batch size of 8. That
// leaves many gaps between chunks in which a query can take its turn.
TEST(EmbedderHandleTest, ABackgroundBatchLetsWaitingQueriesInBetweenItsChunks) {
    EmbedderHandle h(load_dir(kEmbedderData / "tiny-bert"));
    auto expected = h.embed_batch(kEmbedderTexts);
    ASSERT_TRUE(expected.ok());
    std::vector<std::string> texts;
    for (int i = 0; i < 100; ++i)
        texts.insert(texts.end(), kEmbedderTexts.begin(), kEmbedderTexts.end());
    TaskRuntime rt(TaskRuntime::Options{1, 1});
    std::atomic<bool> started{false}, done{false};
    auto batch = rt.background().submit([&] {
        // Set before embed_batch is called, so the main thread can begin its queries slightly
        // before the batch takes the lock. The bound of 2 below allows for that one early answer.
        started = true;
        auto r = h.embed_batch(texts);
        done = true;
        return r;
    });
    while (!started.load()) std::this_thread::yield();
    int answered_during_batch = 0;
    while (!done.load()) {
        ASSERT_TRUE(h.embed("hello world").ok());
        // `done` is read again after the answer, so a query that ended after the batch is not
        // counted.
        if (!done.load()) ++answered_during_batch;
    }
    // Were the lock held for the whole batch, only a query before its start could be answered.
    EXPECT_GE(answered_during_batch, 2);
    auto r = batch.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->size(), texts.size());
    // In input order (the chunks pad to other lengths, so the last bits may differ).
    for (size_t i = 0; i < texts.size(); ++i) {
        // Text i is a copy of text i % 4, so i = 6 is compared with the vector of text 2.
        const auto& want = (*expected)[i % kEmbedderTexts.size()];
        ASSERT_EQ((*r)[i].size(), want.size());
        for (size_t d = 0; d < want.size(); ++d) ASSERT_NEAR((*r)[i][d], want[d], 1e-5) << i;
    }
}

// A BERT model of the default model's width (384) with random weights and the tiny
// tokenizer, served by a loopback hub in place of the real one.
std::string random_bert_384(const std::string& tokenizer_json, std::string& config) {
    // These numbers are repeated in the JSON below and must agree with it, since the loader checks
    // tensor shapes against the config. The 40 vocabulary rows must also cover each id the tiny
    // tokenizer can produce.
    const int64_t h = 384, inter = 64, vocab = 40, pos = 512;
    config = R"({"model_type":"bert","vocab_size":40,"hidden_size":384,"num_hidden_layers":1,)"
             R"("num_attention_heads":12,"intermediate_size":64,"max_position_embeddings":512,)"
             R"("type_vocab_size":2,"hidden_act":"gelu","layer_norm_eps":1e-12})";
    (void)tokenizer_json;
    // The fixed seed makes the weights repeatable between runs with the same standard library.
    std::mt19937 rng(5);
    std::normal_distribution<float> d(0.0f, 0.05f);
    // Each call draws from the shared generator, so the values depend on the order in which the
    // tensors are made. The raw bytes are four per float, as the F32 label requires.
    auto t = [&](const std::string& name, Shape shape) {
        int64_t n = 1;
        for (auto s : shape) n *= s;
        std::vector<float> v(static_cast<size_t>(n));
        for (float& x : v) x = d(rng);
        return testing::SafetensorsTensor{
            name, "F32", shape, std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4)};
    };
    std::vector<testing::SafetensorsTensor> w = {
        t("embeddings.word_embeddings.weight", {vocab, h}),
        t("embeddings.position_embeddings.weight", {pos, h}),
        t("embeddings.token_type_embeddings.weight", {2, h}), t("embeddings.LayerNorm.weight", {h}),
        t("embeddings.LayerNorm.bias", {h})};
    const std::string p = "encoder.layer.0.";
    for (const char* n : {"query", "key", "value"}) {
        w.push_back(t(p + "attention.self." + n + ".weight", {h, h}));
        w.push_back(t(p + "attention.self." + n + ".bias", {h}));
    }
    // Dense weights are stored as {outputs, inputs}: the intermediate layer widens or narrows 384
    // to 64 with {64, 384}, and the output layer goes back with {384, 64}. Swapping them would
    // fail the shape check.
    for (auto [name, shape] :
         std::vector<std::pair<std::string, Shape>>{{"attention.output.dense.weight", {h, h}},
                                                    {"attention.output.dense.bias", {h}},
                                                    {"attention.output.LayerNorm.weight", {h}},
                                                    {"attention.output.LayerNorm.bias", {h}},
                                                    {"intermediate.dense.weight", {inter, h}},
                                                    {"intermediate.dense.bias", {inter}},
                                                    {"output.dense.weight", {h, inter}},
                                                    {"output.dense.bias", {h}},
                                                    {"output.LayerNorm.weight", {h}},
                                                    {"output.LayerNorm.bias", {h}}})
        w.push_back(t(p + name, shape));
    return testing::safetensors_bytes(w);
}

TEST(EmbedderHubTest, DefaultModelLoadsThroughTheHubAndReportsMissingFiles) {
    testing::FakeHubServer server;
    testing::TempDir dir;
    const std::string repo(kDefaultEmbedderRepo);
    const std::string tokenizer =
        testing::read_file(kEmbedderData / "tiny-bert" / "tokenizer.json");
    std::string config;
    const std::string weights = random_bert_384(tokenizer, config);
    // Each file missing from the hub in turn: the files before it are served.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"config.json", config}, {"tokenizer.json", tokenizer}, {"model.safetensors", weights}};
    const char* errors[] = {"Failed to download model config", "Failed to download tokenizer",
                            "Failed to download model weights"};
    // With missing = 1 the hub has config.json alone, so the load must get past the config and
    // fail with the tokenizer message. This pins the download order as well as the texts.
    for (size_t missing = 0; missing < files.size(); ++missing) {
        testing::FakeHubServer partial;
        for (size_t i = 0; i < missing; ++i)
            partial.add_file(repo, files[i].first, files[i].second, i == 2);
        HubApi api({partial.endpoint(), std::nullopt, {}});
        ModelSource source{&api, nullptr, system_clock()};
        // Each round uses its own models folder, so a file stored by an earlier round cannot stand
        // in for the missing one.
        auto e = Embedder::create_with(source, dir / ("models-" + std::to_string(missing)), true);
        ASSERT_FALSE(e.ok()) << errors[missing];
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with this prefix and a colon; the cause that follows is left open.
        EXPECT_EQ(e.error().message().rfind(std::string(errors[missing]) + ": ", 0), 0u)
            << e.error().message();
    }
    for (size_t i = 0; i < files.size(); ++i)
        server.add_file(repo, files[i].first, files[i].second, i == 2);
    HubApi api({server.endpoint(), std::nullopt, {}});
    auto sink = std::make_shared<RecordingEventSink>();
    ModelSource source{&api, sink, system_clock()};
    auto e = Embedder::create_with(source, dir / "models", true);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->dimension(), 384u);
    EXPECT_TRUE(e->tokenizer().truncation().has_value());
    // The default model follows the token variable, unlike a custom one, so 224 is expected when
    // the variable is unset although the config allows 512 positions.
    EXPECT_EQ(e->tokenizer().truncation()->max_length, 224u);
    EXPECT_FALSE(sink->events().empty());  // progress of the weights download
    // The model is moved into the handle, so `e` must not be used below this point.
    EmbedderHandle handle(std::move(*e));
    TaskRuntime runtime(TaskRuntime::Options{2, 1});
    auto q = handle.embed_async(runtime, "hello world").get();
    ASSERT_TRUE(q.ok()) << q.error().message();
    EXPECT_EQ(q->size(), 384u);
    auto b = handle.embed_batch_async(runtime, {"hello world", "the cat"}).get();
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(b->size(), 2u);
    // The weights are random and have no reference vector, so the batch and single paths are
    // checked against each other. This also relies on the query and passage prefixes adding the
    // same text for this model.
    for (size_t k = 0; k < 384; ++k) ASSERT_NEAR((*b)[0][k], (*q)[k], 1e-5f);
}

}  // namespace
}  // namespace vantorel::ml
