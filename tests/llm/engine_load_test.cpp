// Engine loading against the loopback hub serving the tiny fixtures as the registry's
// repositories: both families, the CPU retry with a GPU back end whose probes pass, sharded
// checkpoints and their index, the error of each missing or bad file, the end-of-sequence
// fallbacks, progress events, and a complete cache without the hub.
#include <gtest/gtest.h>

#include "core/event_sink.h"
#include "core/json.h"
#include "fakes/fake_hub_server.h"
#include "llm/llm_engine.h"
#include "ml/hub_api.h"
#include "ml/tensor/fixture_arrays.h"
#include "ml/tensor/model_file_writer.h"
#include "ml/tensor/safetensors.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vantorel::llm {
namespace {

namespace fs = std::filesystem;

// The tests take LlmEngine::load through a whole load, and from_files through local ones. A test
// makes a Hub, registers files on its server with the serve functions, loads a registry row and
// then checks the engine or the error text, together with the log lines, progress events and
// requests that the load left behind. Loads through one Hub share its cache folder, so a case that
// must start with nothing cached makes a new Hub. A log capture has to exist before the load whose
// lines it counts.
const std::string kEngineLoadData = VANTOREL_TEST_DATA_DIR;
const std::string kEngineLoadGguf = kEngineLoadData + "/tiny-qwen2/model-q4_k_m.gguf";
const std::string kEngineLoadTokenizer = kEngineLoadData + "/tiny-qwen2/tokenizer.json";
const std::string kTwin = kEngineLoadData + "/tiny-qwen2-bf16";

// Returns the registry's own entry, not a copy, because a test compares its address with that of
// the engine's entry.
const LlmModelSpec& row(const std::string& id) {
    const LlmModelSpec* r = find_llm_model(id);
    EXPECT_NE(r, nullptr) << id;
    return *r;
}
// This row takes its weights from one GGUF file and names the repository of its tokenizer in a
// field of its own.
const LlmModelSpec& quantized_row() {
    return row("qwen2.5-3b-q4");
}
// Here one repository serves the tokenizer, the configuration and the weights.
const LlmModelSpec& checkpoint_row() {
    return row("qwen2.5-0.5b");
}

// A machine whose GPU passes every probe (Linux builds have none).
struct PassingGpu final : ml::GpuBackend {
    // The Metal and CUDA probes pass alike. The tests then see Metal chosen, as the logged cause
    // of the failure reads "not on metal".
    Status metal_matmul_test() const override { return ok_status(); }
    Status open_metal_device() const override { return ok_status(); }
    Status open_cuda_device() const override { return ok_status(); }
    Status cuda_quantized_test() const override { return ok_status(); }
};

std::string fixture(const std::string& path) {
    return testing::read_file(path);
}

// The hub and one cache folder; each load gets a fresh hub cell bound to that folder.
struct Hub {
    testing::FakeHubServer server;
    testing::TempDir dir;
    std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
    // Owns the hub clients, since the environment made by env carries only a raw pointer to one.
    // They live as long as the Hub, and being held by pointer they stay at their address when the
    // vector grows.
    std::vector<std::unique_ptr<ml::HubApi>> cells;

    // Either file can be replaced by bad content while the other keeps its good default, so a
    // failure can be pinned to one of them.
    void serve_quantized(const std::string& gguf = fixture(kEngineLoadGguf),
                         const std::string& tokenizer = fixture(kEngineLoadTokenizer)) {
        server.add_file(*quantized_row().tokenizer_repo, "tokenizer.json", tokenizer, false);
        server.add_file(quantized_row().repo, *quantized_row().gguf_filename, gguf, true);
    }
    // Without the weights the loader finds no model.safetensors and turns to the index of shards.
    void serve_checkpoint_files(bool with_weights = true) {
        const std::string& repo = checkpoint_row().repo;
        server.add_file(repo, "tokenizer.json", fixture(kTwin + "/tokenizer.json"), false);
        server.add_file(repo, "config.json", fixture(kTwin + "/config.json"), false);
        if (with_weights)
            server.add_file(repo, "model.safetensors", fixture(kTwin + "/model.safetensors"), true);
    }

