// The captioner against a tiny random-weight model in the published file layout, with
// reference values from the NumPy implementation in tools/fixtures; the load checks on crafted
// files; the generation loop; and the handle's lazy load, unload and idle time.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "core/event_sink.h"
#include "fakes/fake_hub_server.h"
#include "ml/caption_text.h"
#include "ml/moondream_captioner.h"
#include "support/temp_dir.h"
#include "tensor/fixture_arrays.h"
#include "tensor/model_file_writer.h"

namespace vantorel::ml {
namespace {

const std::filesystem::path kTiny =
    std::filesystem::path(VANTOREL_TEST_DATA_DIR) / "tiny-moondream";

// The arrays are read from disk on the first call and kept until the program ends, so references
// taken from them stay valid throughout a test.
testing::FixtureArrays& moondream_fixture_reference() {
    static testing::FixtureArrays arrays(std::string(VANTOREL_TEST_DATA_DIR) +
                                         "/moondream_reference.bin");
    return arrays;
}

// Loads the quantised fixture anew for each caller and moves it out of the result, so no test
// shares a model with another.
MoondreamCaptioner tiny_captioner() {
    auto c =
        MoondreamCaptioner::from_files(kTiny / "model-q4_0.gguf", kTiny / "tokenizer.json", true);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return std::move(*c);
}

// The 8-bit rounding of activations in front of every q4_0 product makes the network
// sensitive to the last bits of its inputs (a relative change of 1e-6 in the pixels moves
// the embeddings by up to 0.07 in the reference itself), so values are compared by their
// relative root-mean-square error, with a loose bound on each one.
void expect_close(const float* got, const std::vector<float>& want, const std::string& what) {
    // Squared errors and squared reference values are summed in double, so that long rows of
    // logits do not lose small terms to rounding.
    double err = 0, norm = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        err += (got[i] - want[i]) * (got[i] - want[i]);
        norm += want[i] * want[i];
        // The allowance grows with the size of the value: 0.15 around a reference of 0, and 0.25
        // around a reference of 2. A failure leaves this helper but not the test that called it,
        // so later comparisons still run.
        ASSERT_NEAR(got[i], want[i], 0.15 + 0.05 * std::fabs(want[i])) << what << " at " << i;
    }
    // The error may be at most 2% of the reference's own magnitude. A reference of all zeros makes
    // the quotient NaN or infinite, which fails the check instead of passing it.
    EXPECT_LT(std::sqrt(err / norm), 0.02) << what;
}

// The fixture file holds ids as signed 32-bit values while the captioner uses unsigned ones; the
// ids are converted one by one so that whole vectors can be compared.
std::vector<uint32_t> ids_of(const std::vector<int32_t>& v) {
    return std::vector<uint32_t>(v.begin(), v.end());
}

TEST(MoondreamTiny, PreprocessingEncoderAndDecoderMatchTheReference) {
    MoondreamCaptioner c = tiny_captioner();
    const auto& ref = moondream_fixture_reference();

    auto prompt = c.prompt_ids();
    ASSERT_TRUE(prompt.ok());
    EXPECT_EQ(*prompt, ids_of(ref.get("prompt_ids").i32));

    auto pixels = caption_pixels(kTiny / "image.png", 378);
    ASSERT_TRUE(pixels.ok()) << pixels.error().message();
    ASSERT_EQ(pixels->shape(), (Shape{1, 3, 378, 378}));
    const auto& idx = ref.get("pixel_index").i32;
    const auto& val = ref.f32("pixel_value");
    // The fixture keeps a sample of the pixels, with three indices for each value, one for each
    // axis after the batch axis. Sample 2, for example, takes its position from entries 6, 7 and
    // 8.
    for (size_t i = 0; i < val.size(); ++i) {
        const int64_t at[] = {0, idx[3 * i], idx[3 * i + 1], idx[3 * i + 2]};
        EXPECT_FLOAT_EQ(static_cast<float>(element_as_double(*pixels, at)), val[i]) << i;
    }

    auto embeds = c.encode_image(*pixels);
    ASSERT_TRUE(embeds.ok()) << embeds.error().message();
    ASSERT_EQ(embeds->shape(), (Shape{729, 64}));
    const auto& rows = ref.get("embed_rows").i32;
    const auto& want_rows = ref.f32("image_embeds");
    // Only selected rows are stored: the reference for entry r starts at r * 64, but the row to
    // compare it with is rows[r] of the full result.
    for (size_t r = 0; r < rows.size(); ++r) {
        const std::vector<float> want(want_rows.begin() + static_cast<long>(r * 64),
                                      want_rows.begin() + static_cast<long>((r + 1) * 64));
        expect_close(embeds->f32() + rows[r] * 64, want, "image embedding row");
    }
    // The average over all 729 rows also takes in those that the sample above leaves out, so a
    // fault limited to unsampled rows can still show up.
    std::vector<float> mean(64, 0.0f);
    for (int64_t p = 0; p < 729; ++p)
        for (int64_t d = 0; d < 64; ++d) mean[d] += embeds->f32()[p * 64 + d] / 729.0f;
    expect_close(mean.data(), ref.f32("image_embeds_mean"), "mean embedding");

    // Logits after the prompt and after the first two generated tokens.
    const std::vector<uint32_t> tokens = ids_of(ref.get("tokens").i32);
    // The next call reads tokens[0] and tokens[1], so a shorter fixture has to end the test here.
    ASSERT_GE(tokens.size(), 2u);
    auto logits = c.logits_for(*embeds, {tokens[0], tokens[1]});
    ASSERT_TRUE(logits.ok()) << logits.error().message();
    const auto& want_logits = ref.f32("logits");
    const size_t vocab = 320;
    // Two tokens give three sets of logits, because the prompt alone already yields one. The
    // reference holds them end to end, so step 2 covers values 640 to 959.
    for (size_t s = 0; s < 3; ++s) {
        const std::vector<float> want(want_logits.begin() + static_cast<long>(s * vocab),
                                      want_logits.begin() + static_cast<long>((s + 1) * vocab));
        expect_close((*logits)[s].f32(), want, "logits of step " + std::to_string(s));
    }

    // Greedy decoding stops at the stop token part-way (the fixture's stop token wins at one
    // step only), and the caption is the clean-up of the decoded ids.
    auto generated = c.generate(*embeds);
    ASSERT_TRUE(generated.ok()) << generated.error().message();
    EXPECT_EQ(*generated, tokens);
    auto caption = c.caption(kTiny / "image.png");
    // The expected caption is built from the reference tokens and not from generated, so this
    // comparison covers the whole way from the image file to the cleaned text.
    auto expected = finish_caption(c.tokenizer().decode(tokens, true));
    // Text from random weights may be refused by the clean-up, so an error is an acceptable
    // outcome as long as both sides agree on it and on its message.
    ASSERT_EQ(caption.ok(), expected.ok());
    EXPECT_EQ(caption.ok() ? *caption : caption.error().message(),
              expected.ok() ? *expected : expected.error().message());
}

TEST(MoondreamTiny, UnreadableOrMislabelledImageFails) {
    MoondreamCaptioner c = tiny_captioner();
    testing::TempDir dir;
    const auto fake = dir / "photo.jpg";
    testing::write_file(fake, testing::read_file(kTiny / "image.png"));  // PNG bytes, .jpg name
    const auto missing = dir / "missing.png";
    for (const auto& path : {fake, missing}) {
        auto r = c.caption(path);
        ASSERT_FALSE(r.ok());
        // Searching for the prefix from position 0 only is a starts-with test. The rest of the
        // message gives the cause, which differs between the two files, and is left open.
        EXPECT_EQ(r.error().message().rfind("open image: " + path.string() + ": ", 0), 0u)
            << r.error().message();
    }
}

// ---- crafted files --------------------------------------------------------------------------

MoondreamConfig micro_config() {
    // The smallest sizes that fit together: a width of 32 splits evenly between 2 heads and fills
    // one q4_0 block, the 8 rotary dimensions fit in the 16 of a head, and token 63 is the last id
    // in a vocabulary of 64. Fields not set here keep their defaults.
    MoondreamConfig c;
    c.vision_width = 32;
    c.vision_blocks = 1;
    c.vision_heads = 2;
    c.vision_mlp = 32;
    c.projection_hidden = 32;
    c.text_width = 32;
    c.text_blocks = 2;
    c.text_heads = 2;
    c.text_mlp = 32;
    c.rotary_dim = 8;
    c.vocab = 64;
    c.endoftext_token = 63;
    return c;
}

// The vision head count is passed separately so that a test can write one that contradicts the
// config, while the tensors are still laid out from the config.
void put_metadata(testing::GgufBuilder& b, const MoondreamConfig& c, uint32_t vision_heads) {
    b.kv_u32("moondream.vision.embedding_length", static_cast<uint32_t>(c.vision_width));
    b.kv_u32("moondream.vision.block_count", static_cast<uint32_t>(c.vision_blocks));
    b.kv_u32("moondream.vision.head_count", vision_heads);
    b.kv_u32("moondream.vision.feed_forward_length", static_cast<uint32_t>(c.vision_mlp));
    b.kv_u32("moondream.projection.feed_forward_length",
             static_cast<uint32_t>(c.projection_hidden));
    b.kv_u32("moondream.text.embedding_length", static_cast<uint32_t>(c.text_width));
    b.kv_u32("moondream.text.block_count", static_cast<uint32_t>(c.text_blocks));
    b.kv_u32("moondream.text.head_count", static_cast<uint32_t>(c.text_heads));
    b.kv_u32("moondream.text.feed_forward_length", static_cast<uint32_t>(c.text_mlp));
    b.kv_u32("moondream.text.rope.dimension_count", static_cast<uint32_t>(c.rotary_dim));
    b.kv_u32("moondream.text.vocab_size", static_cast<uint32_t>(c.vocab));
    b.kv_u32("moondream.text.endoftext_token_id", c.endoftext_token);
}

// A zero-weight micro model with every table tensor in f32, one tensor changed by `edit`
// (which may drop it by returning false).
using Edit = std::function<bool(MoondreamTensorEntry&, uint32_t& ggml_type, std::string& bytes)>;
std::string micro_gguf(const Edit& edit, uint32_t vision_heads = 2) {
    const MoondreamConfig c = micro_config();
    testing::GgufBuilder b;
    put_metadata(b, c, vision_heads);
    // Each entry is a copy, so an edit affects this one file and nothing else.
    for (MoondreamTensorEntry entry : moondream_tensor_table(c)) {
        uint32_t type = 0;
        int64_t n = 1;
        for (int64_t d : entry.shape) n *= d;
        // Sized for four-byte floats from the shape before the edit. An edit that changes the
        // shape or the type therefore has to resize the bytes as well, or the file would
        // contradict itself.
        std::string bytes(static_cast<size_t>(n) * 4, '\0');
        if (edit && !edit(entry, type, bytes)) continue;
        // Taken after the edit, so that a changed shape reaches the file. GGUF lists the
        // fastest-varying dimension first, so a [64, 32] tensor is written as 32, 64.
        std::vector<uint64_t> ne(entry.shape.rbegin(), entry.shape.rend());
        b.tensor(entry.name, type, ne, bytes);
    }
    return b.build();
}

// Pairs the crafted weights with the tiny model's good tokenizer, so a failure comes from the
// weights. The folder goes away on return; callers look only at whether the load succeeded and at
// its error.
Result<MoondreamCaptioner> load_micro(const std::string& gguf_bytes) {
    testing::TempDir dir;
    testing::write_file(dir / "m.gguf", gguf_bytes);
    return MoondreamCaptioner::from_files(dir / "m.gguf", kTiny / "tokenizer.json", true);
}

TEST(MoondreamLoad, EveryTensorIsCheckedByName) {
    // The unedited file has to load first; otherwise the failures below could have a cause other
    // than the edit under test.
    ASSERT_TRUE(load_micro(micro_gguf(nullptr)).ok());

    struct Case {
        std::string what;
        Edit edit;
        std::string error;
    };
    // Block 1 is the second and last of the two text blocks, so the check has to get beyond the
    // first block to notice the gap.
    const std::string wqkv = "text_model.transformer.h.1.mixer.Wqkv.weight";
    const std::string head = "text_model.lm_head.linear.weight";
    const std::string norm = "vision_encoder.encoder.model.visual.norm.weight";
    const std::vector<Case> cases = {
        {"missing", [&](auto& s, auto&, auto&) { return s.name != wqkv; },
         "moondream Model::new: tensor " + wqkv + " is missing"},
        {"wrong shape",
         [&](auto& s, auto&, auto& bytes) {
             if (s.name == head) {
                 s.shape = {65, 32};
                 // The data grows with the shape to 65 * 32 * 4 = 8320 bytes, so the file stays
                 // well formed and it is the comparison with the expected shape that fails.
                 bytes.resize(65 * 32 * 4);
             }
             return true;
         },
         "moondream Model::new: tensor " + head + " has shape [65, 32], expected [64, 32]"},
        {"quantised norm",
         [&](auto& s, uint32_t& type, auto& bytes) {
             if (s.name == norm) {
                 type = 2;  // q4_0: one block of 18 bytes for 32 values
                 // Replaces the 128 bytes of 32 floats, so that size and type agree and the load
                 // is refused because of how this tensor is stored.
                 bytes.assign(18, '\0');
             }
             return true;
         },
         "moondream Model::new: tensor " + norm + " of shape [32] cannot be stored as q4_0"},
    };
    for (const Case& c : cases) {
        auto r = load_micro(micro_gguf(c.edit));
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().message(), c.error) << c.what;
    }

