// The shared state built over a temporary data folder: one set of objects behind every handle,
// the stored settings it starts from, the errors of a folder it cannot open, and the file
// watcher in its slot as the app-mode cascade and the queue worker's follow-up reach it.
#include "app/app_state_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "app/app_mode_targets.h"
#include "app/app_queue_worker.h"
#include "commands/app_discovery.h"
#include "fakes/fake_models.h"
#include "indexer/queue_worker.h"
#include "ml/vector_store.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::eventually;

// Follows symlinks and keeps just the permission bits, dropping the file type. A failed stat
// records a non-fatal failure and returns 0, since `st` starts zeroed, so a comparison with 0700
// fails as well.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

struct HeadlessAppTest : ::testing::Test {
    testing::TempDir tmp;
    // Neither `share` nor `data` exists yet, so opening has to create two levels of folders.
    fs::path data = tmp / "share/data";
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();

    // Baseline for every open in this file. All apps opened with it share the fixture's one event
    // sink, so a test with two apps must replace `events` to tell them apart.
    HeadlessOptions options() const {
        HeadlessOptions o;
        o.missing = MissingDataFolder::Create;
        o.events = events;
        o.runtime = TaskRuntime::Options{2, 1};
        // A fixed answer keeps the stored settings independent of the machine the test runs on.
        o.recommended_profile = [] { return PerformanceProfile::Lite; };
        o.pipeline_host.diagnostics = [](std::string_view) {};
        return o;
    }
    // Returns null after a non-fatal failure, so callers assert the pointer before using it. The
    // error is read only when the open failed.
    std::unique_ptr<HeadlessApp> open() {
        auto opened = HeadlessApp::open(data, options());
        EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
        return opened.ok() ? std::move(opened).value() : nullptr;
    }
};

TEST_F(HeadlessAppTest, BuildsEveryHandleOverOneSetOfObjectsFromTheStoredSettings) {
    {
        // The inner block destroys this first app before the second open, so what the second one
        // holds can only have come from the folder.
        auto first = open();
        ASSERT_TRUE(first);
        const Database& db = *first->state()->db;
        ASSERT_TRUE(db.set_setting("app_mode", "gaming").ok());
        ASSERT_TRUE(db.set_setting("overlay_monitor", "1").ok());
        // One entry is enough to tell a loaded store from a fresh one. It is saved under the first
        // app's own key, at the file name the builder reads.
        ml::VectorStore text(ml::kTextVectorDimension);
        text.entries.push_back(ml::VectorEntry{1, 1, std::vector<float>(384, 0.5f)});
        ASSERT_TRUE(text.save(data / ml::kTextVectorFile, first->key()).ok());
    }
    // The parent folder is checked too: restricting only the last level would leave `share` with
    // the default permissions.
    EXPECT_EQ(mode_of(tmp / "share"), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);

    auto headless = open();
    ASSERT_TRUE(headless);
    AppState& state = *headless->state();
    EXPECT_EQ(state.app_data_dir, data);
    EXPECT_EQ(state.app_mode.load(), AppMode::Gaming);
    EXPECT_EQ(state.overlay_monitor.get(), "1");
    EXPECT_EQ(state.vector_store->lock()->entries.size(), 1u);
    EXPECT_EQ(state.clip_vector_store->lock()->dimension, ml::kImageVectorDimension);

    // The pipeline works on the state's own stores and slots, not on copies.
    ASSERT_TRUE(state.pipeline);
    EXPECT_TRUE(state.pipeline->vector_store() == *state.vector_store);
    EXPECT_TRUE(state.pipeline->clip_vector_store() == *state.clip_vector_store);
    // Put in through the state and read back through the pipeline. Pointer equality shows one
    // shared slot, which an equal copy would not.
    auto embedder = std::make_shared<testing::FakeTextEmbedder>();
    state.model_slots.set_embedder(embedder);
    EXPECT_EQ(state.pipeline->model_slots().embedder().get(), embedder.get());

    EXPECT_TRUE(state.search_engine && state.chat_llm && state.summary_llm && state.reranker);
    EXPECT_FALSE(state.chat_llm->is_loaded());
    EXPECT_TRUE(state.file_watcher.empty());
    EXPECT_EQ(headless->app().runtime.get(), &headless->runtime());

    ASSERT_TRUE(state.index_queue);
    // The event is checked without waiting, so the enqueue has to emit it before it returns.
    state.index_queue->enqueue_at("/somewhere", std::nullopt);
    EXPECT_EQ(events->named("index-queue-state").size(), 1u);
}