    // An empty endpoint means this Hub's own server; a null gpu stands for a machine without one.
    LlmLoadEnv env(const ml::GpuBackend* gpu = nullptr, std::string endpoint = "") {
        cells.push_back(std::make_unique<ml::HubApi>(ml::HubClientOptions{
            endpoint.empty() ? server.endpoint() : endpoint, std::nullopt, {}}));
        return LlmLoadEnv{ml::ModelSource{cells.back().get(), sink, system_clock()}, gpu};
    }
    Result<LlmEngine> load(const LlmModelSpec& entry, bool force_cpu = false,
                           const ml::GpuBackend* gpu = nullptr) {
        // The folder is the same for each load through this Hub, so a later load can find what an
        // earlier one stored.
        return LlmEngine::load(entry, dir / "models", force_cpu, env(gpu));
    }
    // Requests for a repository file's resolve address (one per attempt to get it).
    size_t asked_for(const std::string& filename) const {
        // Counting HEAD alone keeps other requests for the same address, such as the one that
        // fetches the content, from raising the number.
        size_t n = 0;
        for (const auto& r : server.requests())
            if (r.method == "HEAD" && r.path.ends_with("/resolve/main/" + filename)) ++n;
        return n;
    }
};

// The fixture stores signed 32-bit values and the engine takes unsigned ones. The braces hold two
// iterators, which choose the range constructor, and that converts each element.
std::vector<uint32_t> ids_of(testing::FixtureArrays& a, const std::string& name) {
    const auto& v = a.get(name).i32;
    return {v.begin(), v.end()};
}

TEST(EngineLoad, BothFamiliesLoadAndGenerateTheReference) {
    testing::LogCapture log;
    Hub hub;
    hub.serve_quantized();
    hub.serve_checkpoint_files();
    testing::FixtureArrays reference(kEngineLoadData + "/qwen2_generation_reference.bin");
    struct Case {
        // A reference, because a copy of the row would fail the address check in the loop.
        const LlmModelSpec& entry;
        const char* family;
        const char* prefix;  // of the reference's arrays
    };
    const Case cases[] = {{quantized_row(), "Qwen2Quantized", "quantized"},
                          {checkpoint_row(), "Qwen2", "bf16"}};
    for (const Case& c : cases) {
        auto engine = hub.load(c.entry);
        ASSERT_TRUE(engine.ok()) << c.family << ": " << engine.error().message();
        EXPECT_EQ(engine->device(), ml::ComputeDevice::Cpu);
        EXPECT_EQ(engine->entry().id, c.entry.id);
        EXPECT_EQ(&engine->entry(), &c.entry);  // the registry row itself
        EXPECT_EQ(engine->backbone().family(), c.entry.family);
        EXPECT_EQ(engine->eos_token_id(), *engine->tokenizer().token_to_id("<|im_end|>"));
        EXPECT_EQ(
            log.count("LLM loaded: " + c.entry.display_name + " on Cpu (family=" + c.family + ")"),
            1u);

        // Greedy generation (the repeat penalty included) picks the reference's tokens: a
        // 300-token prompt in three slices, then one token at a time.
        GenerationParams p;
        p.max_tokens = 16;
        // The arrays are found by prefix, such as "quantized_prompt" for the input and
        // "quantized_tokens" for the expected output. The two families have separate references
        // because their weights are stored differently.
        auto g = engine->generate_ids(ids_of(reference, std::string(c.prefix) + "_prompt"), p);
        ASSERT_TRUE(g.ok()) << g.error().message();
        EXPECT_EQ(g->tokens, ids_of(reference, std::string(c.prefix) + "_tokens")) << c.family;
        EXPECT_EQ(g->text, engine->tokenizer().decode(g->tokens, true));
    }
    // Only the GGUF download reports progress, under the key "llm".
    const auto events = hub.sink->named("model-download-progress");
    // With no events at all the loop below would check nothing and pass.
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
        EXPECT_EQ(e.payload["key"], "llm");
        // The name also shows that tokenizer.json and the checkpoint's files sent no event.
        EXPECT_EQ(e.payload["filename"], *quantized_row().gguf_filename);
    }
    // No retry without a GPU: nothing failed.
    EXPECT_EQ(log.count("retrying on CPU"), 0u);