    // 32 divided by 5 leaves 2, so the width cannot be shared out evenly among the heads.
    auto heads = load_micro(micro_gguf(nullptr, 5));
    ASSERT_FALSE(heads.ok());
    EXPECT_EQ(heads.error().message(),
              "moondream Model::new: vision width 32 is not a multiple of its 5 heads");

    const std::string whole = micro_gguf(nullptr);
    // Damages the container itself, so the error comes from the reader's stage and carries its
    // prefix, not that of the tensor checks.
    auto cut = load_micro(whole.substr(0, whole.size() / 2));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message().rfind("moondream GGUF VarBuilder: ", 0), 0u)
        << cut.error().message();

    testing::TempDir dir;
    testing::write_file(dir / "tokenizer.json", "{not json");
    // Good weights with a broken tokenizer, so the message has to name the tokenizer as the cause.
    auto tok =
        MoondreamCaptioner::from_files(kTiny / "model-q4_0.gguf", dir / "tokenizer.json", true);
    ASSERT_FALSE(tok.ok());
    EXPECT_EQ(tok.error().message().rfind("moondream tokenizer: ", 0), 0u) << tok.error().message();
}

TEST(MoondreamLoad, FromTheHubWithProgressAndDownloadErrors) {
    testing::FakeHubServer server;
    testing::TempDir dir;
    const MoondreamRepos repos;
    auto load = [&](const std::string& folder, std::shared_ptr<EventSink> sink) {
        // A new HubApi for each call matters because one keeps the first cache folder it is given.
        // With a folder of its own, each load also finds nothing cached by the one before.
        HubApi api({server.endpoint(), std::nullopt, {}});
        return MoondreamCaptioner::create_with(ModelSource{&api, sink, system_clock()}, repos,
                                               dir / folder, true);
    };
    // The server has no files yet, and the error names the weights, which shows that they are
    // fetched ahead of the tokenizer. Adding the files one at a time moves the failure on to the
    // next step.
    auto no_gguf = load("a", nullptr);
    ASSERT_FALSE(no_gguf.ok());
    EXPECT_EQ(no_gguf.error().message().rfind(
                  "download moondream q4_0 GGUF (santiagomed/candle-moondream): ", 0),
              0u)
        << no_gguf.error().message();

    server.add_file(repos.gguf, "model-q4_0.gguf", testing::read_file(kTiny / "model-q4_0.gguf"),
                    true);
    auto no_tokenizer = load("b", nullptr);
    ASSERT_FALSE(no_tokenizer.ok());
    EXPECT_EQ(no_tokenizer.error().message().rfind("download moondream tokenizer.json: ", 0), 0u)
        << no_tokenizer.error().message();

    server.add_file(repos.tokenizer, "tokenizer.json", testing::read_file(kTiny / "tokenizer.json"),
                    false);
    auto sink = std::make_shared<RecordingEventSink>();
    auto loaded = load("c", sink);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_FALSE(sink->events().empty());  // progress of the weights download
    EXPECT_EQ(loaded->cache_dir(), std::optional<std::filesystem::path>(dir / "c"));
}