TEST_F(HeadlessAppTest, RefusesAFolderItCannotOpen) {
    testing::write_file(tmp / "plain-file", "x");
    // A folder sits where the database file belongs, so the data folder itself is acceptable and
    // the failure comes from the database step.
    fs::create_directories(tmp / "db-is-a-folder" / "vantorel.db");
    struct Case {
        fs::path dir;
        MissingDataFolder missing;
        std::string error;
    };
    // Each row fails at a different step: a missing folder that may not be created, a file in
    // place of the folder, a parent that is a file, and a database that will not open.
    const Case cases[] = {
        {tmp / "absent", MissingDataFolder::Refuse, "is not a folder"},
        {tmp / "plain-file", MissingDataFolder::Create, "is not a folder"},
        {tmp / "plain-file" / "below", MissingDataFolder::Create, "cannot create folder"},
        {tmp / "db-is-a-folder", MissingDataFolder::Refuse, "cannot open the database in"},
    };
    for (const Case& c : cases) {
        HeadlessOptions o = options();
        o.missing = c.missing;
        auto opened = HeadlessApp::open(c.dir, std::move(o));
        ASSERT_FALSE(opened.ok()) << c.dir;
        EXPECT_NE(opened.error().message().find(c.error), std::string::npos)
            << c.dir << ": " << opened.error().message();
        // The message must also name the folder, not only the reason.
        EXPECT_NE(opened.error().message().find(c.dir.string()), std::string::npos)
            << opened.error().message();
    }
    // Refusing must leave no trace: the absent folder is not created on the way to the error.
    EXPECT_FALSE(fs::exists(tmp / "absent"));
}