    // A complete cache loads without the hub.
    Hub offline;
    for (const Case& c : cases) {
        // The folder is the first hub's, already filled, while the endpoint is not its server's
        // address, so the load must get by on the cached files.
        auto again = LlmEngine::load(c.entry, hub.dir / "models", false,
                                     offline.env(nullptr, "http://127.0.0.1:9"));
        EXPECT_TRUE(again.ok()) << c.family << ": " << again.error().message();
    }
}

TEST(EngineLoad, RetriesOnTheCpuOnlyAfterAFailureOnTheGpu) {
    // Declared outside the blocks so that it outlives each Hub, whose environments hold only a
    // pointer to it.
    const PassingGpu gpu;
    {
        // The GPU attempt fails (the decoder runs on the CPU only), the retry succeeds.
        testing::LogCapture log;
        Hub hub;
        hub.serve_quantized();
        auto engine = hub.load(quantized_row(), false, &gpu);
        ASSERT_TRUE(engine.ok()) << engine.error().message();
        EXPECT_EQ(engine->device(), ml::ComputeDevice::Cpu);
        // The level and the target are part of the text looked for, so the failure must be logged
        // as an error and the slower device, below, as a warning.
        EXPECT_EQ(log.count("ERROR app_lib::llm: [Vantorel] qwen2.5-3b-q4 failed to load on the "
                            "accelerator, retrying on CPU. Cause: the quantised Qwen2 model runs "
                            "on the CPU, not on metal"),
                  1u);
        EXPECT_EQ(log.count(" WARN app_lib::llm: [Vantorel] qwen2.5-3b-q4 is running on the CPU "
                            "(slower)."),
                  1u);
    }
    {
        // Both attempts fail: the two errors in one.
        testing::LogCapture log;
        Hub hub;
        // The tokenizer stays good, so the failure comes from the GGUF file, and it is the same on
        // both devices.
        hub.serve_quantized("not a model file");
        auto engine = hub.load(quantized_row(), false, &gpu);
        ASSERT_FALSE(engine.ok());
        const std::string e = engine.error().message();
        // The message has the form "X (CPU retry also failed: X)", and cut is the length of the
        // first X. With "bad" for X, cut is 3, and the next check rebuilds the whole message from
        // those 3 characters. This works only because both attempts fail for the same reason.
        const size_t cut = e.find(" (CPU retry also failed: ");
        ASSERT_NE(cut, std::string::npos) << e;
        EXPECT_EQ(e, e.substr(0, cut) + " (CPU retry also failed: " + e.substr(0, cut) + ")");
        EXPECT_EQ(log.count("retrying on CPU"), 1u);
        // The warning belongs to a retry that succeeded, so a failed one must not log it.
        EXPECT_EQ(log.count("is running on the CPU"), 0u);
    }
    // Forced onto the CPU, or on a machine without a GPU: one attempt, no retry line.
    for (bool force_cpu : {true, false}) {
        testing::LogCapture log;
        Hub hub;
        hub.serve_quantized("not a model file");
        // The forced pass still gets the passing GPU, so that only the flag can keep it from being
        // tried. The other pass leaves the flag off and has no GPU to try.
        auto engine = hub.load(quantized_row(), force_cpu, force_cpu ? &gpu : nullptr);
        ASSERT_FALSE(engine.ok());
        EXPECT_EQ(engine.error().message().find("CPU retry"), std::string::npos);
        EXPECT_EQ(hub.asked_for("tokenizer.json"), 1u) << force_cpu;
        EXPECT_EQ(log.count("retrying on CPU"), 0u) << force_cpu;
    }
}

