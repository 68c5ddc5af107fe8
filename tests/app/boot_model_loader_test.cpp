// The boot model loader over fake constructors, fake waits (durations recorded, a fake time
// moved), recording jobs and the real watcher on a temporary data folder: the gaming deferral,
// the retry statuses and delays without a network, the stalled attempt that is waited for
// instead of doubled, the captioner decision, the folders attached, the watcher and sweep with
// no text model, a watcher that cannot be made, the image-vector repair variable, and stops
// that end every wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/boot_model_loader.h"
#include "db/db_test_support.h"
#include "indexer/indexing_pipeline.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// ---- fakes ----------------------------------------------------------------------------------

class FakeText final : public indexer::TextEmbedder {
  public:
    // One vector per text, in the batch's order and of the length `dimension()` reports.
    Result<std::vector<std::vector<float>>> embed_texts(
        std::span<const std::string> texts) const override {
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>(4, 0.5f));
    }
    // Must agree with the fixture's text store, which is built for 4 dimensions.
    size_t dimension() const override { return 4; }
};
class FakeQuery final : public search::QueryEmbedder {
  public:
    Result<std::vector<float>> embed(std::string_view) const override {
        return std::vector<float>(4, 0.5f);
    }
};
class FakeImage final : public indexer::ImageEmbedder {
  public:
    Result<std::vector<float>> embed_image(const fs::path&) const override {
        // Two values, to match the fixture's image store of dimension 2.
        return std::vector<float>(2, 0.5f);
    }
};
class FakeCaptioner final : public indexer::ImageCaptioner {
  public:
    // The flag tells which constructor made the captioner: the eager one passes false, the lazy
    // one true. Tests read it back from the slot.
    explicit FakeCaptioner(bool lazy) : lazy(lazy) {}
    Result<std::string> caption(const fs::path&) const override { return std::string("a cat"); }
    const bool lazy;
};

// Waits that take no real time while the load they wait for is stalled: every duration is
// recorded and added to a fake time. A wait for a load that is not stalled waits for it for
// real (the fake constructors finish at once). `on_wait` runs before each wait decides.
class FakeWaits final : public BootWaits {
  public:
    struct Entry {
        bool sleep;  // false: a wait for a load
        std::chrono::nanoseconds d;
    };

    // The wait is recorded first, and its index then decides whether it is real. A fake wait
    // returns at once with true, or with false when a stop has been requested, so the loader's
    // stop handling is still exercised.
    bool sleep(std::stop_token stop, std::chrono::nanoseconds d) override {
        if (note({true, d}) >= block_from) return real_->sleep(stop, 24h);
        total_ += d;
        return !stop.stop_requested();
    }
    // The order matters. `note` may run a callback that ends the stall; a finished load then wins
    // over everything, a stalled one reports a timeout at once, and any other is given up to 30
    // real seconds to finish.
    bool wait_done(std::stop_token stop, std::chrono::nanoseconds d, LoadDone& done) override {
        if (note({false, d}) >= block_from) return real_->wait_done(stop, 24h, done);
        if (done.is_set()) return true;
        if (stalled && stalled()) {
            total_ += d;
            return false;
        }
        return done.wait_for(stop, 30s);
    }
    // Returns a copy made under the lock, because the loader may be adding entries from another
    // thread.
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // The recorded sleeps in whole seconds.
    std::vector<int64_t> sleeps() const {
        std::vector<int64_t> out;
        for (const Entry& e : entries())
            if (e.sleep)
                out.push_back(std::chrono::duration_cast<std::chrono::seconds>(e.d).count());
        return out;
    }

    // Left unset, no load counts as stalled and each load wait is a real one.
    std::function<bool()> stalled;
    std::function<void(size_t index, const Entry&)> on_wait;
    // From this wait on, each wait is a real one of a day, so only a stop ends it.
    size_t block_from = SIZE_MAX;

  private:
    // Returns the zero-based index of this wait. The lock is dropped before `on_wait` runs, so a
    // callback may call `entries()` or `sleeps()` without deadlocking on `mutex_`.
    size_t note(const Entry& e) {
        size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            index = entries_.size();
            entries_.push_back(e);
        }
        if (on_wait) on_wait(index, e);
        return index;
    }
    // Serves the waits from `block_from` on, so stop handling there is that of the production
    // waits.
    const std::shared_ptr<BootWaits> real_ = real_boot_waits();
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // guarded by mutex_
    std::chrono::nanoseconds total_{0};
};

// Records each start by its task's name; the warm-up answers `warm_result`. `slot_held` tells
// whether the watcher slot's lock was held at each sweep and warm-up.
class RecordingJobs final : public BootJobs {
  public:
    // The expectations hold the loader to its order: a text heal may start only with a model in
    // hand, and only as part of the boot.
    void start_text_heal(const indexer::TextHealStart& s) override {
        EXPECT_EQ(s.trigger, indexer::HealTrigger::Boot);
        EXPECT_NE(s.embedder, nullptr);
        add("text-vector-heal");
    }
    void start_extraction_heal(const Database&, const ml::SharedVectorStore&,
                               std::shared_ptr<const indexer::TextEmbedder>) override {
        add("extraction-heal");
    }
    void start_config_heal(const Database&, const ml::SharedVectorStore&,
                           std::shared_ptr<const indexer::TextEmbedder>) override {
        add("config-heal");
    }
    void start_clip_backfill(const indexer::ClipBackfillStart& s) override {
        EXPECT_NE(s.clip_embedder, nullptr);
        add("clip-backfill");
    }
    // Needs both models, the captioner for the text and the embedder for its vectors, so both have
    // to be loaded before this start.
    void start_caption_backfill(const indexer::CaptionBackfillStart& s) override {
        EXPECT_NE(s.captioner, nullptr);
        EXPECT_NE(s.embedder, nullptr);
        add("caption-backfill");
    }
    void start_sweep() override {
        // Asked at the moment of the call, since the lock is released soon afterwards. Without a
        // `slot_held` callback the answer is false.
        held_at_sweep = slot_held && slot_held();
        add("sweep");
    }
    void start_clip_heal() override { add("clip-heal"); }
    // Recorded even when `warm_result` is an error, so a test can check that the jobs after a
    // failed warm-up still start.
    Status warm_keyword_cache() override {
        held_at_warm = slot_held && slot_held();
        add("warm-up");
        return warm_result;
    }
    void start_background_summaries() override {
        held_at_summaries = slot_held && slot_held();
        add("summaries");
    }
    // A copy under the lock, so a test may look while the loader is still running on its own
    // thread.
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }

    // Success unless a test sets an error.
    Status warm_result;
    std::function<bool()> slot_held;
    bool held_at_sweep = false;
    bool held_at_warm = false;
    bool held_at_summaries = false;

  private:
    void add(std::string name) {
        std::lock_guard lock(mutex_);
        names_.push_back(std::move(name));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> names_;  // guarded by mutex_
};