// Two data folders in one process, each with its own state and index-queue worker: a run
// held inside one index's pipeline neither refuses nor delays the other's, and each one's rows,
// vectors, progress records and run flags stay its own.
TEST_F(HeadlessAppTest, TwoDataFoldersIndexSideBySideWithoutInterference) {
    // `index0-note` and `index1-note` do not contain each other, so a plain substring search tells
    // whose file an event names.
    const auto prefix = [](int i) { return "index" + std::to_string(i) + "-note"; };
    // These three are declared before `indexes` and so destroyed after it; the extractor below
    // holds references to them while the apps live. A shared future lets each of the three files
    // wait on the same release, and later waits return at once.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first_reading{false};

    struct Index {
        std::unique_ptr<HeadlessApp> app;
        std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
        fs::path folder;
        const AppState& state() const { return *app->state(); }
        // A failed query becomes -1, which no store size can equal.
        int64_t count(const std::string& sql) const {
            return state().db->query_int(sql).value_or(-1);
        }
        // A failed read counts as not complete, so polling simply goes on. The timestamp on the
        // single folder row is the sign of a finished run.
        bool complete() const {
            auto folders = state().db->get_folders();
            return folders.ok() && folders->size() == 1 && folders->front().fully_indexed_at;
        }
    };
    Index indexes[2];
    for (int i = 0; i < 2; ++i) {
        Index& x = indexes[i];
        HeadlessOptions o = options();
        // Replaces the fixture's shared sink, without which the progress records of both indexes
        // would mix.
        o.events = x.events;
        if (i == 0)
            o.pipeline_host.extractor = [&](const fs::path& p, const extract::ExtractOptions& eo) {
                // The flag is raised before blocking, so the test knows the first run is inside
                // its pipeline. After the release the real extractor does the work, and the run
                // ends normally.
                first_reading = true;
                released.wait();
                return indexer::system_extractor()(p, eo);
            };
        auto opened = HeadlessApp::open(tmp / ("data" + std::to_string(i)), std::move(o));
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        x.app = std::move(opened).value();
        x.folder = tmp / ("docs" + std::to_string(i));
        for (int f = 0; f < 3; ++f)
            testing::write_file(x.folder / (prefix(i) + std::to_string(f) + ".txt"),
                                "folder " + std::to_string(i) + " note " + std::to_string(f));
        ASSERT_TRUE(x.state().db->insert_folder(x.folder.string()).ok());
        // The embedder goes in before the worker is spawned, so the first run already finds a text
        // model.
        x.app->state()->model_slots.set_embedder(
            std::make_shared<testing::FakeTextEmbedder>(ml::kTextVectorDimension));
        indexer::IndexQueueDeps deps = app_queue_worker_deps(x.state());
        deps.diagnostics = [](std::string_view) {};
        deps.periods.tick = 5ms;
        indexer::spawn_worker(x.app->runtime(), *x.state().index_queue, x.events, {},
                              std::move(deps));
    }
    Index& first = indexes[0];
    Index& second = indexes[1];

    first.state().index_queue->enqueue_at(first.folder.string(), std::nullopt);
    // The second folder is queued only once the first run is known to be held, which makes the
    // overlap certain rather than a matter of timing.
    ASSERT_TRUE(eventually([&] { return first_reading.load(); }));
    second.state().index_queue->enqueue_at(second.folder.string(), std::nullopt);
    // The result is kept and asserted only after the release. Asserting here would return with the
    // first worker still blocked in `released.wait()`, and tearing down its app could then hang.
    const bool second_done = eventually([&] { return second.complete(); });
    // Still true after the second index has finished, so the second did not wait for the first.
    EXPECT_TRUE(first.state().indexer_activity->run_in_flight.load());
    release.set_value();
    ASSERT_TRUE(second_done);
    ASSERT_TRUE(eventually([&] { return first.complete(); }));

    for (int i = 0; i < 2; ++i) {
        const Index& x = indexes[i];
        SCOPED_TRACE(i);
        // The vectors are filled by heal jobs after the run, so the counts below are comparable
        // only once those jobs are idle.
        x.app->heal_jobs().wait_idle();
        // The folder row is marked indexed inside the run; the flag drops when the run's
        // scope ends, a moment later on the worker thread.
        EXPECT_TRUE(eventually([&] { return !x.state().indexer_activity->run_in_flight.load(); }));
        const auto files = x.state().db->get_all_files();
        ASSERT_TRUE(files.ok());
        EXPECT_EQ(files->size(), 3u);
        for (const FileRecord& f : *files)
            EXPECT_EQ(fs::path(f.path).parent_path(), x.folder) << f.path;
        // The end-of-run heal of each index filled its own store.
        EXPECT_EQ(static_cast<int64_t>(x.state().vector_store->lock()->entries.size()),
                  x.count("SELECT COUNT(*) FROM chunks"));
        // Its progress records name its own files and never the other index's.
        bool named_own = false;
        for (const auto& e : x.events->named("indexing-progress")) {
            const std::string text = e.payload.dump();
            named_own = named_own || text.find(prefix(i)) != std::string::npos;
            // With two indexes, `1 - i` is the other one: 0 gives 1, and 1 gives 0.
            EXPECT_EQ(text.find(prefix(1 - i)), std::string::npos) << text;
        }
        EXPECT_TRUE(named_own);
    }
    EXPECT_TRUE(first.state().indexer_activity != second.state().indexer_activity);
}

// A folder indexed once through the state's pipeline and marked complete, as a queue run
// leaves it.
struct WatcherSlotTest : HeadlessAppTest {
    // Base members are initialised first, so `data` and `events` are ready when this opens the
    // app. A failure leaves null, which SetUp turns into a fatal one before the test body runs.
    std::unique_ptr<HeadlessApp> headless = open();
    fs::path folder = tmp / "docs";

