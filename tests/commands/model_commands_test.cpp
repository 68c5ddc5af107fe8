// The model commands through the application's dispatcher over a whole shared state whose
// model constructors are fakes that succeed, fail, throw or block (the custom-folder one is
// the real loader unless a test replaces it): the status board, status over a model-cache
// fixture, the retries and reloads with their event orders and failures, which model made the
// stored text vectors, the language model's load commands on a scripted engine, the GPU
// runtime pack, and argument errors and window grants.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_harness.h"
#include "commands/models.h"
#include "db/db_test_support.h"
#include "fakes/fake_query_embedder.h"
#include "fakes/scripted_llm_engine.h"
#include "indexer/text_vector_identity.h"
#include "llm/model_registry.h"
#include "sched/task_slot.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::CommandHarness;

const auto& model_commands_missing = testing::missing_arg_text;
const auto& model_commands_invalid = testing::invalid_arg_text;

// A small real model folder in the source tree. It goes through the real folder loader and gives
// vectors 32 wide, unlike the 8 and 384 of the fakes.
const fs::path kTinyBert = fs::path(VANTOREL_SOURCE_DIR) / "tests/ml/data/tiny-bert";
// The vector record in the settings joins an identity and a width, so the default model's record
// reads as this text followed by "@384".
const std::string kDefaultIdentity = indexer::default_embedder_identity();

// A text model of a given width and identity: every text becomes the first unit vector.
class IdentifiedText final : public indexer::TextEmbedder {
  public:
    IdentifiedText(size_t width, std::string identity, ml::DeviceInfo info)
        : width_(width), identity_(std::move(identity)), info_(std::move(info)) {}
    Result<std::vector<std::vector<float>>> embed_texts(
        std::span<const std::string> texts) const override {
        // The width must be at least 1, since the first element is set below. That leading 1.0 is
        // how tests recognise vectors made by this model; the ones planted by
        // add_file_with_vectors begin with 0.5.
        std::vector<float> v(width_, 0.0f);
        v[0] = 1.0f;
        return std::vector<std::vector<float>>(texts.size(), v);
    }
    size_t dimension() const override { return width_; }
    ml::DeviceInfo device_info() const override { return info_; }
    std::string identity() const override { return identity_; }

  private:
    size_t width_;
    std::string identity_;
    ml::DeviceInfo info_;
};

// NoCaption and NoImage do the least that satisfies their interfaces; the tests look at whether a
// model is in its slot, not at what it returns.
class NoCaption final : public indexer::ImageCaptioner {
  public:
    Result<std::string> caption(const fs::path&) const override { return std::string("x"); }
};
class NoImage final : public indexer::ImageEmbedder {
  public:
    Result<std::vector<float>> embed_image(const fs::path&) const override {
        return std::vector<float>{1.0f};
    }
};

// Fail returns an error and Throw raises an exception, because the commands word the two
// differently. Block waits for the gate and then succeeds like Ok.
enum class Outcome { Ok, Fail, Throw, Block };

// The constructors' scripts and what they were asked.
struct Builds {
    std::atomic<Outcome> text{Outcome::Ok};
    std::atomic<Outcome> clip{Outcome::Ok};
    std::atomic<Outcome> captioner{Outcome::Ok};
    std::atomic<bool> fake_custom{false};  // false: the real folder loader
    // A promise can be fulfilled once, so opening the gate lasts for the rest of the test. The
    // fixture's destructor allows for a test that has already opened it.
    std::promise<void> gate;
    // Has to follow gate, from which it is initialised. It is a shared future, so several blocked
    // builds could wait on the one gate.
    std::shared_future<void> open = gate.get_future().share();
    // Raised just before a build starts to wait, which lets a test know that the command is really
    // inside the build.
    std::atomic<bool> entered{false};
    std::mutex mutex;
    std::vector<std::string> calls;  // guarded by mutex: "embedder cpu=1", "custom DIR cpu=0"
    // A plain field that the builders copy into each new model, so a test must change it before it
    // asks for the build, and not while one is running. A model already built keeps its old
    // values.
    ml::DeviceInfo device{"cpu", "no GPU here", 8, false, true, ml::GpuStatus::CudaError};

    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so the caller can compare it while builds go on adding
    // calls.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Works on the outcome as it was when the build began; changing the script while a build is
    // blocked doesn't alter that build. After the gate opens, Block matches neither of the later
    // tests and falls through to success. The word passed in shows up in the errors, as in "text
    // boom" or "no text weights".
    Status run(Outcome o, const char* what) {
        if (o == Outcome::Block) {
            entered = true;
            open.wait();
        }
        if (o == Outcome::Throw) throw std::runtime_error(std::string(what) + " boom");
        if (o == Outcome::Fail) return make_error("no {} weights", what);
        return {};
    }

    // The functions keep a plain pointer to this object, which must outlive the harness that calls
    // them; the fixture sees to that by the order of its members. Only the two text builders note
    // their calls, so seen() says nothing of clip or captioner builds.
    ModelConstructors constructors() {
        ModelConstructors c;
        c.embedder = [this](const fs::path&, bool cpu, std::stop_token) -> Result<LoadedEmbedder> {
            // Noted before the script runs, so failed and throwing builds appear in the list too.
            note(std::string("embedder cpu=") + (cpu ? "1" : "0"));
            VANTOREL_TRY(run(text, "text"));
            return LoadedEmbedder{std::make_shared<IdentifiedText>(384, kDefaultIdentity, device),
                                  std::make_shared<testing::FakeQueryEmbedder>()};
        };
        // Fetched once and copied into the function below, which passes the call on to it while
        // fake_custom is false.
        ModelConstructor<LoadedEmbedder> real = hub_model_constructors({}).custom_embedder;
        c.custom_embedder = [this, real](const fs::path& dir, bool cpu,
                                         std::stop_token stop) -> Result<LoadedEmbedder> {
            note("custom " + dir.string() + " cpu=" + (cpu ? "1" : "0"));
            if (!fake_custom) return real(dir, cpu, stop);
            VANTOREL_TRY(run(text, "custom"));
            return LoadedEmbedder{
                std::make_shared<IdentifiedText>(8, indexer::custom_embedder_identity(dir), device),
                std::make_shared<testing::FakeQueryEmbedder>()};
        };
        c.clip = [this](const fs::path&, bool, std::stop_token) -> Result<LoadedClip> {
            VANTOREL_TRY(run(clip, "clip"));
            return LoadedClip{std::make_shared<NoImage>(),
                              std::make_shared<testing::FakeQueryEmbedder>()};
        };
        c.captioner =
            [this](const fs::path&, bool,
                   std::stop_token) -> Result<std::shared_ptr<const indexer::ImageCaptioner>> {
            VANTOREL_TRY(run(captioner, "captioner"));
            return std::shared_ptr<const indexer::ImageCaptioner>(std::make_shared<NoCaption>());
        };
        return c;
    }
};

// A loader of scripted engines: "qwen2.5-1b" cannot exist (the handle refuses it), and a
// registry row named in `throws` makes the load throw.
llm::LlmLoader scripted_loader(std::shared_ptr<std::atomic<int>> loads,
                               std::shared_ptr<std::string> throws) {
    // Shares ownership of the counter and the name, so the loader can be called for as long as the
    // application keeps it, and a test can change the name between loads.
    return [loads, throws](const llm::LlmModelSpec& row, const fs::path&,
                           bool) -> Result<llm::LlmEngine> {
        // Counted before the throw, so this is the number of attempts and not of engines loaded.
        ++*loads;
        if (row.id == *throws) throw std::runtime_error("loader exploded");
        return testing::scripted_llm_engine(row);
    };
}