// One constructor outcome.
enum class Outcome { Ok, Fail, Throw };

// A scripted text-embedder constructor: the n-th call gives script[n] (the last entry
// repeats); a call may first block until `release` is opened. Counts the calls running at
// once.
struct ScriptedEmbedder {
    // Must not be empty: the index below is clamped to `size() - 1`, which would wrap round for an
    // empty script.
    std::vector<Outcome> script{Outcome::Ok};
    std::string error = "no network";
    std::shared_ptr<std::promise<void>> gate;  // set: the first call waits for it
    std::shared_future<void> gate_open;
    std::atomic<int> calls{0};
    std::atomic<int> running{0};
    // The highest value `running` has reached. It shows whether two attempts ever overlapped, even
    // if both are over when the test looks.
    std::atomic<int> most_running{0};
    std::atomic<bool> saw_force_cpu{false};

    // Has to be called before the loader starts, because only call 0 looks at the gate.
    void block_first_call() {
        gate = std::make_shared<std::promise<void>>();
        gate_open = gate->get_future().share();
    }
    // A wait of zero seconds asks without blocking. `valid()` comes first because waiting on a
    // future without shared state is undefined.
    bool first_call_blocked() const {
        return gate_open.valid() &&
               gate_open.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    }

    ModelConstructor<LoadedEmbedder> constructor() {
        // Captures `this`, so the script object must outlive each load that uses it, including one
        // that ends late.
        return [this](const fs::path&, bool force_cpu, std::stop_token) -> Result<LoadedEmbedder> {
            saw_force_cpu = force_cpu;
            const int n = calls++;
            const int now = ++running;
            // Raises the maximum to `now` without a lock. A failed exchange reloads `prev`, so the
            // loop ends once the stored value is at least `now`: with 1 stored and `now` at 2 it
            // stores 2, and a call that sees 2 with `now` at 1 skips the loop.
            int prev = most_running.load();
            while (now > prev && !most_running.compare_exchange_weak(prev, now)) {
            }
            // Lowers the count on return and on throw alike; without it a throwing attempt would
            // count as running for good.
            struct Leave {
                std::atomic<int>& r;
                ~Leave() { --r; }
            } leave{running};
            if (n == 0 && gate_open.valid()) gate_open.wait();
            // Clamping makes the last entry repeat. With the script {Fail, Ok}, the fifth call has
            // n = 4, and min(4, 1) picks Ok.
            const Outcome o = script[std::min<size_t>(static_cast<size_t>(n), script.size() - 1)];
            if (o == Outcome::Throw) throw std::runtime_error("boom");
            if (o == Outcome::Fail) return make_error("{}", error);
            return LoadedEmbedder{model, query};
        };
    }

    // Every successful call hands out these same two objects, so tests can compare pointers to see
    // whose model ended up in the slot and the engine.
    std::shared_ptr<const indexer::TextEmbedder> model = std::make_shared<FakeText>();
    std::shared_ptr<const search::QueryEmbedder> query = std::make_shared<FakeQuery>();
};

// ---- fixture --------------------------------------------------------------------------------

