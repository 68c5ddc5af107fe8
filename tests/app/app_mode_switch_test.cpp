// The mode switch over the real pieces: a data folder, the index-queue worker running a real
// folder run over small text files, and the application's cascade targets. Performance stops
// the run and puts its folder back as pending; Active resumes it to completion. Also: the
// targets' unloads and cancels reach the real language-model handles.
#include "app/app_mode_targets.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/db_test_support.h"
#include "fakes/fake_models.h"
#include "fakes/scripted_llm_engine.h"
#include "indexer/queue_worker.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using testing::must;

using testing::eventually;

llm::LlmHandle loaded_llm() {
    llm::LlmHandle h("/tmp/models", true, "lite",
                     [](const llm::LlmModelSpec& entry, const std::filesystem::path&, bool) {
                         return Result<llm::LlmEngine>(testing::scripted_llm_engine(entry));
                     });
    EXPECT_TRUE(h.load("qwen2.5-0.5b").ok());
    return h;
}

// Counts its unloads.
class CountingCaptioner final : public indexer::ImageCaptioner {
  public:
    Result<std::string> caption(const std::filesystem::path&) const override {
        return std::string("a");
    }
    void unload() const override { ++unloads; }
    mutable std::atomic<int> unloads{0};
};

struct AppModeSwitchTest : testing::DbFixture {
    static constexpr int kFiles = 40;
    std::filesystem::path folder = dir / "docs";
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    std::shared_ptr<TaskRuntime> runtime =
        std::make_shared<TaskRuntime>(TaskRuntime::Options{2, 1});
    AppHandle app{events, std::make_shared<NoWindowHost>(), runtime, nullptr, nullptr};

    AppModeSwitchTest() {
        state->db = db;
        state->app_data_dir = dir.path();
        state->index_queue.emplace(events);
    }
    ~AppModeSwitchTest() override { runtime->shutdown(); }

    std::vector<std::string> progress_stages() const {
        std::vector<std::string> out;
        for (const auto& e : events->named("indexing-progress"))
            out.push_back(e.payload["stage"].get<std::string>());
        return out;
    }
    int64_t folder_value(const char* column) {
        return count(std::string("SELECT COALESCE(") + column + ", -1) FROM folders WHERE path = ?",
                     {folder.string()});
    }
};