// Takes the place of the machine's own probe in tests of what follows once a GPU is available,
// such as the captioner's tier rules.
ml::ProbeResult usable_gpu() {
    return ml::ProbeResult{std::nullopt, true, ml::GpuStatus::MetalActive};
}

// The scripts and counters stand before the harness on purpose: its initialiser uses them, and
// since members are destroyed in reverse order they are still alive while the application shuts
// down.
struct ModelCommands : ::testing::Test {
    std::shared_ptr<Builds> builds = std::make_shared<Builds>();
    std::shared_ptr<std::atomic<int>> llm_loads = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::string> llm_throws = std::make_shared<std::string>();
    size_t mark_ = 0;
    CommandHarness h{[this](HeadlessOptions& o) {
        o.models = builds->constructors();
        o.llm_loader = scripted_loader(llm_loads, llm_throws);
    }};

    // Runs before the members are destroyed, so a build still waiting at the gate is let go before
    // the harness shuts down and would have to wait for it. If the test has already opened the
    // gate, set_value throws, and the exception is dropped because none may leave a destructor.
    ~ModelCommands() override {
        try {
            builds->gate.set_value();
        } catch (...) {
        }
    }

    fs::path models() const { return h.data_dir() / "models"; }
    void set(const char* key, const std::string& value) {
        ASSERT_TRUE(h.db().set_setting(key, value).ok());
    }
    // nullopt means that the key isn't stored, which the tests keep apart from a stored empty
    // text. A database error goes to must and not into the result.
    std::optional<std::string> get(const char* key) const {
        return testing::must(h.db().get_setting(key));
    }
    // Later reads see only the events recorded from here on.
    void clear_events() { mark_ = h.events().recorded().events().size(); }
    // Differs from the harness's own payloads by starting at the mark, so events from before the
    // last clear_events are left out.
    std::vector<Json> payloads(const std::string& event) const {
        std::vector<Json> out;
        const auto all = h.events().recorded().events();
        for (size_t i = mark_; i < all.size(); ++i)
            if (all[i].name == event) out.push_back(all[i].payload);
        return out;
    }
    // The names of the recorded events among `names`, with their text payloads.
    std::vector<std::string> sequence(const std::vector<std::string>& names = {
                                          "task-state", "model-status", "clip-status",
                                          "captioner-status", "llm-status"}) const {
        // Keeps the order across event names, which separate payload lists would lose: a reload
        // must take the slot before it reports "loading" and free it after "ready". A null
        // task-state, meaning a freed slot, becomes "task-state null"; a record is cut down to its
        // key, and other objects are written out whole.
        std::vector<std::string> out;
        const auto all = h.events().recorded().events();
        for (size_t i = mark_; i < all.size(); ++i) {
            const auto& e = all[i];
            if (std::find(names.begin(), names.end(), e.name) == names.end()) continue;
            if (e.name == "task-state")
                out.push_back(e.payload.is_null()
                                  ? "task-state null"
                                  : "task-state " + e.payload["key"].get<std::string>());
            else if (e.payload.is_string())
                out.push_back(e.name + " " + e.payload.get<std::string>());
            else
                out.push_back(e.name + " " + dump_json(e.payload));
        }
        return out;
    }
    // Asks the command again on every call, so two entries read in a row can reflect a setting
    // changed between them. A missing key fails the test without stopping it and gives a null
    // value.
    Json entry(const std::string& key) {
        Json all = testing::must(h.call("get_model_status"));
        for (const Json& e : all)
            if (e["key"] == key) return e;
        ADD_FAILURE() << "no entry " << key;
        return Json();
    }
    // A file with `n` chunks and a 384-wide vector for each.
    void add_file_with_vectors(const std::string& path, int n) {
        FileRecord f;
        f.path = path;
        f.filename = fs::path(path).filename().string();
        f.extension = "txt";
        f.modified_at = "2025-05-01T10:00:00+00:00";
        f.indexed_at = f.modified_at;
        f.chunk_count = n;
        std::vector<ChunkRecord> chunks;
        for (int i = 0; i < n; ++i) {
            ChunkRecord c;
            c.text = "alpha beta gamma number " + std::to_string(i);
            c.chunk_index = i;
            c.created_at = f.modified_at;
            chunks.push_back(c);
        }
        const int64_t id = testing::must(h.db().insert_file_with_chunks(f, chunks));
        // The insert returns just the file's id, while a stored vector needs the id of its chunk,
        // so the chunk ids are read back in order.
        auto ids = testing::must(
            h.db().query_list<int64_t>("SELECT id FROM chunks WHERE file_id = ? ORDER BY id", {id},
                                       [](RowReader& r) { return r.i64(); }));
        auto store = h.state().vector_store->lock();
        // Each vector is filled with 0.5, a value that the fake models don't produce; a 0.5 found
        // later means that the chunk wasn't embedded again.
        for (int64_t chunk : ids)
            store->entries.push_back(ml::VectorEntry{chunk, id, std::vector<float>(384, 0.5f)});
        // Set together with the entries so that the store's stated width agrees with them; the
        // store is filled directly here, with no model involved.
        store->dimension = 384;
    }
    // The widths of the stored text vectors, and how many there are.
    std::pair<std::vector<size_t>, size_t> stored_widths() const {
        // Each width is listed once, in the order first met. A single entry in the list shows that
        // vectors of two models aren't mixed: {{32}, 5} means five vectors, all 32 wide.
        auto store = h.state().vector_store->lock();
        std::vector<size_t> widths;
        for (const auto& e : store->entries)
            if (std::find(widths.begin(), widths.end(), e.vector.size()) == widths.end())
                widths.push_back(e.vector.size());
        return {widths, store->entries.size()};
    }
};

// ---- the status board -----------------------------------------------------------------------

TEST_F(ModelCommands, TheBoardShowsWhatWasSentBeforeAnyPageAsked) {
    // The boot loader's failure, sent while no page listened.
    h.app().events->emit("model-status", Json("failed"));
    Json e = entry("embedder");
    EXPECT_EQ(e["failed"], true);
    EXPECT_EQ(e["status"], "failed");
    // The event was the bare word "failed" and carried no text, so the board has a status but no
    // error to show.
    EXPECT_EQ(e["error"], nullptr);

    // A retry whose build fails records its text (the command sends no event for it) ...
    builds->text = Outcome::Fail;
    EXPECT_EQ(h.text("retry_model_download", {{"modelKey", "embedder"}}), "error: no text weights");
    e = entry("embedder");
    EXPECT_EQ(e["failed"], true);
    // The board has the text although the command sent no event for it, so the command must record
    // its failure there directly.
    EXPECT_EQ(e["error"], "no text weights");
    // ... and the "ready" of the next one clears it.
    builds->text = Outcome::Ok;
    EXPECT_EQ(h.text("retry_model_download", {{"modelKey", "embedder"}}), "null");
    e = entry("embedder");
    EXPECT_EQ(e["failed"], false);
    EXPECT_EQ(e["status"], "ready");
    EXPECT_EQ(e["error"], nullptr);

    // The language model's events map onto the same fields.
    EXPECT_EQ(h.text("retry_model_download", {{"modelKey", "llm"}}), "error: ai_disabled");
    e = entry("llm");
    EXPECT_EQ(e["status"], "failed");
    EXPECT_EQ(e["error"], "ai_disabled");
    // An explicit load works although the retry was just refused with "ai_disabled"; the success
    // also replaces that error on the board.
    EXPECT_EQ(h.text("llm_load"), "null");
    EXPECT_EQ(entry("llm")["status"], "ready");
    EXPECT_EQ(h.text("llm_unload"), "null");
    // Unloading sets the status back to null and doesn't leave the last "ready" standing.
    EXPECT_EQ(entry("llm")["status"], nullptr);
    // No clip event was sent in this test, so its entry is untouched by what happened to the other
    // models.
    EXPECT_EQ(entry("clip")["status"], nullptr);
}