class BootLoaderTest : public ::testing::Test {
  protected:
    // The dependencies over this fixture's folder and fakes.
    BootLoaderDeps deps() {
        BootLoaderDeps d{.models_dir = dir / "models",
                         .boot_profile = profile,
                         .db = db,
                         .engine = engine,
                         .slots = slots,
                         .vector_store = text_store,
                         .clip_vector_store = image_store,
                         .mode = mode,
                         .events = events};
        d.constructors.embedder = embedder.constructor();
        d.constructors.clip = [this](const fs::path&, bool, std::stop_token) -> Result<LoadedClip> {
            if (clip_outcome == Outcome::Throw) throw std::runtime_error("clip boom");
            if (clip_outcome == Outcome::Fail) return make_error("no clip weights");
            return LoadedClip{clip_model, clip_query};
        };
        d.constructors.captioner =
            [this](const fs::path&, bool,
                   std::stop_token) -> Result<std::shared_ptr<const indexer::ImageCaptioner>> {
            // Counted before the outcome is decided, so failed and throwing loads are included.
            ++captioner_loads;
            if (captioner_outcome == Outcome::Throw) throw std::runtime_error("caption boom");
            if (captioner_outcome == Outcome::Fail) return make_error("no captioner weights");
            return std::shared_ptr<const indexer::ImageCaptioner>(
                std::make_shared<FakeCaptioner>(false));
        };
        d.constructors.lazy_captioner = [](const fs::path&, bool) {
            return std::make_shared<FakeCaptioner>(true);
        };
        d.blocking = &runtime.blocking();
        d.waits = waits;
        d.jobs = jobs;
        // Reads a flag under its own mutex and not under `slot_cell_mutex_`. The jobs call this
        // from inside `store_watcher`, on the thread that already holds the slot's mutex, and
        // locking a plain mutex twice on one thread is undefined.
        jobs->slot_held = [this] {
            std::lock_guard lock(slot_mutex_);
            return slot_locked_;
        };
        d.create_watcher = [this]() -> Result<std::unique_ptr<discovery::FileWatcher>> {
            // Makes creation fail with the test's own text, which the log line is then compared
            // against.
            if (watcher_error) return make_error("{}", *watcher_error);
            discovery::WatcherDeps w;
            w.pipeline = &pipeline;
            w.runtime = &runtime;
            w.reindex = [](const std::string&, const discovery::BatchModels&) { return Status(); };
            return discovery::FileWatcher::create(std::move(w));
        };
        // Stands in for the watcher slot. The watcher is moved in first, then the flag is up for
        // exactly as long as `while_held` runs, with the slot's mutex held throughout. A job
        // started from the callback therefore sees the lock as taken.
        d.store_watcher = [this](std::unique_ptr<discovery::FileWatcher> w,
                                 const std::function<void()>& while_held) {
            std::lock_guard slot(slot_cell_mutex_);
            slot_watcher_ = std::move(w);
            set_locked(true);
            while_held();
            set_locked(false);
        };
        d.gpu_usable = [this] { return gpu; };
        d.total_ram_mb = [this] { return ram_mb; };
        // Answers from the test's map alone, so variables set on the machine have no influence. A
        // missing name gives nullopt, which differs from a name that is present with an empty
        // value.
        d.env = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        return d;
    }

    // Runs the loader on the calling thread, so results can be checked as soon as it returns. It
    // does not return while the embedder keeps failing, so such tests spawn a task instead.
    void run() { run_boot_model_loader(deps(), {}); }

    // Meant for events whose payload is a bare JSON string; the conversion throws for other kinds.
    std::vector<std::string> payloads(const std::string& event) const {
        std::vector<std::string> out;
        for (const auto& e : events->named(event)) out.push_back(e.payload.get<std::string>());
        return out;
    }
    // The pointer is used after the lock is gone. That holds because the slot keeps the watcher
    // until another one is stored.
    discovery::FileWatcher* watcher() {
        std::lock_guard slot(slot_cell_mutex_);
        return slot_watcher_.get();
    }
    // Null for an empty slot and also for a captioner of another type.
    const FakeCaptioner* captioner_in_slot() const {
        return dynamic_cast<const FakeCaptioner*>(slots.image_captioner().get());
    }
    // A folder row, fully indexed unless told otherwise.
    void add_folder(const fs::path& path, bool fully_indexed = true, bool watched = true) {
        testing::must(db.insert_folder(path.string()));
        if (fully_indexed) testing::must(db.mark_folder_fully_indexed(path.string()));
        if (!watched) testing::must(db.set_folder_watcher_enabled(path.string(), false));
    }

    // Log lines since the last mark() that contain `needle`.
    size_t count(const std::string& needle) const {
        size_t n = 0;
        const auto lines = log.lines();
        for (size_t i = mark_; i < lines.size(); ++i)
            if (lines[i].find(needle) != std::string::npos) ++n;
        return n;
    }
    // Called at the start of each case in a loop, so lines from earlier cases are not counted
    // again.
    void mark() { mark_ = log.lines().size(); }

    testing::LogCapture log;
    size_t mark_ = 0;
    // Declared before the database and the stores, and so destroyed after them: the folder
    // outlives what is open inside it.
    testing::TempDir dir;
    Database db = testing::must(Database::open(dir / "vantorel.db", testing::test_key()));
    ml::SharedVectorStore text_store{ml::VectorStore(4), dir / "vectors.bin"};
    ml::SharedVectorStore image_store{ml::VectorStore(2), dir / "clip_vectors.bin"};
    search::SharedSearchEngine engine{search::SearchEngine(db, text_store)};
    indexer::ModelSlots slots;
    AppModeState mode;
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    // Has to come before the pipeline, which is built with it and is destroyed first.
    TaskRuntime runtime;
    indexer::IndexingPipeline pipeline{db,     slots, text_store, image_store, testing::test_key(),
                                       runtime};
    std::shared_ptr<FakeWaits> waits = std::make_shared<FakeWaits>();
    std::shared_ptr<RecordingJobs> jobs = std::make_shared<RecordingJobs>();

    std::string profile = "balanced";
    ScriptedEmbedder embedder;
    Outcome clip_outcome = Outcome::Ok;
    Outcome captioner_outcome = Outcome::Ok;
    std::atomic<int> captioner_loads{0};
    std::shared_ptr<const indexer::ImageEmbedder> clip_model = std::make_shared<FakeImage>();
    std::shared_ptr<const search::QueryEmbedder> clip_query = std::make_shared<FakeQuery>();
    std::optional<std::string> watcher_error;
    // Without a GPU the captioner is skipped, so tests that leave this alone see no captioner load
    // and no caption backfill among the jobs.
    bool gpu = false;
    // Above the low-memory limit of 12288 that the captioner cases show, so a test that turns only
    // the GPU on gets the eager load.
    uint64_t ram_mb = 16384;
    std::map<std::string, std::string> env;

  private:
    // Called while `slot_cell_mutex_` is held, so the lock order is the slot's mutex first and
    // this one second. Nothing here takes them the other way round.
    void set_locked(bool v) {
        std::lock_guard lock(slot_mutex_);
        slot_locked_ = v;
    }
    std::mutex slot_cell_mutex_;
    std::unique_ptr<discovery::FileWatcher> slot_watcher_;  // guarded by slot_cell_mutex_
    std::mutex slot_mutex_;
    bool slot_locked_ = false;  // guarded by slot_mutex_
};

