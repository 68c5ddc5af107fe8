// The image-text embedder against an independent NumPy implementation of the published
// architecture (tools/fixtures/make_clip_fixtures.py, tiny random weights under the published
// tensor names): preprocessed pixels within one 8-bit level, text and image vectors within
// 1e-4 per component (1e-3 for a whole image file, whose resized pixels may round apart),
// truncation that keeps the end marker, loading errors, and the handle's unload and reload.
#include "ml/clip_embedder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/file_io.h"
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

const fs::path kData = VANTOREL_TEST_DATA_DIR;
const fs::path kModel = kData / "tiny-clip";
const fs::path kImage = kData / "clip_wide.png";
const std::vector<std::string> kTexts = {"a photo of a cat", "A red car on the beach.",
                                         "two small dogs", ""};
constexpr size_t kDim = 16;

FixtureArrays& reference() {
    static FixtureArrays fx((kData / "clip_reference.bin").string());
    return fx;
}

std::vector<uint32_t> ref_ids(const std::string& name) {
    const auto& v = reference().get(name).i32;
    return {v.begin(), v.end()};
}

void expect_near(const std::vector<float>& got, const std::vector<float>& want, size_t row,
                 float tol, const std::string& what) {
    ASSERT_EQ(got.size(), kDim) << what;
    for (size_t k = 0; k < kDim; ++k)
        ASSERT_NEAR(got[k], want[row * kDim + k], tol) << what << " component " << k;
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0;
    for (size_t i = 0; i < a.size(); ++i) s += double(a[i]) * b[i];
    return s;
}

ClipEmbedder load(const fs::path& folder) {
    auto e = ClipEmbedder::from_directory(folder, true);
    EXPECT_TRUE(e.ok()) << e.error().message();
    return std::move(e).value();
}

fs::path copy_model(const testing::TempDir& dir) {
    const fs::path dst = dir / "tiny-clip";
    fs::copy(kModel, dst, fs::copy_options::recursive);
    return dst;
}

TEST(ClipPreprocessTest, WideImageIsStretchedNotCroppedAndNormalisedChannelMajor) {
    auto image = decode_image_file(kImage);
    ASSERT_TRUE(image.ok()) << image.error().message();
    ASSERT_EQ(image->width, 300u);
    ASSERT_EQ(image->height, 60u);
    const std::vector<float> got = clip_preprocess(*image, 224);
    const auto& want = reference().f32("image.pixels");
    ASSERT_EQ(got.size(), want.size());
    // One 8-bit level after normalisation is at most 1 / (255 · 0.2613).
    const float level = 1.0f / (255.0f * 0.26130259f) + 1e-5f;
    size_t off = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], level) << "value " << i;
        off += std::fabs(got[i] - want[i]) > 1e-5f;
    }
    EXPECT_LT(off, got.size() / 1000) << "values a level apart";
    // The green block at the right edge of the picture reaches the last column: red 10,
    // green 240 (channel planes of 224 × 224).
    const size_t plane = 224 * 224, last = 100 * 224 + 223;
    EXPECT_NEAR(got[last], (10 / 255.0f - kClipMean[0]) / kClipStd[0], 1e-5f);
    EXPECT_NEAR(got[plane + last], (240 / 255.0f - kClipMean[1]) / kClipStd[1], 1e-5f);
}

TEST(ClipEmbedderTest, TextVectorsMatchTheReference) {
    const ClipEmbedder e = load(kModel);
    EXPECT_EQ(e.dimension(), kDim);
    for (size_t i = 0; i < kTexts.size(); ++i) {
        auto ids = e.text_tokens(kTexts[i]);
        ASSERT_TRUE(ids.ok()) << ids.error().message();
        EXPECT_EQ(*ids, ref_ids("text.ids." + std::to_string(i))) << '"' << kTexts[i] << '"';
        auto v = e.embed_text(kTexts[i]);
        ASSERT_TRUE(v.ok()) << v.error().message();
        expect_near(*v, reference().f32("text.vectors"), i, 1e-4f, kTexts[i]);
        EXPECT_NEAR(dot(*v, *v), 1.0, 1e-5);
    }
    EXPECT_EQ(ref_ids("text.ids.3").size(), 2u);  // the empty text: both markers only
}