TEST_F(AppModeSwitchTest, PerformanceStopsTheRunAndActiveResumesIt) {
    for (int i = 0; i < kFiles; ++i)
        testing::write_file(folder / ("note" + std::to_string(i) + ".txt"),
                            "meeting notes number " + std::to_string(i) + " about budgets\n");
    must(db.insert_folder(folder.string()));

    // Each file takes a few milliseconds to extract, so the switch lands mid-run.
    indexer::PipelineHost host;
    host.extractor = [](const std::filesystem::path& p, const extract::ExtractOptions& o) {
        std::this_thread::sleep_for(5ms);
        return indexer::system_extractor()(p, o);
    };
    host.extraction_factor = [] { return 0.0f; };
    host.diagnostics = [](std::string_view) {};
    ml::SharedVectorStore text_store{ml::VectorStore(4), dir / "vectors.bin"};
    ml::SharedVectorStore image_store{ml::VectorStore(2), dir / "clip_vectors.bin"};
    state->model_slots.set_embedder(std::make_shared<testing::FakeTextEmbedder>());
    indexer::IndexingPipeline pipeline(db, state->model_slots, text_store, image_store,
                                       testing::test_key(), *runtime, host);

    indexer::IndexQueueDeps deps(db);
    deps.run = indexer::pipeline_run(pipeline);
    deps.model_slots = state->model_slots;
    deps.control = state->indexing_control;
    deps.app_mode = state->app_mode;
    deps.last_progress = state->last_progress;
    deps.activity = state->indexer_activity;
    deps.diagnostics = [](std::string_view) {};
    deps.periods.tick = 5ms;
    deps.periods.embedder_poll = 1ms;
    indexer::spawn_worker(*runtime, *state->index_queue, events, {}, deps);
    // The worker runs over this body's pipeline and stores: a failed assertion below must not
    // leave it running after they are gone.
    struct StopWorker {
        TaskRuntime& runtime;
        ~StopWorker() { runtime.shutdown(); }
    } stop_worker{*runtime};
    ModeSwitcher modes(state->app_mode, schedule_store_of(db), app_mode_cascade(state, app));

    state->index_queue->enqueue_at(folder.string(), std::nullopt);
    ASSERT_TRUE(eventually([&] {
        auto latest = state->last_progress.get();
        return latest && latest->stage == indexer::ProgressStage::Extracting &&
               latest->files_processed >= 2;
    }));
    modes.switch_to(AppMode::Performance);
    modes.wait_idle();
    ASSERT_TRUE(eventually([&] {
        auto items = state->index_queue->snapshot();
        return !state->indexer_activity->run_in_flight && items.size() == 1 &&
               items[0].is_pending();
    }));
    const auto stages = progress_stages();
    EXPECT_NE(std::find(stages.begin(), stages.end(), "stopped"), stages.end());
    EXPECT_EQ(folder_value("indexing_in_progress"), 1);
    EXPECT_LT(count("SELECT COUNT(*) FROM files"), kFiles);
    EXPECT_TRUE(state->indexing_control.backfill_cancel->load());
    // The worker stays parked while the mode forbids indexing.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(state->index_queue->snapshot().size(), 1u);

    modes.switch_to(AppMode::Active);
    modes.wait_idle();
    EXPECT_FALSE(state->indexing_control.backfill_cancel->load());
    // The resumed run indexes the rest of the folder: allow a loaded machine its time.
    ASSERT_TRUE(eventually(
        [&] { return state->index_queue->is_empty() && !state->indexer_activity->run_in_flight; },
        std::chrono::seconds(90)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM files"), kFiles);
    EXPECT_EQ(folder_value("indexing_in_progress"), 0);
    const auto modes_announced = events->named("app-mode");
    ASSERT_EQ(modes_announced.size(), 2u);
    EXPECT_EQ(modes_announced[0].payload, "performance");
    EXPECT_EQ(modes_announced[1].payload, "active");
}

// The application makes its switcher with the hot keys, before the shared state holds the
// queue: a switch that early has nothing to stop, and a later one runs the whole cascade.
TEST_F(AppModeSwitchTest, ASwitchBeforeTheQueueExistsRunsNoCascadeAndALaterOneDoes) {
    state->index_queue.reset();
    ModeSwitcher modes(state->app_mode, schedule_store_of(db), app_mode_cascade(state, app));
    modes.switch_to(AppMode::Performance);
    modes.wait_idle();
    EXPECT_EQ(state->app_mode.load(), AppMode::Performance);
    EXPECT_TRUE(events->named("app-mode").empty());

    state->index_queue.emplace(events);
    modes.switch_to(AppMode::Active);
    modes.wait_idle();
    const auto announced = events->named("app-mode");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].payload, "active");
}

TEST_F(AppModeSwitchTest, TargetsReachTheRealHandles) {
    state->chat_llm.emplace(loaded_llm());
    state->summary_llm.emplace(loaded_llm());
    const llm::LlmCancel answer = state->chat_llm->install_qa_cancel();
    auto summary_run = state->summary_llm->admit_summary(7);
    search::SearchCancel in_flight;
    state->search_cancel.set(in_flight);
    auto captioner = std::make_shared<CountingCaptioner>();
    state->model_slots.set_image_captioner(captioner);

    ModeCascade cascade{app_mode_targets(state, app), *state->index_queue, state->indexing_control,
                        schedule_store_of(db), &runtime->blocking()};
    cascade_on_change(cascade, AppMode::Active, AppMode::Performance);
    EXPECT_TRUE(answer.is_cancelled());
    EXPECT_TRUE(std::get<llm::SummaryRun>(summary_run).cancel().is_cancelled());
    EXPECT_FALSE(in_flight.is_raised());  // only Gaming stops the search in flight
    EXPECT_FALSE(state->chat_llm->is_loaded());
    EXPECT_FALSE(state->summary_llm->is_loaded());
    EXPECT_EQ(captioner->unloads.load(), 1);
    EXPECT_EQ(state->model_slots.image_captioner().get(), captioner.get());  // handle stays
    EXPECT_TRUE(events->named("indexing-progress").empty());                 // no run was active

    cascade_on_change(cascade, AppMode::Performance, AppMode::Gaming);
    EXPECT_TRUE(in_flight.is_raised());
    EXPECT_EQ(events->named("app-mode").back().payload, "gaming");
}

}  // namespace
}  // namespace vantorel