// ---- the text embedder ---------------------------------------------------------------------

TEST_F(BootLoaderTest, WithoutANetworkEveryAttemptIsReportedAndTheDelaysDoubleUpTo300s) {
    // Eleven failures take the delay past its cap and leave it there for three attempts before the
    // twelfth call succeeds.
    embedder.script = std::vector<Outcome>(11, Outcome::Fail);
    embedder.script.push_back(Outcome::Ok);
    run();

    EXPECT_EQ(embedder.calls, 12);
    // The 2 s pause before the first load, then one pause per failed attempt.
    EXPECT_THAT(waits->sleeps(), ElementsAre(2, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300));
    std::vector<std::string> statuses{"downloading"};  // before the first attempt
    // The first three failures still report a download, later ones a failure. Together with the
    // status sent before the first attempt this makes 4 times downloading, 8 times failed and 1
    // ready.
    for (int n = 1; n <= 11; ++n) statuses.push_back(n <= 3 ? "downloading" : "failed");
    statuses.push_back("ready");
    EXPECT_THAT(payloads("model-status"), ElementsAreArray(statuses));
    EXPECT_EQ(count("[Vantorel] Embedder load attempt 1 failed (no network); retrying in 2s"), 1u);
    // Doubling would give 512 s for the ninth attempt, so this is the first one where the cap
    // shows.
    EXPECT_EQ(count("[Vantorel] Embedder load attempt 9 failed (no network); retrying in 300s"),
              1u);
    EXPECT_EQ(count("[Vantorel] Emitting model-status: ready"), 1u);

    // The model is in the slot and in the engine, and its jobs started in order after the
    // sweep and the warm-up, which need no model.
    EXPECT_EQ(slots.embedder(), embedder.model);
    EXPECT_EQ(engine.lock()->embedder(), embedder.query);
    // Only the first six names are compared, because jobs of the image models may follow them. The
    // size is asserted first, since the iterator range below would otherwise run past the end.
    const auto started = jobs->names();
    ASSERT_GE(started.size(), 6u);
    EXPECT_THAT(std::vector<std::string>(started.begin(), started.begin() + 6),
                ElementsAre("sweep", "warm-up", "summaries", "text-vector-heal", "extraction-heal",
                            "config-heal"));
}

TEST_F(BootLoaderTest, APanickingAttemptIsRetriedLikeAFailedOne) {
    // An exception must not escape the loader. It differs from an ordinary failure only in the
    // log's wording, and the status and the 2 s delay stay the same.
    embedder.script = {Outcome::Throw, Outcome::Ok};
    run();
    EXPECT_EQ(count("[Vantorel] Embedder load attempt 1 panicked (boom); retrying in 2s"), 1u);
    EXPECT_THAT(payloads("model-status"), ElementsAre("downloading", "downloading", "ready"));
    EXPECT_EQ(slots.embedder(), embedder.model);
}

// A load past its time limit cannot be cut short here, so the loader keeps waiting for the same
// attempt and reports each elapsed window as a failed one. Whatever that attempt finally returns
// is used.
TEST_F(BootLoaderTest, AStalledAttemptIsWaitedForNotDoubledAndItsLateModelIsUsed) {
    struct Case {
        const char* name;
        Outcome late;  // how the stalled first attempt ends
        int calls;     // constructor calls in all
    };
    for (const Case& c :
         {Case{"late success", Outcome::Ok, 1}, Case{"late failure", Outcome::Fail, 2}}) {
        SCOPED_TRACE(c.name);
        mark();
        // Fresh for each case, because its call counters and its one-shot gate cannot be reset.
        ScriptedEmbedder scripted;
        scripted.script = {c.late, Outcome::Ok};
        scripted.block_first_call();
        events->clear();
        jobs = std::make_shared<RecordingJobs>();
        waits = std::make_shared<FakeWaits>();
        // True just while the gate is closed, so load waits time out at once until then and are
        // real afterwards.
        waits->stalled = [&] { return scripted.first_call_blocked(); };
        // The attempt ends during the third 360 s window.
        int windows = 0;
        // Runs before the wait decides. In windows 1 and 2 the gate is still closed and the wait
        // times out; in window 3 the gate opens first, so that wait sees the attempt's real end.
        // Testing for exactly 3 also keeps the promise from being set twice, which would throw.
        waits->on_wait = [&](size_t, const FakeWaits::Entry& e) {
            if (!e.sleep && e.d == kEmbedderStallLimit && ++windows == 3)
                scripted.gate->set_value();
        };
        BootLoaderDeps d = deps();
        // Replaces the constructor `deps()` took from the fixture's own embedder.
        d.constructors.embedder = scripted.constructor();
        run_boot_model_loader(d, {});

        // One call if the late model is good. After a late failure a second call follows, and it
        // succeeds.
        EXPECT_EQ(scripted.calls, c.calls);
        EXPECT_EQ(scripted.most_running, 1);  // never two attempts at once
        // Stalled windows use up attempt numbers without a new constructor call, so the delays
        // named in the log grow as for real failures.
        EXPECT_EQ(count("[Vantorel] Embedder load attempt 1 failed (model download stalled "
                        "(no completion in 360s) — retrying); retrying in 2s"),
                  1u);
        EXPECT_EQ(count("[Vantorel] Embedder load attempt 2 failed (model download stalled "
                        "(no completion in 360s) — retrying); retrying in 4s"),
                  1u);
        if (c.late == Outcome::Fail) {
            // The failure is the third report, and only then the back-off and a new attempt.
            EXPECT_EQ(
                count("[Vantorel] Embedder load attempt 3 failed (no network); retrying in 8s"),
                1u);
            EXPECT_THAT(
                payloads("model-status"),
                ElementsAre("downloading", "downloading", "downloading", "downloading", "ready"));
        } else {
            // One status before the first attempt and one for each of the two stalled windows,
            // then ready: the third window ends in success and reports no failure.
            EXPECT_THAT(payloads("model-status"),
                        ElementsAre("downloading", "downloading", "downloading", "ready"));
        }
        EXPECT_EQ(slots.embedder(), scripted.model);
        // Removes this case's model so the next case starts with an empty slot.
        slots.set_embedder(nullptr);
    }
}