// ---- status over a model cache --------------------------------------------------------------

void make_dir(const fs::path& p) {
    fs::create_directories(p);
}

// A file of the hub cache's layout: refs/main naming a commit, the file in its snapshot.
void cache_file(const fs::path& models, const std::string& repo, const std::string& file) {
    // The name of the snapshot folder must equal the text in refs/main, because a lookup goes from
    // the ref to the commit and then to the file. Forty letters give it the length of a commit
    // hash.
    const std::string commit(40, 'a');
    const fs::path dir = models / ml::repo_folder_name(ml::RepoRef{repo});
    make_dir(dir / "refs");
    testing::write_file(dir / "refs/main", commit);
    make_dir(dir / "snapshots" / commit);
    testing::write_file(dir / "snapshots" / commit / file, "weights");
}

// The name becomes part of the test's name, so it may hold letters, digits and underscores only.
// Setup and check receive the fixture, which lets a check change a setting and ask again within
// one case.
struct StatusCase {
    const char* name;
    std::function<void(ModelCommands&)> setup;
    std::function<void(ModelCommands&)> check;
};

// Joins the model fixture with a case parameter, so each case gets its own application, database
// and model folder.
class StatusCases : public ModelCommands, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusCases, EntriesFollowTheCacheTheSettingsAndTheState) {
    GetParam().setup(*this);
    GetParam().check(*this);
}

const fs::path kMiniLm = "models--sentence-transformers--paraphrase-multilingual-MiniLM-L12-v2";
const std::string k3b = "Qwen/Qwen2.5-3B-Instruct-GGUF";