TEST(ClipEmbedderTest, LongTextKeepsItsEndMarkerLastWithinTheSeventySevenPositions) {
    const ClipEmbedder e = load(kModel);
    const char* words[] = {"a",    "photo", "of",    "the",    "cat",    "dog",      "red",
                           "blue", "car",   "on",    "beach",  "sunset", "mountain", "river",
                           "sky",  "house", "tree",  "person", "with",   "two",      "small",
                           "big",  "green", "night", "city",   "street"};
    std::string text;
    for (int i = 0; i < 120; ++i) text += std::string(i ? " " : "") + words[i % 26];
    auto ids = e.text_tokens(text);
    ASSERT_TRUE(ids.ok());
    const auto want = ref_ids("text.long.ids");
    ASSERT_EQ(ids->size(), 77u);
    EXPECT_EQ(*ids, want);
    auto v = e.embed_text(text);
    ASSERT_TRUE(v.ok()) << v.error().message();
    expect_near(*v, reference().f32("text.long.vector"), 0, 1e-4f, "long text");

    const struct {
        std::vector<uint32_t> ids;
        size_t limit;
        std::vector<uint32_t> want;
    } cases[] = {{{9, 1, 2, 3, 8}, 3, {9, 1, 8}}, {{9, 1, 8}, 3, {9, 1, 8}}, {{9, 8}, 77, {9, 8}}};
    for (const auto& c : cases) EXPECT_EQ(clip_fit_tokens(c.ids, c.limit), c.want);
    // The feature is read at the first end marker, else at the largest id.
    EXPECT_EQ(clip_feature_position(std::vector<uint32_t>{5, 3, 7, 3}, 3u), 1u);
    EXPECT_EQ(clip_feature_position(std::vector<uint32_t>{5, 9, 7}, 3u), 1u);
    EXPECT_EQ(clip_feature_position(std::vector<uint32_t>{5, 9, 7}, std::nullopt), 1u);
}

TEST(ClipEmbedderTest, ImageVectorsMatchTheReference) {
    const ClipEmbedder e = load(kModel);
    auto tower = e.embed_pixels(reference().f32("image.pixels"));
    ASSERT_TRUE(tower.ok()) << tower.error().message();
    expect_near(*tower, reference().f32("image.vector"), 0, 1e-4f, "reference pixels");
    auto file = e.embed_image(kImage);
    ASSERT_TRUE(file.ok()) << file.error().message();
    expect_near(*file, reference().f32("image.vector"), 0, 1e-3f, "image file");
    auto again = e.embed_image(kImage);
    ASSERT_TRUE(again.ok());
    EXPECT_NEAR(dot(*file, *again), 1.0, 1e-6);
}