TEST_F(BootLoaderTest, OnlyGpuEnabledFalseForcesTheCpu) {
    // The missing case has to come first: settings stay in the database between rounds, and
    // nothing here deletes them. Only the exact lower-case text counts, so neither FALSE nor 0
    // forces the CPU.
    for (const auto& [value, forced] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, false}, {"false", true}, {"FALSE", false}, {"0", false}}) {
        SCOPED_TRACE(value.value_or("(missing)"));
        if (value) testing::must(db.set_setting("gpu_enabled", *value));
        // Starts at the opposite of the expected value, so a run that never calls the constructor
        // fails the check.
        embedder.saw_force_cpu = !forced;
        run();
        EXPECT_EQ(embedder.saw_force_cpu.load(), forced);
    }
}

// The identity a model reports, for the vectors it makes.
class NamedText final : public indexer::TextEmbedder {
  public:
    // The identity is what the loader compares with the one recorded for the stored vectors.
    explicit NamedText(std::string identity) : identity_(std::move(identity)) {}
    Result<std::vector<std::vector<float>>> embed_texts(
        std::span<const std::string> texts) const override {
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>(4, 0.5f));
    }
    size_t dimension() const override { return 4; }
    // Recorded together with the dimension: `default:x` with 4 dimensions is stored as
    // `default:x@4`.
    std::string identity() const override { return identity_; }

  private:
    std::string identity_;
};

TEST_F(BootLoaderTest, AStoredCustomFolderIsWhatTheTextEmbedderIsBuiltFrom) {
    struct Case {
        std::optional<std::string> stored;
        std::string built;
    };
    // The case without a setting runs first, since the rows written by later cases stay in the
    // database.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "default"}, {"", "default"}, {"/models/mine", "/models/mine"}}) {
        SCOPED_TRACE(c.stored.value_or("(missing)"));
        if (c.stored) testing::must(db.set_setting("custom_model_path", *c.stored));
        std::string built;
        BootLoaderDeps d = deps();
        // Each of the two constructors leaves its own mark in `built`, so the final value shows
        // which one ran and, for the custom one, with which folder.
        d.constructors.embedder = [&built](const fs::path&, bool,
                                           std::stop_token) -> Result<LoadedEmbedder> {
            built = "default";
            return LoadedEmbedder{std::make_shared<FakeText>(), std::make_shared<FakeQuery>()};
        };
        d.constructors.custom_embedder = [&built](const fs::path& folder, bool,
                                                  std::stop_token) -> Result<LoadedEmbedder> {
            built = folder.string();
            return LoadedEmbedder{std::make_shared<FakeText>(), std::make_shared<FakeQuery>()};
        };
        run_boot_model_loader(d, {});
        EXPECT_EQ(built, c.built);
    }
}

TEST_F(BootLoaderTest, AModelOfAnotherIdentityEmptiesTheStoredVectorsBeforeTheHeal) {
    // Counts under the store's lock. The guard is a temporary that goes at the end of the
    // expression, so it is not held while the loader runs.
    const auto stored = [this] { return text_store.lock()->entries.size(); };
    // A vector of the right length but from no recorded model, as a data folder without the
    // identity setting would hold.
    text_store.lock()->entries.push_back(ml::VectorEntry{1, 1, {1, 0, 0, 0}});
    BootLoaderDeps d = deps();
    // The emptied store is written to disk, and the test loads it again below with this same key.
    d.database_key = testing::test_key();
    d.constructors.embedder = [](const fs::path&, bool, std::stop_token) -> Result<LoadedEmbedder> {
        return LoadedEmbedder{std::make_shared<NamedText>("default:x"),
                              std::make_shared<FakeQuery>()};
    };
    // No record: the vectors are taken as this model's.
    run_boot_model_loader(d, {});
    // With nothing recorded there is no mismatch to act on: the entry is kept, and the model's
    // identity is written down for the next boot.
    EXPECT_EQ(stored(), 1u);
    EXPECT_EQ(db.get_setting("text_vectors_embedder").value(), "default:x@4");
    // Another model: emptied and saved, recorded, and the boot's text heal fills the store.
    d.constructors.embedder = [](const fs::path&, bool, std::stop_token) -> Result<LoadedEmbedder> {
        return LoadedEmbedder{std::make_shared<NamedText>("custom:/m"),
                              std::make_shared<FakeQuery>()};
    };
    // The same dependencies with another model, as a second boot over the same database and store.
    run_boot_model_loader(d, {});
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(db.get_setting("text_vectors_embedder").value(), "custom:/m@4");
    // Loads the file again, because emptying only the store in memory would bring the old vectors
    // back at the next start.
    EXPECT_EQ(
        testing::must(ml::VectorStore::load(text_store.path(), testing::test_key())).entries.size(),
        0u);
    const auto names = jobs->names();
    // Both runs share one `jobs`, so two heals mean one for each boot: the heal starts whether or
    // not the store was emptied.
    EXPECT_EQ(std::count(names.begin(), names.end(), "text-vector-heal"), 2);
}

TEST_F(BootLoaderTest, TheModelsFolderIsPrivate) {
    // The fixture never creates the models folder, so its mode comes from the loader.
    run();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "models").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// ---- gaming deferral, image embedder, captioner ---------------------------------------------