// ---- generation loop ------------------------------------------------------------------------

TEST(MoondreamGenerate, StopTokenAndLengthLimit) {
    constexpr uint32_t kStop = 50256;
    struct Case {
        std::string what;
        uint32_t first;
        std::vector<uint32_t> script;  // what the decoder returns, call by call
        size_t expected_tokens;
        size_t expected_calls;
    };
    // More answers than the limit of 80 tokens and no stop token among them, so only the limit can
    // end the loop.
    std::vector<uint32_t> endless(200, 7);
    const std::vector<Case> cases = {
        {"stop first", kStop, {}, 0, 0},
        {"stop after three", 5, {6, 7, kStop, 9}, 3, 3},
        // 80 tokens are kept; the decoder still runs on the 80th and its answer is dropped.
        {"length limit", 5, endless, 80, 80},
    };
    for (const Case& c : cases) {
        size_t calls = 0;
        // at() throws when the loop asks for more answers than were scripted. With the empty
        // script of the first case, even a single decoder call would therefore fail the test.
        auto r = greedy_tokens(c.first, kStop, kCaptionMaxTokens,
                               [&](uint32_t) -> Result<uint32_t> { return c.script.at(calls++); });
        ASSERT_TRUE(r.ok()) << c.what;
        EXPECT_EQ(r->size(), c.expected_tokens) << c.what;
        EXPECT_EQ(calls, c.expected_calls) << c.what;
        if (!r->empty()) {
            EXPECT_EQ(r->front(), c.first) << c.what;
        }
    }
    // A failing decoder step ends the loop with its error.
    auto failed = greedy_tokens(
        1, kStop, 80, [](uint32_t) -> Result<uint32_t> { return make_error("tensor failure"); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "tensor failure");
}

TEST(MoondreamGenerate, ArgmaxTakesTheFirstLargestLogit) {
    // The largest value, 2.0, stands at both index 1 and index 3, and the lower index has to win
    // so that greedy decoding is repeatable.
    auto t = Tensor::from_f32({1, 5}, std::vector<float>{0.5f, 2.0f, -1.0f, 2.0f, 1.0f});
    auto id = sample_argmax(t);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, 1u);
    // Two rows of logits leave open which one to sample, so this shape is an error and not a
    // silent choice.
    EXPECT_FALSE(sample_argmax(Tensor::from_f32({2, 2}, std::vector<float>{1, 2, 3, 4})).ok());
}