// Several images in one pass give each image its own vector, in order, whether the pass
// splits every product over the threads (1 and 8 threads: too few images per thread) or runs
// whole images per thread and the rest split (2 threads: four images per thread, then one).
TEST(ClipModelTest, ImagesInOnePassMatchOneAtATime) {
    auto weights = SafetensorsFile::open(kModel / "model.safetensors");
    ASSERT_TRUE(weights.ok());
    auto config_text = read_file_bounded(kModel / "config.json", 1 << 20);
    ASSERT_TRUE(config_text.ok());
    auto config = parse_clip_config(Json::parse(*config_text));
    ASSERT_TRUE(config.ok()) << config.error().message();
    auto model = ClipModel::load(*config, *weights);
    ASSERT_TRUE(model.ok()) << model.error().message();
    // Five different images: the reference pixels, reversed, scaled and shifted.
    const auto& base = reference().f32("image.pixels");
    std::vector<std::vector<float>> images(5, std::vector<float>(base.begin(), base.end()));
    std::reverse(images[1].begin(), images[1].end());
    for (size_t i = 0; i < base.size(); ++i) {
        images[2][i] *= 0.5f;
        images[3][i] += 0.25f;
        images[4][i] = images[1][i] - images[3][i];
    }
    std::vector<std::vector<float>> alone;
    for (const auto& px : images) {
        auto v = model->image_features(px);
        ASSERT_TRUE(v.ok()) << v.error().message();
        alone.push_back(std::move(*v));
    }
    const std::vector<std::span<const float>> spans(images.begin(), images.end());
    for (const int threads : {1, 2, 8}) {
        const int saved = compute_threads();
        set_compute_threads(threads);
        auto batch = model->image_features_batch(spans);
        set_compute_threads(saved);
        ASSERT_TRUE(batch.ok()) << batch.error().message();
        ASSERT_EQ(batch->size(), images.size());
        for (size_t i = 0; i < images.size(); ++i)
            for (size_t k = 0; k < alone[i].size(); ++k)
                ASSERT_NEAR((*batch)[i][k], alone[i][k], 1e-5f)
                    << "image " << i << " component " << k << " on " << threads << " threads";
    }
    const std::vector<float> short_image(7, 0.0f);
    const std::vector<std::span<const float>> bad = {spans[0], short_image};
    EXPECT_FALSE(model->image_features_batch(bad).ok());
}

TEST(ClipEmbedderTest, ImageFilesInOnePassFailAlone) {
    testing::TempDir dir;
    const ClipEmbedder e = load(kModel);
    testing::write_file(dir / "notes.png", "not an image");
    const std::vector<fs::path> paths = {kImage, dir / "notes.png", kImage};
    const auto got = e.embed_images(paths);
    ASSERT_EQ(got.size(), 3u);
    ASSERT_FALSE(got[1].ok());
    EXPECT_EQ(got[1].error().message().rfind("Failed to open image: ", 0), 0u);
    for (size_t i : {size_t{0}, size_t{2}}) {
        ASSERT_TRUE(got[i].ok()) << got[i].error().message();
        expect_near(*got[i], reference().f32("image.vector"), 0, 1e-3f, "image file");
    }
    EXPECT_TRUE(e.embed_images({}).empty());
}

TEST(ClipEmbedderTest, ImageFilesThatCannotBeDecodedFail) {
    testing::TempDir dir;
    const ClipEmbedder e = load(kModel);
    fs::copy_file(kImage, dir / "photo.jpg");  // PNG bytes under a JPEG name
    testing::write_file(dir / "notes.txt", "hello");
    for (const fs::path& p : {dir / "photo.jpg", dir / "missing.png", dir / "notes.txt"}) {
        auto v = e.embed_image(p);
        ASSERT_FALSE(v.ok()) << p;
        EXPECT_EQ(v.error().message().rfind("Failed to open image: ", 0), 0u)
            << v.error().message();
    }
}

// A safetensors file equal to the fixture's without one tensor.
void drop_tensor(const fs::path& model, const std::string& drop) {
    auto st = SafetensorsFile::open(model / "model.safetensors");
    ASSERT_TRUE(st.ok());
    std::vector<testing::SafetensorsTensor> out;
    for (const auto& name : st->names()) {
        if (name == drop) continue;
        auto t = st->get(name);
        ASSERT_TRUE(t.ok());
        out.push_back({name, "F32", t->shape(),
                       std::string(static_cast<const char*>(t->raw()), t->nbytes())});
    }
    testing::write_file(model / "model.safetensors", testing::safetensors_bytes(out));
}