// The twin's weights split over two shard files, and the index naming them.
struct Shards {
    std::string first, second;  // "b-shard.safetensors" holds the embedding, "a-shard" the rest
    // Maps each tensor's name to the shard file that holds it, as the index does.
    Json weight_map = Json::object();
};
// Copies the tensors of the single-file checkpoint into two new files and notes for each name
// where it went. Together the shards hold the same weights, so the model can be loaded only if
// both are read.
Shards shard_twin() {
    auto file = ml::SafetensorsFile::open(kTwin + "/model.safetensors");
    EXPECT_TRUE(file.ok());
    std::vector<testing::SafetensorsTensor> a, b;
    Shards s;
    for (const std::string& name : file->names()) {
        const ml::SafetensorsEntry* e = file->find(name);
        auto t = file->get(name);
        EXPECT_TRUE(t.ok());
        // The bytes are copied because the tensor ends with this pass of the loop, while the
        // shards are written after it.
        const std::string bytes(static_cast<const char*>(t->raw()), t->nbytes());
        const bool embed = name == "model.embed_tokens.weight";
        (embed ? b : a).push_back({name, e->dtype_name, e->shape, bytes});
        s.weight_map[name] = embed ? "b-shard.safetensors" : "a-shard.safetensors";
    }
    // The member order is the reverse of the name order: first is "b-shard" and second is
    // "a-shard".
    s.first = testing::safetensors_bytes(b);
    s.second = testing::safetensors_bytes(a);
    return s;
}

TEST(EngineLoad, ShardedCheckpoints) {
    const Shards shards = shard_twin();
    const std::string& repo = checkpoint_row().repo;
    {
        // Many tensors name each shard: each is fetched once, in ascending name order.
        Hub hub;
        // The single weights file is left out here, or the loader would have no need of the index.
        hub.serve_checkpoint_files(false);
        // The total size of 1 does not match the shards, and the load must succeed all the same.
        Json index = {{"metadata", {{"total_size", 1}}}, {"weight_map", shards.weight_map}};
        index["weight_map"]["not.a.tensor"] = 7;  // values that are not strings name no file
        hub.server.add_file(repo, "model.safetensors.index.json", dump_json(index), false);
        // The later name is registered first, so the ascending order checked below cannot come
        // from the order of registration.
        hub.server.add_file(repo, "b-shard.safetensors", shards.first, true);
        hub.server.add_file(repo, "a-shard.safetensors", shards.second, true);
        auto engine = hub.load(checkpoint_row());
        ASSERT_TRUE(engine.ok()) << engine.error().message();
        EXPECT_EQ(hub.asked_for("a-shard.safetensors"), 1u);
        EXPECT_EQ(hub.asked_for("b-shard.safetensors"), 1u);
        std::vector<std::string> order;
        // Keeps the HEAD requests for shards and cuts each path after its last slash, so
        // ".../resolve/main/a-shard.safetensors" becomes "a-shard.safetensors". The index has no
        // "-shard." in its name and is passed over.
        for (const auto& r : hub.server.requests())
            if (r.method == "HEAD" && r.path.find("-shard.") != std::string::npos)
                order.push_back(r.path.substr(r.path.rfind('/') + 1));
        EXPECT_EQ(order, (std::vector<std::string>{"a-shard.safetensors", "b-shard.safetensors"}));
    }
    struct Case {
        const char* what;
        std::string index;
        std::string error;
    };
    // A weight_map of the wrong type is reported like an absent one, while text that is not JSON
    // has an error of its own.
    const Case cases[] = {
        {"weight_map an array", R"({"weight_map": ["a-shard.safetensors"]})",
         "invalid index.json: missing weight_map"},
        {"no weight_map", R"({"metadata": {}})", "invalid index.json: missing weight_map"},
        {"not JSON", "{", "invalid model.safetensors.index.json: "},
        // A shard name that would leave the repository is refused by the hub client.
        {"shard outside the repository", R"({"weight_map": {"x": "../../escape.safetensors"}})",
         "download shard: "},
    };
    for (const Case& c : cases) {
        Hub hub;
        hub.serve_checkpoint_files(false);
        hub.server.add_file(repo, "model.safetensors.index.json", c.index, false);
        auto engine = hub.load(checkpoint_row());
        ASSERT_FALSE(engine.ok()) << c.what;
        // A search with rfind from position 0 can match only at the start, so this tests a prefix.
        // The rest of the message, such as the parser's or the client's own words, is left open.
        EXPECT_EQ(engine.error().message().rfind(c.error, 0), 0u)
            << c.what << ": " << engine.error().message();
    }
}