TEST_F(BootLoaderTest, GamingDefersEverythingUntilTheModeChanges) {
    mode.exchange(AppMode::Gaming);
    // With a GPU present, the captioner can only be skipped because of the mode.
    gpu = true;
    // Starts at -1, so a callback that never ran is not mistaken for zero calls.
    int calls_while_gaming = -1;
    waits->on_wait = [&](size_t index, const FakeWaits::Entry& e) {
        // Indexes start at 0, so 3 is the fourth check. The mode changes as that sleep begins, and
        // the loader sees it when the sleep ends: four checks of 2 s, then the usual 2 s pause
        // before the first load.
        if (e.sleep && index == 3) {  // after three 2 s checks
            calls_while_gaming = embedder.calls;
            mode.exchange(AppMode::Performance);
        }
    };
    run();

    EXPECT_EQ(calls_while_gaming, 0);
    EXPECT_THAT(waits->sleeps(), ElementsAre(2, 2, 2, 2, 2));  // four checks, then the pause
    EXPECT_EQ(count("[Vantorel] Booting in Gaming mode — deferring AI model + watcher init "
                    "(Phase 5.10)"),
              1u);
    EXPECT_EQ(count("[Vantorel] Mode left Gaming (Performance) — proceeding with model init"), 1u);
    EXPECT_EQ(count("[Vantorel] Skipping Moondream — Performance mode disables indexing "
                    "(Phase 5.10)"),
              1u);
    EXPECT_EQ(slots.image_captioner(), nullptr);
    ASSERT_NE(watcher(), nullptr);
    // Performance mode pauses the watcher but does not stop the model loads, which the last two
    // checks confirm.
    EXPECT_TRUE(watcher()->paused());
    EXPECT_EQ(count("[Vantorel] File watcher started paused (Performance mode)"), 1u);
    EXPECT_EQ(slots.embedder(), embedder.model);
    EXPECT_EQ(slots.clip_embedder(), clip_model);
}

TEST_F(BootLoaderTest, TheImageEmbedderIsTriedOnceAndItsFailureEndsNothingElse) {
    struct Case {
        Outcome outcome;
        const char* line;
    };
    for (const Case& c : {Case{Outcome::Ok, "[Vantorel] CLIP model ready"},
                          Case{Outcome::Fail, "[Vantorel] CLIP model load error: no clip weights"},
                          Case{Outcome::Throw, "[Vantorel] CLIP model task panicked: clip boom"}}) {
        SCOPED_TRACE(c.line);
        mark();
        clip_outcome = c.outcome;
        // The slot and the engine are emptied between cases; otherwise the model from the
        // successful case would still be there when a failed load is checked.
        slots.set_clip_embedder(nullptr);
        engine.lock()->set_clip_embedder(std::shared_ptr<const search::QueryEmbedder>());
        events->clear();
        jobs = std::make_shared<RecordingJobs>();
        run();
        const bool ok = c.outcome == Outcome::Ok;
        EXPECT_EQ(count(c.line), 1u);
        // Exactly one status in each case: unlike the text embedder, a failed image model is not
        // tried again.
        EXPECT_THAT(payloads("clip-status"), ElementsAre(ok ? "ready" : "failed"));
        EXPECT_EQ(slots.clip_embedder(), ok ? clip_model : nullptr);
        EXPECT_EQ(engine.lock()->clip_embedder(), ok ? clip_query : nullptr);
        // The same six jobs in every case. Only the backfill, which needs the image model, depends
        // on its load.
        std::vector<std::string> expected{
            "sweep", "warm-up", "summaries", "text-vector-heal", "extraction-heal", "config-heal"};
        if (ok) expected.push_back("clip-backfill");
        EXPECT_THAT(jobs->names(), ElementsAreArray(expected));
    }
}