TEST(ClipEmbedderTest, UnusableFilesAreRefusedNamingTheProblem) {
    const std::string patch = "vision_model.embeddings.patch_embedding.weight";
    const struct {
        const char* what;
        std::function<void(const fs::path&)> edit;
        std::string error;
    } cases[] = {
        {"pickle checkpoint only",
         [](const fs::path& m) { fs::rename(m / "model.safetensors", m / "pytorch_model.bin"); },
         "PyTorch pickle checkpoints (pytorch_model.bin) are refused"},
        {"weights not safetensors",
         [](const fs::path& m) { testing::write_file(m / "model.safetensors", "PK\x03\x04zip"); },
         "PyTorch pickle checkpoints (pytorch_model.bin) are refused"},
        {"missing tensor", [&](const fs::path& m) { drop_tensor(m, patch); },
         "missing tensor " + patch},
        {"bad tokenizer",
         [](const fs::path& m) { testing::write_file(m / "tokenizer.json", "[]"); },
         "Failed to load CLIP tokenizer: "},
        {"other activation",
         [](const fs::path& m) {
             auto text = testing::read_file(m / "config.json");
             text.replace(text.find("\"quick_gelu\""), 12, "\"gelu\"");
             testing::write_file(m / "config.json", text);
         },
         "unsupported text activation \"gelu\""},
        {"shape of another configuration", [](const fs::path& m) { fs::remove(m / "config.json"); },
         "text_model.embeddings.token_embedding.weight has shape"},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        const fs::path m = copy_model(dir);
        c.edit(m);
        testing::LogCapture log;
        auto e = ClipEmbedder::from_directory(m, true);
        ASSERT_FALSE(e.ok()) << c.what;
        EXPECT_NE(e.error().message().find(c.error), std::string::npos)
            << c.what << ": " << e.error().message();
        if (std::string(c.what) == "weights not safetensors") {
            EXPECT_EQ(log.count("[clip] safetensors load failed"), 1u);
        }
    }
}

TEST(ClipEmbedderHandleTest, UnloadEmptiesTheSlotAndTheNextUseReloads) {
    testing::TempDir dir;
    const fs::path m = copy_model(dir);
    auto clock = std::make_shared<FakeClock>(TimePoint{});
    ClipEmbedderHandle handle(load(m), clock);
    ClipEmbedderHandle clone = handle;
    clock->advance(std::chrono::seconds(30));
    ASSERT_TRUE(clone.idle_duration().has_value());
    EXPECT_EQ(*clone.idle_duration(), std::chrono::seconds(30));
    auto first = handle.embed_image(kImage);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*clone.idle_duration(), std::chrono::seconds(0));

    clone.unload();
    EXPECT_FALSE(handle.loaded());
    EXPECT_FALSE(handle.idle_duration().has_value());
    // The files are gone: the reload fails, the slot stays empty, and the next call tries again.
    fs::rename(m, dir / "moved");
    auto failed = handle.embed_text("a photo of a cat");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message().rfind("CLIP lazy reload after unload failed: ", 0), 0u)
        << failed.error().message();
    EXPECT_FALSE(handle.loaded());
    fs::rename(dir / "moved", m);
    auto again = handle.embed_image(kImage);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE(clone.loaded());
    EXPECT_NEAR(dot(*first, *again), 1.0, 1e-6);
}

TEST(ClipEmbedderHandleTest, AsyncWrappersGiveTheBlockingResults) {
    ClipEmbedderHandle handle(load(kModel));
    TaskRuntime runtime(TaskRuntime::Options{2, 1});
    auto text = handle.embed_text_async(runtime, kTexts[0]);
    auto image = handle.embed_image_async(runtime, kImage);
    auto t = text.get();
    auto i = image.get();
    ASSERT_TRUE(t.ok() && i.ok());
    expect_near(*t, reference().f32("text.vectors"), 0, 1e-4f, "async text");
    expect_near(*i, reference().f32("image.vector"), 0, 1e-3f, "async image");
}

ClipConfig tiny_config() {
    auto text = testing::read_file(kModel / "config.json");
    auto j = parse_json(text, "config.json");
    auto c = parse_clip_config(*j);
    EXPECT_TRUE(c.ok());
    return *c;
}