TEST(EngineLoad, ErrorsOfEachStep) {
    // Which file is missing or bad, and the error's opening.
    const std::string& q_repo = quantized_row().repo;
    const std::string& c_repo = checkpoint_row().repo;
    // An altered copy, since the registry's row is constant. It is declared before the cases
    // because one of them refers to it.
    LlmModelSpec no_gguf = quantized_row();
    no_gguf.gguf_filename.reset();
    struct Case {
        const char* what;
        // Runs on a new Hub for each case, so that files cached by one case cannot help the next.
        std::function<void(Hub&)> serve;
        const LlmModelSpec& entry;
        std::string error;
    };
    // What is served decides how far a load gets: with only tokenizer.json in place, the quantized
    // row stops at its GGUF file and the checkpoint row at config.json.
    const Case cases[] = {
        {"no tokenizer.json", [&](Hub& h) { h.server.add_file(q_repo, "x", "y", false); },
         quantized_row(), "download tokenizer.json: "},
        {"no GGUF",
         [&](Hub& h) {
             h.server.add_file(*quantized_row().tokenizer_repo, "tokenizer.json",
                               fixture(kEngineLoadTokenizer), false);
         },
         quantized_row(), "download GGUF: "},
        // Found out after tokenizer.json, before any weights are asked for.
        {"no gguf_filename", [&](Hub& h) { h.serve_quantized(); }, no_gguf,
         "Qwen2Quantized model needs gguf_filename in registry"},
        {"bad tokenizer.json", [&](Hub& h) { h.serve_quantized(fixture(kEngineLoadGguf), "{"); },
         quantized_row(), "tokenizer: "},
        {"no config.json",
         [&](Hub& h) {
             h.server.add_file(c_repo, "tokenizer.json", fixture(kEngineLoadTokenizer), false);
         },
         checkpoint_row(), "download config.json: "},
        {"neither weights nor index", [&](Hub& h) { h.serve_checkpoint_files(false); },
         checkpoint_row(), "download model.safetensors.index.json: "},
        {"bad config.json",
         [&](Hub& h) {
             h.server.add_file(c_repo, "tokenizer.json", fixture(kEngineLoadTokenizer), false);
             // Only hidden_size is given, so the error names "intermediate_size" as the first key
             // found missing. The tokenizer and the weights are served, which leaves the
             // configuration as the only cause.
             h.server.add_file(c_repo, "config.json", R"({"hidden_size": 256})", false);
             h.server.add_file(c_repo, "model.safetensors", fixture(kTwin + "/model.safetensors"),
                               true);
         },
         checkpoint_row(), "config.json: missing \"intermediate_size\""},
    };
    for (const Case& c : cases) {
        Hub hub;
        c.serve(hub);
        auto engine = hub.load(c.entry);
        ASSERT_FALSE(engine.ok()) << c.what;
        EXPECT_EQ(engine.error().message().rfind(c.error, 0), 0u)
            << c.what << ": " << engine.error().message();
        // Picks out the altered copy. The family is tested too, because a missing GGUF name is an
        // error for the quantized family only.
        if (c.entry.gguf_filename == std::nullopt &&
            c.entry.family == ModelFamily::Qwen2Quantized) {
            EXPECT_EQ(hub.asked_for("tokenizer.json"), 1u);
            // The name comes from the unaltered row, as the copy under test has none.
            EXPECT_EQ(hub.asked_for(*quantized_row().gguf_filename), 0u);
        }
    }

    // The 7B row without a configured repository fails before anything is asked for.
    const LlmModelSpec& seven = row("qwen2.5-7b-q4");
    // The repository of this row is a build setting. In a build that names one, the check does not
    // apply and is skipped.
    if (seven.repo.empty()) {
        Hub hub;
        auto engine = hub.load(seven);
        ASSERT_FALSE(engine.ok());
        EXPECT_EQ(engine.error().message(),
                  "qwen2.5-7b-q4 cannot be loaded: this build names no model-hub repository for "
                  "its weights (the build setting VANTOREL_LLM_7B_REPO)");
        // Not even the tokenizer may be requested: the setting is checked before the first
        // download.
        EXPECT_TRUE(hub.server.requests().empty());
    }
}