INSTANTIATE_TEST_SUITE_P(
    Status, StatusCases,
    ::testing::Values(
        StatusCase{
            "NoModelsFolder", [](ModelCommands&) {},
            [](ModelCommands& t) {
                // The setup is empty, so the command runs with no model folder prepared and still
                // has to list the four models, each as not on disk.
                Json all = testing::must(t.h.call("get_model_status"));
                ASSERT_EQ(all.size(), 4u);
                std::vector<std::string> keys;
                for (const Json& e : all) {
                    keys.push_back(e["key"]);
                    EXPECT_EQ(e["on_disk"], false) << e["key"];
                    std::vector<std::string> fields;
                    for (const auto& [k, v] : e.items()) fields.push_back(k);
                    // Comparing whole lists fixes the fields and their order at once; a field
                    // added to or missing from the answer fails here.
                    EXPECT_EQ(fields, (std::vector<std::string>{
                                          "applies", "error", "failed", "feature", "key", "label",
                                          "lazy", "loaded", "on_disk", "size_mb", "status"}));
                }
                EXPECT_EQ(keys, (std::vector<std::string>{"embedder", "clip", "captioner", "llm"}));
            }},
        StatusCase{
            "EmptySnapshotsIsNotOnDisk",
            [](ModelCommands& t) { make_dir(t.models() / "MODELS--X--MINILM" / "snapshots"); },
            [](ModelCommands& t) { EXPECT_EQ(t.entry("embedder")["on_disk"], false); }},
        StatusCase{"OneRevisionIsOnDiskInAnyCase",
                   [](ModelCommands& t) {
                       // A revision folder with nothing in it is enough for this model, whereas
                       // the case above, with no revision under "snapshots", isn't.
                       make_dir(t.models() / kMiniLm / "snapshots" / "rev1");
                       // Letter case is mixed on purpose: the folder has to be recognised as the
                       // clip model whatever its case.
                       make_dir(t.models() / "models--openai--CLIP-ViT-b-32" / "snapshots" / "r");
                   },
                   [](ModelCommands& t) {
                       EXPECT_EQ(t.entry("embedder")["on_disk"], true);
                       EXPECT_EQ(t.entry("clip")["on_disk"], true);
                       EXPECT_EQ(t.entry("captioner")["on_disk"], false);
                   }},
        // The fragment alone would count the small model as the one the profile loads.
        StatusCase{"OnlyTheSmallModelUnderMax",
                   [](ModelCommands& t) {
                       t.set("performance_profile", "max");
                       cache_file(t.models(), "Qwen/Qwen2.5-0.5B-Instruct", "model.safetensors");
                   },
                   [](ModelCommands& t) {
                       // The small model is there but "max" asks for a larger one. Once the
                       // profile changes to "lite" the same files count, so the profile is read at
                       // each call and the cache need not change.
                       EXPECT_EQ(t.entry("llm")["on_disk"], false);
                       t.set("performance_profile", "lite");
                       EXPECT_EQ(t.entry("llm")["on_disk"], true);
                   }},
        StatusCase{"TheBalancedModelUnderBalanced",
                   [](ModelCommands& t) {
                       cache_file(t.models(), k3b, "qwen2.5-3b-instruct-q4_k_m.gguf");
                   },
                   [](ModelCommands& t) {
                       // No profile has been stored in this case, and the answer is that of the
                       // balanced one.
                       EXPECT_EQ(t.entry("llm")["on_disk"], true);
                       t.set("performance_profile", "max");
                       EXPECT_EQ(t.entry("llm")["on_disk"], false);
                   }},
        StatusCase{"LanguageModelSizeByProfile", [](ModelCommands&) {},
                   [](ModelCommands& t) {
                       EXPECT_EQ(t.entry("llm")["size_mb"], 2400);
                       t.set("performance_profile", "max");
                       EXPECT_EQ(t.entry("llm")["size_mb"], 4700);
                       // Profile names are compared exactly: "MAX" isn't "max" and falls back to
                       // the size given when nothing is stored, 2400 and not 4700.
                       t.set("performance_profile", "MAX");
                       EXPECT_EQ(t.entry("llm")["size_mb"], 2400);
                   }},
        StatusCase{"AppliesByProfileAndMode",
                   [](ModelCommands& t) { t.h.state().metal_probe = usable_gpu; },
                   [](ModelCommands& t) {
                       // The profile and the GPU both allow the captioner here, so the modes tried
                       // next are the sole reason for the answer to turn false.
                       t.set("performance_profile", "max");
                       EXPECT_EQ(t.entry("captioner")["applies"], true);
                       for (AppMode m : {AppMode::Performance, AppMode::Gaming}) {
                           t.h.state().app_mode.exchange(m);
                           EXPECT_EQ(t.entry("captioner")["applies"], false);
                       }
                       t.h.state().app_mode.exchange(AppMode::Active);
                       t.set("performance_profile", "lite");
                       EXPECT_EQ(t.entry("captioner")["applies"], false);
                       EXPECT_EQ(t.entry("llm")["applies"], false);
                       EXPECT_EQ(t.entry("embedder")["applies"], true);
                       EXPECT_EQ(t.entry("clip")["applies"], true);
                       // This machine's own probe finds no GPU: no captions on any profile.
                       t.h.state().metal_probe = [] { return ml::metal_probe(); };
                       // Back to the profile that allowed the captioner above, so the missing GPU
                       // alone explains the refusal.
                       t.set("performance_profile", "max");
                       EXPECT_EQ(t.entry("captioner")["applies"], false);
                   }},
        StatusCase{"OnlyTheSummaryModelLoaded",
                   [](ModelCommands& t) {
                       // There are two language model handles, one for summaries and one for chat.
                       // The board's "loaded" is true when the summary one is, while
                       // get_model_loaded_status and llm_status go by the chat one and still
                       // answer false.
                       ASSERT_TRUE(t.h.state().summary_llm->load("qwen2.5-0.5b").ok());
                   },
                   [](ModelCommands& t) {
                       EXPECT_EQ(t.entry("llm")["loaded"], true);
                       EXPECT_EQ(
                           t.h.text("get_model_loaded_status"),
                           R"({"captioner":false,"clip":false,"embedder":false,"llm":false})");
                       Json status = testing::must(t.h.call("llm_status"));
                       EXPECT_EQ(status["loaded"], false);
                       EXPECT_EQ(status["model_id"], nullptr);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelCommands, InformationFollowsTheGpuSettingAndTheLoadedModel) {
    // This machine's probes: no usable GPU, with whatever the quantised-kernel probe found.
    const ml::GpuStatus quantized = ml::quantized_probe().status;
    // The expected name and text come from the machine's own probe, because the quantised-kernel
    // result can differ between machines. A status without a message has to appear as null.
    const std::string quantized_name(ml::gpu_status_name(quantized));
    const Json quantized_text = ml::message_for_status(quantized)
                                    ? Json(*ml::message_for_status(quantized))
                                    : Json(nullptr);
    // Two readings of one setting. gpu_enabled is true when nothing is stored or the text is
    // "true". The GPU counts as turned off by the user just for the exact text "false", so "FALSE"
    // gives gpu_enabled false while the status stays "cuda_error".
    struct Case {
        std::optional<std::string> stored;
        bool gpu_enabled;
        bool off;
    };
    const char* unavailable = "Running on CPU (GPU unavailable).";
    const char* off = "Running on CPU (GPU turned off in settings).";
    for (const Case& c : std::vector<Case>{
             {std::nullopt, true, false},
             {"true", true, false},
             {"false", false, true},
             {"FALSE", false, false},
         }) {
        // The absent case deletes the key, since an empty text would still be a stored value.
        if (c.stored)
            set("gpu_enabled", *c.stored);
        else
            ASSERT_TRUE(h.db().delete_setting("gpu_enabled").ok());
        Json info = testing::must(h.call("get_model_info"));
        SCOPED_TRACE(c.stored.value_or("absent"));
        EXPECT_EQ(info["gpu_enabled"], c.gpu_enabled);
        EXPECT_EQ(info["gpu_status"], c.off ? "disabled_by_user" : "cuda_error");
        EXPECT_EQ(info["gpu_message"], c.off ? off : unavailable);
        EXPECT_EQ(info["gpu_quantized_status"], c.off ? "disabled_by_user" : quantized_name);
        EXPECT_EQ(info["gpu_quantized_message"], c.off ? Json(nullptr) : quantized_text);
        // No text embedder: the defaults.
        EXPECT_EQ(info["ready"], false);
        EXPECT_EQ(info["device_type"], "cpu");
        EXPECT_EQ(info["batch_size"], 8);
        EXPECT_EQ(info["fallback_reason"], nullptr);
        EXPECT_EQ(info["gpu_available"], false);
        EXPECT_EQ(info["custom_model_path"], nullptr);
    }
    std::vector<std::string> keys;
    const Json whole = testing::must(h.call("get_model_info"));
    for (const auto& [k, v] : whole.items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), 14u);

    set("custom_model_path", "");
    Json info = testing::must(h.call("get_model_info"));
    // An empty path is reported as stored, "" and not null, yet it doesn't make the model a custom
    // one.
    EXPECT_EQ(info["custom_model_path"], "");
    EXPECT_EQ(info["is_custom"], false);
    EXPECT_EQ(info["default_model"], "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2");
    EXPECT_EQ(info["default_dimension"], 384);

    // A loaded embedder's own device facts; its status wins even with the GPU turned off.
    set("gpu_enabled", "false");
    // Set before the retry, because the builder copies it into the model at that moment. All the
    // values differ from the defaults checked above, so the answers below must come from the
    // model.
    builds->device =
        ml::DeviceInfo{"metal", std::nullopt, 16, true, true, ml::GpuStatus::MetalActive};
    EXPECT_EQ(h.text("retry_model_download", {{"modelKey", "embedder"}}), "null");
    info = testing::must(h.call("get_model_info"));
    EXPECT_EQ(info["ready"], true);
    EXPECT_EQ(info["device_type"], "metal");
    EXPECT_EQ(info["batch_size"], 16);
    EXPECT_EQ(info["gpu_available"], true);
    EXPECT_EQ(info["gpu_status"], "metal_active");
    // Status and message have different sources here: the status is the loaded model's, while the
    // message still follows the setting that turned the GPU off.
    EXPECT_EQ(info["gpu_message"], off);

    EXPECT_EQ(h.text("get_media_transcription_available"), "false");
    Json hw = testing::must(h.call("get_hardware_info"));
    std::vector<std::string> hw_keys;
    for (const auto& [k, v] : hw.items()) hw_keys.push_back(k);
    // The fields are compared in the order in which they are sent, which for this answer isn't
    // alphabetical.
    EXPECT_EQ(hw_keys, (std::vector<std::string>{"total_ram_mb", "available_ram_mb", "cpu_model",
                                                 "cpu_cores", "gpu_available", "gpu_description",
                                                 "recommended_profile", "recommended_reason"}));
    EXPECT_EQ(hw["gpu_available"], false);
}

// ---- retries and reloads --------------------------------------------------------------------

TEST_F(ModelCommands, ASuccessfulReloadSendsItsEventsInOrder) {
    // The folder made below is empty, and the real loader would refuse it for want of model files.
    builds->fake_custom = true;
    const std::string dir = (h.temp() / "custom").string();
    make_dir(dir);
    EXPECT_EQ(h.text("load_custom_model", {{"path", dir}}), "null");
    EXPECT_EQ(sequence(),
              (std::vector<std::string>{"task-state model_reload", "model-status loading",
                                        "model-status ready", "task-state null"}));
    EXPECT_EQ(builds->seen(), (std::vector<std::string>{"custom " + dir + " cpu=0"}));
    EXPECT_EQ(get("custom_model_path"), dir);
    // A width of 8 means that the custom builder's model is the one in use.
    EXPECT_EQ(h.state().model_slots.embedder()->dimension(), 8u);
    EXPECT_FALSE(tasks::snapshot(h.state().background_task));

    // The GPU switch rebuilds the stored custom folder; an empty setting means the default.
    EXPECT_EQ(h.text("toggle_gpu", {{"enabled", false}}), "null");
    set("custom_model_path", "");
    // The stored path is empty at this point, so the rebuild goes to the default builder and not
    // to a custom folder named "".
    EXPECT_EQ(h.text("toggle_gpu", {{"enabled", true}}), "null");
    set("gpu_enabled", "false");
    EXPECT_EQ(h.text("revert_to_default_model"), "null");
    EXPECT_EQ(h.text("revert_to_default_model"), "null");  // nothing stored: no error
    // The list follows the five commands: the custom load with the GPU allowed, the same folder
    // with the GPU off (cpu=1), the default with the GPU on again, and two reverts under the
    // stored "false", both cpu=1. It shows that a revert reads the GPU setting too.
    EXPECT_EQ(builds->seen(),
              (std::vector<std::string>{"custom " + dir + " cpu=0", "custom " + dir + " cpu=1",
                                        "embedder cpu=0", "embedder cpu=1", "embedder cpu=1"}));
    EXPECT_EQ(get("gpu_enabled"), "false");
    // A revert removes the key and doesn't empty it. The GPU choice checked above is left alone,
    // as it doesn't belong to the model path.
    EXPECT_EQ(get("custom_model_path"), std::nullopt);
}

// A text model that says, as it goes, whether the blocking pool let it go.
class ReleaseWitness final : public indexer::TextEmbedder {
  public:
    // Holds the runtime by reference, so the runtime must still exist when the model goes. The
    // promise is shared, because the test waits on its future while the model may be destroyed on
    // another thread.
    ReleaseWitness(TaskRuntime& runtime, std::shared_ptr<std::promise<bool>> released)
        : runtime_(runtime), released_(std::move(released)) {}
    // A destructor runs on the thread that drops the last reference, so asking here whether this
    // is a pool thread tells who freed the model.
    ~ReleaseWitness() override { released_->set_value(runtime_.blocking().is_current_thread()); }
    Result<std::vector<std::vector<float>>> embed_texts(
        std::span<const std::string> texts) const override {
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>(384, 1.0f));
    }
    size_t dimension() const override { return 384; }
    ml::DeviceInfo device_info() const override { return {}; }
    std::string identity() const override { return kDefaultIdentity; }

  private:
    TaskRuntime& runtime_;
    std::shared_ptr<std::promise<bool>> released_;
};

// The model a load or a retry replaces is freed away from the command's thread, so that the
// reply never waits for its weights to be given back.
TEST_F(ModelCommands, TheReplacedEmbedderIsFreedOnTheBlockingPool) {
    builds->fake_custom = true;
    ASSERT_NE(h.app().runtime, nullptr);
    const std::string dir = (h.temp() / "custom").string();
    make_dir(dir);
    const struct {
        const char* command;
        Json args;
    } cases[] = {{"load_custom_model", {{"path", dir}}},
                 {"retry_model_download", {{"modelKey", "embedder"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A new promise for each command, since each witness fulfils its own once.
        auto released = std::make_shared<std::promise<bool>>();
        std::future<bool> on_pool = released->get_future();
        // The pointer goes straight into the slot and the test keeps no copy. One kept here would
        // hold the model alive, and it would be freed on the test's thread.
        h.state().model_slots.set_embedder(
            std::make_shared<ReleaseWitness>(*h.app().runtime, released));
        EXPECT_EQ(h.text(c.command, c.args), "null");
        // The wait has a limit, so a model that is never freed fails the test instead of hanging
        // it. The assertion also guards the get() below, which would otherwise block.
        ASSERT_EQ(on_pool.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(on_pool.get());
    }
}

TEST_F(ModelCommands, TheEmbedderRetryBuildsTheSourceTheSettingsName) {
    builds->fake_custom = true;
    set("custom_model_path", "/models/mine");
    EXPECT_EQ(h.text("retry_model_download", {{"modelKey", "embedder"}}), "null");
    EXPECT_EQ(builds->seen(), (std::vector<std::string>{"custom /models/mine cpu=0"}));
    EXPECT_EQ(get("custom_model_path"), "/models/mine");
    // There is no task-state event: unlike a reload, a retry doesn't take the background slot.
    EXPECT_EQ(sequence(), (std::vector<std::string>{"model-status loading", "model-status ready"}));
    // No model folder was made by the test; it is there once the retry has run.
    EXPECT_TRUE(fs::is_directory(models()));
    EXPECT_EQ(h.text("retry_model_download", {{"modelKey", "clip"}}), "null");
    EXPECT_NE(h.state().model_slots.clip_embedder(), nullptr);
    EXPECT_EQ(sequence().back(), "clip-status ready");
}

TEST_F(ModelCommands, ReloadFailuresLeaveWhatTheTableSays) {
    // The embedder in use before every case.
    EXPECT_EQ(h.text("retry_model_download", {{"modelKey", "embedder"}}), "null");
    // Keeps the first model alive for the whole table, so it can be put back before each case and
    // compared by address afterwards.
    const auto before = h.state().model_slots.embedder();
    const std::string plain = (h.temp() / "plain.txt").string();
    testing::write_file(plain, "not a model");

    // An empty error text means that the database is expected to refuse the write, which is
    // checked by a fragment of its message. The replaced flag says whether another model is in the
    // slot once the command has failed.
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* command;
        Json args;
        std::string error;
        std::vector<std::string> events;
        bool replaced;
    };
    // The usual course of a failed build: the slot is taken and freed around it, and no "ready" or
    // "failed" event closes the "loading".
    const std::vector<std::string> failed_build = {"task-state model_reload",
                                                   "model-status loading", "task-state null"};
    std::optional<tasks::TaskLease> busy;
    // The order of the cases matters, as their setups build on each other. The lease taken in
    // BusySlot is dropped by NoSuchFolder, the Fail set in FailingToggle also serves
    // FailingRevert, and the database refusals begun in RefusedGpuWrite are still in force for
    // RefusedPathWrite.
    const std::vector<Case> cases = {
        {"BusySlot",
         [&] {
             // The lease reports to a null sink, so its own slot event doesn't get into the
             // sequence that the case compares.
             busy.emplace(testing::must(tasks::acquire(h.state().background_task,
                                                       std::make_shared<NullEventSink>(),
                                                       TaskKey::FindDuplicates)));
         },
         "toggle_gpu",
         {{"enabled", false}},
         "task_already_running:find_duplicates",
         {},
         false},
        {"NoSuchFolder",
         [&] { busy.reset(); },
         "load_custom_model",
         {{"path", (h.temp() / "nowhere").string()}},
         "Directory does not exist",
         {},
         false},
        {"PlainFile",
         [] {},
         "load_custom_model",
         {{"path", plain}},
         "Failed to load model: Model directory must contain config.json, tokenizer.json, and "
         "model.safetensors",
         failed_build,
         false},
        {"ThrowingBuild", [&] { builds->text = Outcome::Throw; }, "revert_to_default_model",
         Json::object(), "Task failed: text boom", failed_build, false},
        {"FailingToggle",
         [&] { builds->text = Outcome::Fail; },
         "toggle_gpu",
         {{"enabled", false}},
         "Failed to reload model: no text weights",
         failed_build,
         false},
        {"FailingRevert", [] {}, "revert_to_default_model", Json::object(),
         "Failed to load model: no text weights", failed_build, false},
        {"RefusedGpuWrite",
         [&] {
             builds->text = Outcome::Ok;
             // Both kinds of write are refused, because storing a setting may insert a new row or
             // update one that exists. The GPU choice is stored before the build, so this case
             // ends without a "loading" event.
             h.fail_statements("no_insert", "INSERT", "settings");
             h.fail_statements("no_update", "UPDATE", "settings");
         },
         "toggle_gpu",
         {{"enabled", true}},
         "",
         {"task-state model_reload", "task-state null"},
         false},
        {"RefusedPathWrite",
         [&] { builds->fake_custom = true; },
         "load_custom_model",
         {{"path", h.temp().path().string()}},
         "",
         {"task-state model_reload", "model-status loading", "task-state null"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_events();
        // A case may have replaced the model, so each one starts again from the same embedder.
        h.state().model_slots.set_embedder(before);
        c.setup();
        Result<Json> r = h.call(c.command, c.args);
        ASSERT_FALSE(r.ok());
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            EXPECT_NE(r.error().message().find("refused by test"), std::string::npos)
                << r.error().message();
        }
        EXPECT_EQ(sequence(), c.events);
        // Just RefusedPathWrite expects a change: the path is stored after the new model is
        // already in its slot, so a refused write fails the command but doesn't bring the old
        // model back.
        EXPECT_EQ(h.state().model_slots.embedder() != before, c.replaced);
        // In BusySlot the test itself still holds the lease, so the slot is rightly taken; after
        // the other cases it must be free in spite of the failure.
        if (std::string(c.name) != "BusySlot") {
            EXPECT_FALSE(tasks::snapshot(h.state().background_task));
        }
    }
    // Settings must be writable again, as the revert further down has to get as far as its failing
    // build.
    h.drop_trigger("no_insert");
    h.drop_trigger("no_update");
    // The busy slot changed no setting; the failed toggle stored its choice before the build.
    EXPECT_EQ(get("gpu_enabled"), "false");
    // Neither the failed loads nor the refused write left a custom path behind.
    EXPECT_EQ(get("custom_model_path"), std::nullopt);
    // A reload's failed build is on the board, with its text.
    builds->text = Outcome::Fail;
    EXPECT_EQ(h.text("revert_to_default_model"), "error: Failed to load model: no text weights");
    EXPECT_EQ(entry("embedder")["error"], "Failed to load model: no text weights");
    EXPECT_EQ(entry("embedder")["failed"], true);
}

TEST_F(ModelCommands, ABlockedReloadHoldsTheSlotAgainstAnother) {
    builds->text = Outcome::Block;
    // The command doesn't return while its build is blocked, so it gets a thread of its own.
    auto first = std::async(std::launch::async, [&] { return h.text("revert_to_default_model"); });
    // Waits until the first command is inside its build and so holds the slot; without this the
    // toggle could win the slot and then block at the gate itself.
    ASSERT_TRUE(testing::eventually([&] { return builds->entered.load(); }));
    EXPECT_EQ(h.text("toggle_gpu", {{"enabled", true}}),
              "error: task_already_running:model_reload");
    // A retry does not take the slot: it runs beside the reload.
    builds->clip = Outcome::Ok;
    EXPECT_EQ(h.text("retry_model_download", {{"modelKey", "clip"}}), "null");
    // Lets the first command finish. The second opening, in the fixture's destructor, throws and
    // is swallowed there.
    builds->gate.set_value();
    EXPECT_EQ(first.get(), "null");
    EXPECT_FALSE(tasks::snapshot(h.state().background_task));
}

// The rows trace the order of the checks. Gaming mode stops the embedder and clip; Performance
// lets these two through but stops the captioner and the language model. Keys are matched exactly,
// so "Embedder" is as unknown as "minilm". After the mode the captioner needs a GPU, then a tier.
TEST_F(ModelCommands, RetryGatesAndAnswers) {
    struct Case {
        AppMode mode;
        const char* key;
        std::string answer;
    };
    for (const Case& c : std::vector<Case>{
             {AppMode::Gaming, "embedder", "error: mode_blocked:gaming"},
             {AppMode::Gaming, "clip", "error: mode_blocked:gaming"},
             {AppMode::Performance, "embedder", "null"},
             {AppMode::Performance, "clip", "null"},
             {AppMode::Performance, "captioner", "error: mode_blocked:performance"},
             {AppMode::Performance, "llm", "error: mode_blocked:performance"},
             {AppMode::Active, "Embedder", "error: unknown model_key: Embedder"},
             {AppMode::Active, "minilm", "error: unknown model_key: minilm"},
             // This machine has no usable GPU: the GPU test comes before the tier's.
             {AppMode::Active, "captioner", "error: gpu_unavailable"},
         }) {
        h.state().app_mode.exchange(c.mode);
        EXPECT_EQ(h.text("retry_model_download", {{"modelKey", c.key}}), c.answer)
            << app_mode_name(c.mode) << " " << c.key;
    }
    h.state().app_mode.exchange(AppMode::Active);
    set("performance_profile", "lite");
    EXPECT_EQ(h.text("retry_model_download", {{"modelKey", "captioner"}}),
              "error: gpu_unavailable");

    // With a GPU on hand the refusal changes from "gpu_unavailable" to the tier's, which shows the
    // second check behind the first.
    h.state().metal_probe = usable_gpu;
    EXPECT_EQ(h.text("retry_model_download", {{"modelKey", "captioner"}}),
              "error: captioner_not_available_on_tier");
    set("performance_profile", "max");
    // Exactly 12288 MB is still too little, even on "max"; 12289 below is the first amount
    // accepted.
    h.state().total_ram_mb = [] { return uint64_t{12288}; };
    EXPECT_EQ(h.text("retry_model_download", {{"modelKey", "captioner"}}),
              "error: captioner_not_available_on_tier");
    EXPECT_EQ(h.state().model_slots.image_captioner(), nullptr);
    h.state().total_ram_mb = [] { return uint64_t{12289}; };
    EXPECT_EQ(h.text("retry_model_download", {{"modelKey", "captioner"}}), "null");
    EXPECT_NE(h.state().model_slots.image_captioner(), nullptr);
    // One event for the whole test so far: none of the refusals above sent a captioner status.
    EXPECT_EQ(payloads("captioner-status"), (std::vector<Json>{Json("ready")}));
    builds->captioner = Outcome::Throw;
    // A retry passes on the exception's text as it is, while a reload puts "Task failed: " before
    // it.
    EXPECT_EQ(h.text("retry_model_download", {{"modelKey", "captioner"}}), "error: captioner boom");
    EXPECT_EQ(entry("captioner")["error"], "captioner boom");

    // "llm" on the hardware's lite recommendation: its event, then the text.
    clear_events();
    EXPECT_EQ(h.text("retry_model_download", {{"modelKey", "llm"}}), "error: ai_disabled");
    EXPECT_EQ(
        payloads("llm-status"),
        (std::vector<Json>{{{"loaded", false}, {"loading", false}, {"error", "ai_disabled"}}}));
}

// ---- which model made the stored vectors ----------------------------------------------------

TEST_F(ModelCommands, AModelOfAnotherIdentityReplacesTheStoredVectors) {
    // Three and two chunks make five vectors, and the count must stay 5 through each change of
    // model, as every chunk has to be embedded again.
    add_file_with_vectors("/docs/a.txt", 3);
    add_file_with_vectors("/docs/b.txt", 2);
    set(std::string(indexer::kTextVectorsEmbedderSetting).c_str(), kDefaultIdentity + "@384");

    // The tiny model is 32 wide: its queries would never meet the old vectors; re-embedded.
    EXPECT_EQ(h.text("load_custom_model", {{"path", kTinyBert.string()}}), "null");
    // The vectors are replaced by a background job after the command has answered, so the store
    // may be read only once the jobs are idle.
    h.headless().heal_jobs().wait_idle();
    EXPECT_EQ(stored_widths(), (std::pair<std::vector<size_t>, size_t>{{32}, 5}));
    // The record moves to the new identity and width together with the vectors. Left at the old
    // one, the next load would judge them wrongly.
    EXPECT_EQ(get(std::string(indexer::kTextVectorsEmbedderSetting).c_str()),
              indexer::custom_embedder_identity(kTinyBert) + "@32");
    // A semantic search meets the new vectors (no query is of another width than the store).
    Json found = testing::must(h.call(
        "search", {{"query", "alpha beta"}, {"topK", 10}, {"filters", {{"mode", "semantic"}}}}));
    EXPECT_FALSE(found.empty());

    // The same folder on another device is the same model: the vectors stay.
    const auto vectors = h.state().vector_store->lock()->entries;
    EXPECT_EQ(h.text("toggle_gpu", {{"enabled", false}}), "null");
    h.headless().heal_jobs().wait_idle();
    EXPECT_EQ(h.state().vector_store->lock()->entries.size(), vectors.size());
    // The rebuilt model has the identity already on record, so nothing is embedded again and the
    // first vector is unchanged, value for value.
    EXPECT_EQ(h.state().vector_store->lock()->entries[0].vector, vectors[0].vector);

    // Back to the default model: emptied, then embedded by it (the fake's first unit vector).
    EXPECT_EQ(h.text("revert_to_default_model"), "null");
    h.headless().heal_jobs().wait_idle();
    EXPECT_EQ(stored_widths(), (std::pair<std::vector<size_t>, size_t>{{384}, 5}));
    // 1.0 can come from the fake default model alone; the planted vectors of the same width held
    // 0.5. The width check above couldn't tell these two apart.
    EXPECT_EQ(h.state().vector_store->lock()->entries[0].vector[0], 1.0f);
    EXPECT_EQ(get(std::string(indexer::kTextVectorsEmbedderSetting).c_str()),
              kDefaultIdentity + "@384");
}

// Vectors stored without a record are taken to belong to the model being loaded. They are kept,
// and the missing record is written, so that a later change of model can be noticed.
TEST_F(ModelCommands, NoRecordMeansTheStoredVectorsAreThisModels) {
    add_file_with_vectors("/docs/a.txt", 2);
    EXPECT_EQ(h.text("retry_model_download", {{"modelKey", "embedder"}}), "null");
    h.headless().heal_jobs().wait_idle();
    // Locked after the jobs are idle and held to the end of the test, so the checks below see one
    // unchanging store.
    auto store = h.state().vector_store->lock();
    ASSERT_EQ(store->entries.size(), 2u);
    EXPECT_EQ(store->entries[0].vector[0], 0.5f);  // not embedded again
    EXPECT_EQ(testing::must(h.db().get_setting(indexer::kTextVectorsEmbedderSetting)),
              kDefaultIdentity + "@384");
}

// ---- the language model ---------------------------------------------------------------------

TEST_F(ModelCommands, LanguageModelLoadsReportInTheirOrder) {
    // Without a modelId the default model is loaded. Each load sends a first event with "loading"
    // true and a second one with the result.
    EXPECT_EQ(h.text("llm_load", Json::object()), "null");
    EXPECT_EQ(
        payloads("llm-status"),
        (std::vector<Json>{{{"loaded", false}, {"loading", true}, {"model_id", "qwen2.5-0.5b"}},
                           {{"loaded", true}, {"loading", false}, {"model_id", "qwen2.5-0.5b"}}}));
    Json loaded = testing::must(h.call("llm_status"));
    EXPECT_EQ(loaded["loaded"], true);
    EXPECT_EQ(loaded["model_id"], "qwen2.5-0.5b");

    clear_events();
    // The name is announced as loading before it is found to be unknown, so a failure also has two
    // events. The second carries the error in place of the model_id.
    EXPECT_EQ(h.text("llm_load", {{"modelId", "qwen2.5-1b"}}), "error: unknown model: qwen2.5-1b");
    EXPECT_EQ(
        payloads("llm-status"),
        (std::vector<Json>{
            {{"loaded", false}, {"loading", true}, {"model_id", "qwen2.5-1b"}},
            {{"loaded", false}, {"loading", false}, {"error", "unknown model: qwen2.5-1b"}}}));
    // A failed load leaves the engine loaded before.
    EXPECT_EQ(h.state().chat_llm->loaded_model(), "qwen2.5-0.5b");

    clear_events();
    *llm_throws = "qwen2.5-3b-q4";
    // An exception from the loader becomes an ordinary error with the model's name in front, and
    // the same text goes into the event.
    EXPECT_EQ(h.text("llm_load", {{"modelId", "qwen2.5-3b-q4"}}),
              "error: loading qwen2.5-3b-q4: loader exploded");
    EXPECT_EQ(payloads("llm-status").back()["error"], "loading qwen2.5-3b-q4: loader exploded");
    EXPECT_EQ(h.state().chat_llm->loaded_model(), "qwen2.5-0.5b");
    *llm_throws = "";

    // Already loaded: true, nothing loaded, no event.
    clear_events();
    // Taken after the failed attempts, which are counted as well, so an equal number below means
    // that the loader wasn't called again.
    const int loads = llm_loads->load();
    EXPECT_EQ(h.text("ensure_llm_loaded"), "true");
    EXPECT_EQ(llm_loads->load(), loads);
    EXPECT_TRUE(payloads("llm-status").empty());

    EXPECT_EQ(h.text("llm_unload"), "null");
    // Unloading with nothing loaded is no error and still sends its event, so two calls give two
    // equal events.
    EXPECT_EQ(h.text("llm_unload"), "null");
    EXPECT_EQ(payloads("llm-status"),
              (std::vector<Json>{{{"loaded", false}, {"model_id", nullptr}},
                                 {{"loaded", false}, {"model_id", nullptr}}}));
    EXPECT_FALSE(h.state().chat_llm->is_loaded());

    // The lite profile loads nothing by itself.
    clear_events();
    EXPECT_EQ(h.text("ensure_llm_loaded"), "error: ai_disabled");
    EXPECT_EQ(
        payloads("llm-status"),
        (std::vector<Json>{{{"loaded", false}, {"loading", false}, {"error", "ai_disabled"}}}));
    // Set on the handle itself, and the next call already follows it: what was "ai_disabled" now
    // loads the balanced profile's model.
    h.state().chat_llm->set_profile("balanced");
    EXPECT_EQ(h.text("ensure_llm_loaded"), "true");
    EXPECT_EQ(h.state().chat_llm->loaded_model(), "qwen2.5-3b-q4");

    Json status = testing::must(h.call("llm_status"));
    // The default offered for an explicit load is still the small model, although the profile is
    // now balanced and the larger one is loaded.
    EXPECT_EQ(status["default_model_id"], "qwen2.5-0.5b");
    ASSERT_EQ(status["available_models"].size(), 3u);
    EXPECT_EQ(status["available_models"][2], (Json{{"id", "qwen2.5-7b-q4"},
                                                   {"display_name", "Qwen2.5 7B Instruct (Q4)"},
                                                   {"size_mb", 4700},
                                                   {"ram_mb", 6000}}));
}

TEST_F(ModelCommands, LanguageModelGates) {
    h.state().app_mode.exchange(AppMode::Performance);
    EXPECT_EQ(h.text("llm_load"), "error: mode_blocked:performance");
    EXPECT_EQ(h.text("ensure_llm_loaded"), "error: mode_blocked:performance");
    h.state().app_mode.exchange(AppMode::Active);
    h.state().chat_llm->set_profile("balanced");

    // A load is refused just when indexing is under way and memory is at most 12288 MB; one MB
    // more, or no indexing, lets it through. In the refused case llm_load gives an error while
    // ensure_llm_loaded quietly answers false.
    struct Case {
        uint64_t ram;
        bool indexing;
        std::string load, ensure;
    };
    for (const Case& c : std::vector<Case>{
             {12288, true, "error: indexing_in_progress", "false"},
             {12289, true, "null", "true"},
             {12288, false, "null", "true"},
         }) {
        // The amount is copied into the function, which stays installed after the loop variable
        // has gone.
        h.state().total_ram_mb = [ram = c.ram] { return ram; };
        h.state().summary_activity->store(c.indexing);
        // With a model still loaded from the case before, ensure_llm_loaded could answer true
        // without looking at memory or indexing.
        h.state().chat_llm->unload();
        clear_events();
        EXPECT_EQ(h.text("ensure_llm_loaded"), c.ensure) << c.ram << " " << c.indexing;
        EXPECT_EQ(h.text("llm_load"), c.load) << c.ram << " " << c.indexing;
        if (c.load != "null") {
            // A refusal comes before the "loading" announcement, so no event is left without its
            // closing one.
            EXPECT_TRUE(payloads("llm-status").empty());
        }
    }
    // Unloading is never gated.
    h.state().app_mode.exchange(AppMode::Gaming);
    EXPECT_EQ(h.text("llm_unload"), "null");
}

// ---- the GPU runtime pack -------------------------------------------------------------------

TEST_F(ModelCommands, ThePackIsNeverDownloadedAndRemovesWithoutFollowingLinks) {
    // Asked twice on purpose: had the first refusal left the downloading flag up, the second
    // answer would be "already_downloading".
    EXPECT_EQ(h.text("download_cuda_pack"), "error: cuda_pack_windows_only");
    EXPECT_EQ(h.text("download_cuda_pack"), "error: cuda_pack_windows_only");
    EXPECT_EQ(
        h.text("get_cuda_pack_status"),
        R"({"applicable":false,"installed":false,"downloading":false,"gpu_status":"cuda_error","total_bytes":699975168})");
    // Only a download already under way answers otherwise, and leaves its flag alone.
    h.state().cuda_pack_downloading->store(true);
    // The flag is tested before the platform, hence this answer and not the Windows one. The
    // command didn't set the flag, so it doesn't lower it either.
    EXPECT_EQ(h.text("download_cuda_pack"), "error: already_downloading");
    EXPECT_TRUE(h.state().cuda_pack_downloading->load());
    h.state().cuda_pack_downloading->store(false);
    // The refused downloads didn't create the pack's folder.
    EXPECT_FALSE(fs::exists(h.data_dir() / "cuda_runtime"));

    EXPECT_EQ(h.text("remove_cuda_pack"), "null");  // nothing there

    const fs::path pack = h.data_dir() / "cuda_runtime";
    // A folder beside the pack with a file that must survive. Following either of the links made
    // below would delete it.
    const fs::path outside = h.temp() / "outside";
    make_dir(outside);
    testing::write_file(outside / "keep.so", "keep");
    make_dir(pack / "lib");
    testing::write_file(pack / "lib/libcudart.so.12", "x");
    fs::create_directory_symlink(outside, pack / "lib/linked");
    EXPECT_EQ(h.text("remove_cuda_pack"), "null");
    // symlink_status looks at the path itself and doesn't follow it. A plain exists would also
    // answer false for a link left behind with its target gone, and so hide a removal that didn't
    // happen.
    EXPECT_FALSE(fs::exists(fs::symlink_status(pack)));
    EXPECT_TRUE(fs::exists(outside / "keep.so"));

    // A link in the pack's place goes as a link.
    fs::create_directory_symlink(outside, pack);
    EXPECT_EQ(h.text("remove_cuda_pack"), "null");
    EXPECT_FALSE(fs::exists(fs::symlink_status(pack)));
    EXPECT_TRUE(fs::exists(outside / "keep.so"));
}

// ---- arguments and windows ------------------------------------------------------------------

TEST_F(ModelCommands, BadArgumentsAndForeignWindowsAreRefused) {
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    // A missing argument and one of the wrong type have different texts. The second names the
    // value received, as in integer `1`, so the text "yes" is refused for a boolean and not read
    // as true.
    const std::vector<Case> cases = {
        {"retry_model_download", Json::object(),
         model_commands_missing("retry_model_download", "modelKey")},
        {"retry_model_download",
         {{"modelKey", 1}},
         model_commands_invalid("retry_model_download", "modelKey",
                                "invalid type: integer `1`, expected a string")},
        {"toggle_gpu", Json::object(), model_commands_missing("toggle_gpu", "enabled")},
        {"toggle_gpu",
         {{"enabled", "yes"}},
         model_commands_invalid("toggle_gpu", "enabled",
                                "invalid type: string \"yes\", expected a boolean")},
        {"load_custom_model", Json::object(), model_commands_missing("load_custom_model", "path")},
        {"load_custom_model",
         {{"path", 3}},
         model_commands_invalid("load_custom_model", "path",
                                "invalid type: integer `3`, expected a string")},
        {"llm_load",
         {{"modelId", 5}},
         model_commands_invalid("llm_load", "modelId",
                                "invalid type: integer `5`, expected a string")},
    };
    for (const Case& c : cases) EXPECT_EQ(h.text(c.command, c.args), c.error) << c.command;
    // No model was built, no setting written and no event sent: the arguments are checked before
    // any of a command's work begins.
    EXPECT_TRUE(builds->seen().empty());
    EXPECT_EQ(get("gpu_enabled"), std::nullopt);
    EXPECT_TRUE(sequence().empty());

    // All are called with no arguments, even those that need some, and the answer is still the
    // window refusal; so the window is checked before the arguments.
    for (const char* name :
         {"get_model_status", "get_model_info", "get_model_loaded_status", "get_hardware_info",
          "retry_model_download", "toggle_gpu", "load_custom_model", "revert_to_default_model",
          "llm_load", "llm_unload", "ensure_llm_loaded", "llm_status", "get_cuda_pack_status",
          "download_cuda_pack", "remove_cuda_pack"}) {
        auto r = h.call(name, Json::object(), "other");
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().message(), std::string(name) + " not allowed on window other");
    }
    // The ten characters compared are the opening of a real answer, {"loaded":, which a text
    // beginning with "error:" can't match. The rest depends on the state and isn't checked here.
    for (const char* window : {"search", "tray-popup"})
        EXPECT_EQ(h.text("llm_status", Json::object(), window).substr(0, 10), R"({"loaded":)");
}

}  // namespace
}  // namespace vantorel