TEST(ClipEmbedderHubTest, LoadsFromTheHubAtTheFixedRevisionWithoutPickleFallback) {
    testing::FakeHubServer server;
    testing::TempDir dir;
    const std::string repo(kClipRepo);
    server.add_revision(repo, std::string(kClipRevision));
    server.add_file(repo, "pytorch_model.bin", "not loaded", true);
    HubApi api({server.endpoint(), std::nullopt, {}});
    auto sink = std::make_shared<RecordingEventSink>();
    const ModelSource source{&api, sink, system_clock()};
    {
        auto e = ClipEmbedder::create_with(source, dir / "models", true, tiny_config());
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().message().rfind("Failed to download CLIP weights: ", 0), 0u)
            << e.error().message();
        for (const auto& r : server.requests())
            EXPECT_EQ(r.path.find("pytorch_model.bin"), std::string::npos) << r.path;
    }
    server.add_file(repo, "model.safetensors", testing::read_file(kModel / "model.safetensors"),
                    true);
    {
        auto e = ClipEmbedder::create_with(source, dir / "models", true, tiny_config());
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().message().rfind("Failed to download CLIP tokenizer", 0), 0u)
            << e.error().message();
    }
    server.add_file(repo, "tokenizer.json", testing::read_file(kModel / "tokenizer.json"), false);
    testing::LogCapture log;
    auto e = ClipEmbedder::create_with(source, dir / "models", true, tiny_config());
    ASSERT_TRUE(e.ok()) << e.error().message();
    for (const char* line :
         {"Loading CLIP model: openai/clip-vit-base-patch32 on cpu", "[clip] hf api built",
          "[clip] weights resolved: ", "[clip] tokenizer resolved", "[clip] varbuilder ready",
          "[clip] model constructed", "[clip] CLIP model loaded (16 dims)"})
        EXPECT_EQ(log.count(line), 1u) << line;
    bool clip_progress = false;
    for (const auto& ev : sink->events()) clip_progress |= ev.payload.value("key", "") == "clip";
    EXPECT_TRUE(clip_progress);
    EXPECT_EQ(e->cache_dir(), dir / "models");

    // A reload after unload goes back to the same hub and cache folder.
    ClipEmbedderHandle handle(std::move(*e));
    handle.unload();
    server.clear_requests();
    auto v = handle.embed_text(kTexts[1]);
    ASSERT_TRUE(v.ok()) << v.error().message();
    expect_near(*v, reference().f32("text.vectors"), 1, 1e-4f, "after reload");
}

TEST(ClipConfigTest, PublishedShapeAndConfigFields) {
    const ClipConfig b32 = ClipConfig::vit_b_32();
    EXPECT_EQ(b32.vision_positions(), 50);
    const auto table = clip_tensor_table(b32);
    // 13 tensors outside the layers, 16 in each of the 24 layers.
    EXPECT_EQ(table.size(), 13u + 16u * 24u);
    const std::map<std::string, Shape> shapes(table.begin(), table.end());
    EXPECT_EQ(shapes.at("text_model.embeddings.token_embedding.weight"), (Shape{49408, 512}));
    EXPECT_EQ(shapes.at("vision_model.embeddings.patch_embedding.weight"), (Shape{768, 3, 32, 32}));
    EXPECT_EQ(shapes.at("visual_projection.weight"), (Shape{512, 768}));
    EXPECT_EQ(shapes.at("vision_model.encoder.layers.11.mlp.fc1.weight"), (Shape{3072, 768}));
    // An empty configuration is the published one; bad values are refused.
    auto empty = parse_clip_config(Json::object());
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(clip_tensor_table(*empty), table);
    for (const char* bad :
         {R"({"vision_config":{"patch_size":30}})", R"({"text_config":{"num_attention_heads":7}})",
          R"({"projection_dim":-1})", R"({"vision_config":{"num_channels":1}})"})
        EXPECT_FALSE(parse_clip_config(*parse_json(bad, "config.json")).ok()) << bad;
}

}  // namespace
}  // namespace vantorel::ml