TEST(EngineLoad, EndOfSequenceTokenFallsBack) {
    // The fixture's tokenizer without "<|im_end|>", then without "<|endoftext|>" too.
    auto base = parse_json(fixture(kEngineLoadTokenizer));
    ASSERT_TRUE(base.ok());
    // Builds a tokenizer.json without the named added tokens, and with one more if add is given.
    // Each call starts from a new copy of the parsed fixture, so the cases do not build on each
    // other. The added token can take the id 284 because "<|im_end|>", which has it in the
    // fixture, is dropped in the case that adds one.
    const auto without = [&](std::vector<std::string> drop, const char* add = nullptr) {
        Json t = *base;
        Json kept = Json::array();
        for (const Json& a : t["added_tokens"])
            if (std::find(drop.begin(), drop.end(), a["content"].get<std::string>()) == drop.end())
                kept.push_back(a);
        if (add != nullptr) kept.push_back({{"id", 284}, {"content", add}, {"special", true}});
        t["added_tokens"] = kept;
        return dump_json(t);
    };
    struct Case {
        std::string tokenizer;
        std::optional<uint32_t> eos;
    };
    // The cases follow the fallback: without "<|im_end|>" the token is "<|endoftext|>" with id
    // 282, without that one it is "</s>", and with none of the three the load fails.
    const Case cases[] = {
        {without({"<|im_end|>"}), 282u},
        {without({"<|im_end|>", "<|endoftext|>"}, "</s>"), 284u},
        {without({"<|im_end|>", "<|endoftext|>"}), std::nullopt},
    };
    for (const Case& c : cases) {
        Hub hub;
        hub.serve_quantized(fixture(kEngineLoadGguf), c.tokenizer);
        auto engine = hub.load(quantized_row(), true);
        if (!c.eos) {
            ASSERT_FALSE(engine.ok());
            // The error names only the first choice, not the fallbacks that were tried after it.
            EXPECT_EQ(engine.error().message(),
                      "no EOS token in tokenizer (looked for <|im_end|>)");
            continue;
        }
        ASSERT_TRUE(engine.ok()) << engine.error().message();
        EXPECT_EQ(engine->eos_token_id(), *c.eos);
    }
}

TEST(EngineLoad, LocalFiles) {
    // A GGUF with its metadata tokeniser or a tokenizer.json, a checkpoint folder; each runs.
    struct Case {
        // Either a GGUF file or a checkpoint folder. The expected family differs between them,
        // though the caller never states it.
        std::string model;
        std::optional<fs::path> tokenizer;
        ModelFamily family;
    };
    const Case cases[] = {
        {kEngineLoadGguf, std::nullopt, ModelFamily::Qwen2Quantized},
        {kEngineLoadGguf, fs::path(kEngineLoadTokenizer), ModelFamily::Qwen2Quantized},
        {kTwin, std::nullopt, ModelFamily::Qwen2}};
    for (const Case& c : cases) {
        // Without a tokenizer path the GGUF's own metadata or the folder's tokenizer.json is used.
        // All three cases must agree on the end-of-sequence id.
        auto engine = LlmEngine::from_files(c.model, c.tokenizer);
        ASSERT_TRUE(engine.ok()) << c.model << ": " << engine.error().message();
        EXPECT_EQ(engine->backbone().family(), c.family);
        EXPECT_EQ(engine->eos_token_id(), 284u);
        // A short run is enough to show that the loaded engine works; the text itself is not
        // compared.
        auto text = engine->generate_with_stops("hello", 4, 0.0, {});
        ASSERT_TRUE(text.ok()) << text.error().message();
    }
    testing::TempDir dir;
    // An empty folder gets one message that names all the needed files and repeats the path as it
    // was given.
    auto empty = LlmEngine::from_files(dir.path());
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(),
              "model folder " + dir.path().string() +
                  " must contain config.json, model.safetensors (or its index and shards) and "
                  "tokenizer.json");
}

}  // namespace
}  // namespace vantorel::llm