// ---- handle ---------------------------------------------------------------------------------

TEST(MoondreamHandle, LazyLoadUnloadAndIdleTime) {
    // The loader captures both by reference and may run on a worker thread in the asynchronous
    // call below, hence the atomics.
    std::atomic<int> loads{0};
    std::atomic<bool> fail{true};
    auto handle = MoondreamCaptionerHandle::empty_with([&]() -> Result<MoondreamCaptioner> {
        ++loads;
        if (fail) return make_error("no network");
        return MoondreamCaptioner::from_files(kTiny / "model-q4_0.gguf", kTiny / "tokenizer.json",
                                              true);
    });
    EXPECT_FALSE(handle.loaded());
    EXPECT_FALSE(handle.idle_duration().has_value());

    // A failed load is reported per call, leaves the slot empty and is tried again.
    auto r = handle.caption(kTiny / "image.png");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Moondream lazy reload after unload failed: no network");
    EXPECT_FALSE(handle.loaded());
    EXPECT_FALSE(handle.idle_duration().has_value());

    fail = false;
    const MoondreamCaptionerHandle copy = handle;  // shares the slot
    auto bad = copy.caption("/nonexistent/picture.png");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message().rfind("open image: /nonexistent/picture.png", 0), 0u);
    // One failed load and one successful one. The unreadable image is an error of that call alone,
    // so the model loaded for it stays in the slot.
    EXPECT_EQ(loads, 2);
    EXPECT_TRUE(handle.loaded());
    ASSERT_TRUE(handle.idle_duration().has_value());

    handle.unload();
    // The unload went through handle, and copy sees it too because the slot is shared. An empty
    // slot has no idle time.
    EXPECT_FALSE(copy.loaded());
    EXPECT_FALSE(copy.idle_duration().has_value());

    TaskRuntime runtime(TaskRuntime::Options{2, 1});
    // get() waits for the first caption, so the reload is over before the second caption starts
    // and finds the model in place.
    auto a = copy.caption_async(runtime, kTiny / "image.png").get();
    auto b = handle.caption(kTiny / "image.png");
    EXPECT_EQ(loads, 3);  // reloaded once after the unload
    ASSERT_EQ(a.ok(), b.ok());
    EXPECT_EQ(a.ok() ? *a : a.error().message(), b.ok() ? *b : b.error().message());
}

}  // namespace
}  // namespace vantorel::ml