    void SetUp() override {
        ASSERT_TRUE(headless);
        testing::write_file(folder / "first.txt", "quarterly budget meeting notes\n");
        const Database& db = *headless->state()->db;
        ASSERT_TRUE(db.insert_folder(folder.string()).ok());
        // Calling the pipeline directly bypasses the queue, so the complete mark is set by hand
        // below.
        headless->state()->pipeline->index_directory(folder.string(), IndexingControl(),
                                                     [](const indexer::IndexingProgress&) {});
        ASSERT_TRUE(db.mark_folder_fully_indexed(folder.string()).ok());
    }
    // A read error counts as no row, just like a missing file.
    bool has_row(const fs::path& p) {
        auto r = headless->state()->db->get_file_by_path(p.string());
        return r.ok() && r->has_value();
    }
    std::unique_ptr<discovery::FileWatcher> make_watcher() {
        auto watcher =
            discovery::FileWatcher::create(app_watcher_deps(*headless->state(), headless->app()));
        EXPECT_TRUE(watcher.ok()) << (watcher.ok() ? "" : watcher.error().message());
        return watcher.ok() ? std::move(watcher).value() : nullptr;
    }
};

TEST_F(WatcherSlotTest, CascadePausesTheWatcherInItsSlotAndActiveSweepsWhatItMissed) {
    const std::shared_ptr<AppState>& state = headless->state();
    ASSERT_TRUE(has_row(folder / "first.txt"));
    ModeSwitcher modes(state->app_mode, schedule_store_of(state->db),
                       app_mode_cascade(state, headless->app()));

    // Before the watcher exists the cascade finds no watcher and goes on.
    modes.switch_to(AppMode::Performance);
    modes.switch_to(AppMode::Active);
    modes.wait_idle();

    auto watcher = make_watcher();
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->watch(folder.string()).ok());
    // Taken before the move. It stays valid because the slot owns the watcher for the rest of the
    // test.
    discovery::FileWatcher* const live = watcher.get();
    state->file_watcher.set(std::move(watcher));

    modes.switch_to(AppMode::Performance);
    modes.wait_idle();
    EXPECT_TRUE(live->paused());
    // Written while paused: the watcher drops the report, so only the sweep can find it.
    testing::write_file(folder / "second.txt", "minutes of the planning session\n");
    // Gives the file's report time to arrive while the watcher is still paused. Resuming too early
    // could let it through as an ordinary batch, and the zero-batches check at the end would fail.
    std::this_thread::sleep_for(50ms);

    modes.switch_to(AppMode::Active);
    modes.wait_idle();
    EXPECT_FALSE(live->paused());
    EXPECT_TRUE(eventually([&] { return has_row(folder / "second.txt"); }));
    bool swept = false;
    for (const auto& e : events->named("indexing-progress"))
        swept = swept || e.payload["stage"] == "sweeping";
    EXPECT_TRUE(swept);
    // No batch was handled, so the new row came from the sweep and not from a late report.
    EXPECT_EQ(live->batches(), 0u);
}

TEST_F(WatcherSlotTest, FinishedRunAttachesTheWatcherInTheSlot) {
    const AppState& state = *headless->state();
    // Built by hand so that the run happens on the test's own thread, with no queue worker in
    // between.
    const indexer::QueueWorker worker{*state.index_queue, events, app_queue_worker_deps(state),
                                      &headless->runtime()};
    // With no watcher yet the follow-up has nothing to attach.
    ASSERT_TRUE(indexer::run_index_directory(folder.string(), worker).ok());

    state.file_watcher.set(make_watcher());
    ASSERT_FALSE(state.file_watcher.empty());
    ASSERT_TRUE(indexer::run_index_directory(folder.string(), worker).ok());
    // The test never calls `watch` itself, so the path can only have been added by the run's
    // follow-up. It is polled for rather than expected at once.
    EXPECT_TRUE(eventually([&] {
        return state.file_watcher.with([&](discovery::FileWatcher* w) {
            return w->watched_paths().contains(folder.string());
        });
    }));
}

}  // namespace
}  // namespace vantorel