TEST_F(BootLoaderTest, TheCaptionerFollowsTheProfileGpuModeAndMemory) {
    enum class Slot { None, Lazy, Loaded };
    struct Case {
        std::string profile;
        bool gpu;
        AppMode mode;
        uint64_t ram_mb;
        Outcome load;
        const char* line;
        Slot slot;
        std::vector<std::string> status;
    };
    // Each skipping case leaves the other conditions favourable, so just one reason can apply: the
    // first has a GPU, Active mode and ample memory, and is stopped by its profile alone. The two
    // cases at 12288 and 12289 MB mark the limit, which itself still counts as low memory. A
    // failed or throwing load ends with a lazy captioner in the slot, not with none.
    const std::vector<Case> cases{
        {"lite",
         true,
         AppMode::Active,
         65536,
         Outcome::Ok,
         "[Vantorel] Skipping Moondream on Lite tier (search-only)",
         Slot::None,
         {}},
        {"balanced",
         false,
         AppMode::Active,
         65536,
         Outcome::Ok,
         "[Vantorel] Skipping Moondream — no usable GPU; captions are CPU-gated off, saves ~1.4 "
         "GB RAM",
         Slot::None,
         {}},
        // An empty boot profile (first launch) is not the Lite one.
        {"",
         true,
         AppMode::Performance,
         65536,
         Outcome::Ok,
         "[Vantorel] Skipping Moondream — Performance mode disables indexing (Phase 5.10)",
         Slot::None,
         {}},
        {"balanced",
         true,
         AppMode::Active,
         12288,
         Outcome::Ok,
         "[Vantorel] Moondream captioner set LAZY (low-RAM): loads on first image caption",
         Slot::Lazy,
         {}},
        {"max",
         true,
         AppMode::Active,
         12289,
         Outcome::Ok,
         "[Vantorel] Moondream2 captioning model ready",
         Slot::Loaded,
         {"ready"}},
        {"max",
         true,
         AppMode::Active,
         65536,
         Outcome::Fail,
         "[Vantorel] Moondream model load error: no captioner weights — installing a lazy handle "
         "so the next image caption retries the load",
         Slot::Lazy,
         {"failed"}},
        {"max",
         true,
         AppMode::Active,
         65536,
         Outcome::Throw,
         "[Vantorel] Moondream model task panicked: caption boom — installing a lazy handle so "
         "the next image caption retries the load",
         Slot::Lazy,
         {"failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        mark();
        profile = c.profile;
        gpu = c.gpu;
        mode.exchange(c.mode);
        ram_mb = c.ram_mb;
        captioner_outcome = c.load;
        // Emptied for each case, so a captioner left by the previous one cannot pass for this
        // one's.
        slots.set_image_captioner(nullptr);
        events->clear();
        jobs = std::make_shared<RecordingJobs>();
        run();
        EXPECT_EQ(count(c.line), 1u);
        EXPECT_THAT(payloads("captioner-status"), ElementsAreArray(c.status));
        const FakeCaptioner* in_slot = captioner_in_slot();
        EXPECT_EQ(in_slot == nullptr, c.slot == Slot::None);
        // Guards the read below, since the previous check does not end the test when it fails.
        if (in_slot) {
            EXPECT_EQ(in_slot->lazy, c.slot == Slot::Lazy);
        }
        const auto names = jobs->names();
        // Backfill starts only with a loaded captioner; with a lazy one it would force the load
        // that laziness puts off.
        EXPECT_EQ(std::count(names.begin(), names.end(), "caption-backfill"),
                  c.slot == Slot::Loaded ? 1 : 0);
    }
    // Only the eager cases called the constructor.
    EXPECT_EQ(captioner_loads, 3);
}

// ---- the watcher and what follows it --------------------------------------------------------

TEST_F(BootLoaderTest, OnlyEnabledWatchedFullyIndexedFoldersThatExistAreAttached) {
    // Besides `ready`, each folder misses exactly one condition, so a wrongly attached path points
    // to the check that let it through.
    const fs::path ready = dir / "ready", fresh = dir / "fresh", gone = dir / "gone",
                   unwatched = dir / "unwatched", disabled = dir / "disabled";
    // `gone` is left out on purpose: it gets a database row below, but no folder on disk.
    for (const fs::path& p : {ready, fresh, unwatched, disabled}) fs::create_directories(p);
    add_folder(ready);
    add_folder(fresh, /*fully_indexed=*/false);
    add_folder(gone);
    add_folder(unwatched, true, /*watched=*/false);
    add_folder(disabled);
    testing::must(db.execute("UPDATE folders SET enabled = 0 WHERE path = ?1",
                             {SqlValue(disabled.string())}));
    run();

    ASSERT_NE(watcher(), nullptr);
    EXPECT_FALSE(watcher()->paused());
    // Checked on the watcher itself, so the log lines below are not the only evidence.
    EXPECT_THAT(watcher()->watched_paths(), ElementsAre(ready.string()));
    EXPECT_EQ(count("[Vantorel] Watching: " + ready.string()), 1u);
    // The bare prefix matches any folder's line, so a count of one shows that no other folder was
    // attached.
    EXPECT_EQ(count("[Vantorel] Watching: "), 1u);
    EXPECT_EQ(count("Failed to watch"), 0u);  // the gone folder is skipped silently
    // The line for a paused start contains this text as well; the check above that the watcher is
    // not paused rules that one out.
    EXPECT_EQ(count("[Vantorel] File watcher started"), 1u);
    // The sweep, the warm-up and the summaries' start ran with the slot still locked.
    EXPECT_TRUE(jobs->held_at_sweep);
    EXPECT_TRUE(jobs->held_at_warm);
    EXPECT_TRUE(jobs->held_at_summaries);
    EXPECT_EQ(count("[Vantorel] BM25 cache warmed on startup"), 1u);
    // Unset: no image-vector repair.
    const auto names = jobs->names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "clip-heal"), 0);
}

TEST_F(BootLoaderTest, AWatcherSettingOtherThanTrueAttachesNothingButStillStoresAndSweeps) {
    const fs::path folder = dir / "docs";
    fs::create_directories(folder);
    add_folder(folder);
    // Setting 1 looks like a yes, but only the text `true` enables the watcher.
    testing::must(db.set_setting("watcher_enabled", "1"));
    run();
    EXPECT_EQ(count("[Vantorel] File watcher globally disabled — skipping per-folder watch "
                    "attach"),
              1u);
    // The watcher is stored even with nothing attached, so later users of the slot still find one.
    ASSERT_NE(watcher(), nullptr);
    EXPECT_TRUE(watcher()->watched_paths().empty());
    const auto names = jobs->names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "sweep"), 1);
}

TEST_F(BootLoaderTest, AWatcherThatCannotBeMadeStillLeavesTheSweepRepairAndWarmUp) {
    watcher_error = "inotify_init1: Too many open files";
    env[kClipHealVariable] = "";  // set but empty still asks for the repair
    // A failed warm-up is logged and passed over: the summaries and the model loads still follow.
    jobs->warm_result = make_error("database is locked");
    run();
    EXPECT_EQ(count("Failed to create file watcher: inotify_init1: Too many open files"), 1u);
    EXPECT_EQ(count("[Vantorel] Failed to create file watcher"), 0u);  // no bracketed tag
    EXPECT_EQ(watcher(), nullptr);
    // The repair needs the models, so it follows their loads.
    const auto names = jobs->names();
    ASSERT_GE(names.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 3),
                ElementsAre("sweep", "warm-up", "summaries"));
    // The last job of all, after the starts that belong to the individual models.
    EXPECT_EQ(names.back(), "clip-heal");
    EXPECT_EQ(count("[Vantorel] BM25 warm-up failed: database is locked"), 1u);
}

TEST_F(BootLoaderTest, WithoutATextModelTheWatcherAndTheSweepStillStart) {
    // Offline: the text embedder never loads, and the loader keeps retrying.
    const fs::path folder = dir / "docs";
    fs::create_directories(folder);
    add_folder(folder);
    // A single entry repeats for every call, so the embedder never loads.
    embedder.script = {Outcome::Fail};
    // Wait 0 is the pause before the first load, wait 1 the wait for that load, wait 2 the retry
    // pause. Blocking there freezes the loader just after its first failure.
    waits->block_from = 2;  // the pause after the first failed attempt
    std::promise<void> retrying;
    waits->on_wait = [&](size_t index, const FakeWaits::Entry&) {
        if (index == 2) retrying.set_value();
    };
    TaskRuntime loader_runtime;
    TaskHandle task = spawn_boot_model_loader_task(loader_runtime, deps());
    // Reaching the promise means everything before the retry pause has been done, so the checks
    // below need no polling.
    ASSERT_EQ(retrying.get_future().wait_for(10s), std::future_status::ready);

    EXPECT_EQ(slots.embedder(), nullptr);
    ASSERT_NE(watcher(), nullptr);
    EXPECT_FALSE(watcher()->paused());
    EXPECT_THAT(watcher()->watched_paths(), ElementsAre(folder.string()));
    // An exact list: with no text model none of the text heals start, and the image model's
    // backfill has not started either while the loader is held at the retry.
    EXPECT_THAT(jobs->names(), ElementsAre("sweep", "warm-up", "summaries"));
    EXPECT_TRUE(jobs->held_at_sweep);
    // The blocked wait lasts a day, so only this stop ends the task. The loop makes sure it is
    // over before the promise and the runtime that it uses are destroyed.
    task.request_stop();
    while (!task.finished()) std::this_thread::sleep_for(2ms);
}

// ---- stops ----------------------------------------------------------------------------------

TEST_F(BootLoaderTest, AStopEndsEveryWaitPromptly) {
    struct Case {
        const char* name;
        AppMode mode;
        size_t blocking_wait;  // the first wait that only a stop ends
        bool hang_load;        // the embedder's constructor runs until its stop token fires
    };
    // The gaming case has to stay first, because a watcher stored by a later case remains in the
    // fixture. Blocking waits 0, 1 and 2 hits the first mode check, the wait for the load and the
    // pause after a failed load in turn.
    for (const Case& c : {Case{"gaming deferral", AppMode::Gaming, 0, false},
                          Case{"download in progress", AppMode::Active, 1, true},
                          Case{"retry pause", AppMode::Active, 2, false}}) {
        SCOPED_TRACE(c.name);
        mode.exchange(c.mode);
        auto blocking = std::make_shared<FakeWaits>();
        blocking->block_from = c.blocking_wait;
        std::promise<void> reached;
        blocking->on_wait = [&](size_t index, const FakeWaits::Entry&) {
            // Each index occurs once, so the promise is set once; a second `set_value` would
            // throw.
            if (index == c.blocking_wait) reached.set_value();
        };
        BootLoaderDeps d = deps();
        d.waits = blocking;
        // Shared and captured by value, because the constructor may still be running on a blocking
        // thread when the task itself has ended.
        auto load_saw_stop = std::make_shared<std::atomic<bool>>(false);
        d.constructors.embedder = [load_saw_stop, hang = c.hang_load](
                                      const fs::path&, bool,
                                      std::stop_token stop) -> Result<LoadedEmbedder> {
            // Ends only through its own stop token, so this case shows that the stop reaches the
            // constructor as well as the loader's wait.
            if (hang) {
                while (!stop.stop_requested()) std::this_thread::sleep_for(2ms);
                load_saw_stop->store(true);
            }
            return make_error("no network");
        };
        TaskRuntime loader_runtime;
        TaskHandle task = spawn_boot_model_loader_task(loader_runtime, std::move(d));
        ASSERT_EQ(reached.get_future().wait_for(10s), std::future_status::ready);
        // Leaves time for a wait that wrongly returns early to finish the task, which the next
        // check would catch.
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(task.finished());
        const auto asked = std::chrono::steady_clock::now();
        task.request_stop();
        // Bounded at 5 s so that a task ignoring the stop fails the test. The tighter limit of 1 s
        // is checked separately.
        while (!task.finished() && std::chrono::steady_clock::now() - asked < 5s)
            std::this_thread::sleep_for(2ms);
        EXPECT_TRUE(task.finished());
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
        if (c.hang_load) {
            // The constructor's download ends on the same stop.
            const auto until = std::chrono::steady_clock::now() + 2s;
            while (!load_saw_stop->load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(2ms);
            EXPECT_TRUE(load_saw_stop->load());
        }
        EXPECT_EQ(slots.embedder(), nullptr);
        // Only the gaming deferral holds the watcher back; a load never does.
        EXPECT_EQ(watcher() != nullptr, c.mode != AppMode::Gaming);
    }
}

TEST(BootLoaderDelays, DoubleFromTwoAndStopAt300) {
    // Attempts count from 1. Attempt 8 gives 256, while attempt 9 would give 512 and is cut to
    // 300. The largest attempt number guards against overflow: shifting by the attempt count
    // without bounding it first would be undefined there.
    const std::vector<std::pair<uint32_t, int64_t>> table{
        {1, 2}, {2, 4}, {3, 8}, {8, 256}, {9, 300}, {40, 300}, {UINT32_MAX, 300}};
    for (const auto& [attempt, secs] : table)
        EXPECT_EQ(embedder_retry_delay(attempt).count(), secs) << attempt;
}

}  // namespace
}  // namespace vantorel
