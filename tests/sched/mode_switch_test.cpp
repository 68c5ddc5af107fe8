// The app-mode cascade against a recording fake of its targets: which steps run for each
// transition and in what order, the queue, control, cancel flag and folder rows it writes
// itself, and the switcher's one serial worker (store, setting and cascade in one order).
#include "sched/mode_switch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "db/db_test_support.h"
#include "support/log_capture.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using testing::must;

// Records every call as one word; the loaded flags say what the unloads find.
class RecordingTargets final : public ModeSwitchTargets {
  public:
    bool chat = false, summary = false, captioner = false, reranker = false;
    std::atomic<bool> run_in_flight{true};  // the active item's run, when there is one
    IndexingControl control;                // read when the stopped record is emitted

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // Records what a test did meanwhile, among the cascade's calls.
    void note(std::string what) { record(std::move(what)); }

    void cancel_summary_generation() override { record("cancel-summary"); }
    void cancel_chat_answer() override { record("cancel-answer"); }
    void cancel_search_in_flight() override { record("cancel-search"); }
    void set_watcher_paused(bool paused) override {
        record(paused ? "pause-watcher" : "unpause-watcher");
    }
    void start_sweep() override { record("sweep"); }
    void emit_stopped_progress() override {
        // The stop request is complete before the record goes out.
        record("stopped:" + std::to_string(control.stopped_by_mode->load()) +
               std::to_string(control.state->load()));
    }
    bool folder_run_in_flight() const override { return run_in_flight.load(); }
    bool chat_loaded() const override { return chat; }
    void unload_chat() override { chat = false, record("unload-chat"); }
    bool summary_loaded() const override { return summary; }
    void unload_summary() override { summary = false, record("unload-summary"); }
    bool has_captioner() const override { return captioner; }
    void unload_captioner() override { record("unload-captioner"); }
    bool reranker_loaded() const override { return reranker; }
    void unload_reranker() override { reranker = false, record("unload-reranker"); }
    void trim_memory() override {
        record(std::string("trim:") + (control.backfill_cancel->load() ? "cancel" : "clear"));
    }
    void emit(const std::string& event, const Json& payload) override {
        record(event + "=" + payload.get<std::string>());
    }

  private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;  // guarded by mutex_
};

struct CascadeTest : testing::DbFixture {
    std::shared_ptr<RecordingTargets> targets = std::make_shared<RecordingTargets>();
    std::shared_ptr<RecordingEventSink> queue_events = std::make_shared<RecordingEventSink>();
    ThreadPool blocking{"test-blocking", 2};
    ModeCascade cascade{targets, IndexQueue(queue_events), targets->control, schedule_store_of(db),
                        &blocking};

    CascadeTest() {
        // No queue worker runs here: an active item is never handed back.
        cascade.run_handback_limit = 10ms;
    }

    std::vector<std::string> run(AppMode from, AppMode to) {
        targets->clear();
        cascade_on_change(cascade, from, to);
        return targets->calls();
    }
    // Takes the queue's wake-up permit, if one is stored, without waiting.
    bool take_permit() {
        std::stop_source s;
        s.request_stop();
        return cascade.queue.wait(s.get_token());
    }
    int64_t in_progress(const std::string& path) {
        return count("SELECT indexing_in_progress FROM folders WHERE path = ?", {path});
    }
};

TEST_F(CascadeTest, SameModeDoesNothing) {
    targets->chat = targets->summary = targets->captioner = targets->reranker = true;
    cascade.queue.enqueue_at("/data/a", std::nullopt);
    EXPECT_TRUE(take_permit());  // the enqueue's
    for (AppMode m : {AppMode::Active, AppMode::Gaming})
        EXPECT_TRUE(run(m, m).empty()) << app_mode_name(m);
    EXPECT_FALSE(targets->control.backfill_cancel->load());
    EXPECT_FALSE(take_permit());  // the queue was not woken
}

TEST_F(CascadeTest, EnteringPerformanceStopsTheRunAndUnloadsInOrder) {
    testing::LogCapture log;
    must(db.insert_folder("/data/a"));
    must(db.insert_folder("/data/b"));
    cascade.queue.enqueue_at("/data/a", std::nullopt);
    cascade.queue.enqueue_at("/data/b", std::nullopt);
    (*cascade.queue.lock())[0].status = QueueStatus::Active;
    targets->chat = targets->summary = targets->captioner = targets->reranker = true;

    EXPECT_EQ(run(AppMode::Active, AppMode::Performance),
              (std::vector<std::string>{
                  "cancel-summary", "cancel-answer", "stopped:12", "pause-watcher", "unload-chat",
                  "unload-summary", "unload-captioner", "trim:cancel", "app-mode=performance"}));
    EXPECT_TRUE(targets->control.backfill_cancel->load());
    EXPECT_EQ(in_progress("/data/a"), 1);
    EXPECT_EQ(in_progress("/data/b"), 1);
    EXPECT_TRUE(targets->reranker);  // the re-ranker stays for Performance
    EXPECT_EQ(log.count("[AppMode] Performance entered: chat LLM unloaded from VRAM"), 1u);
    EXPECT_EQ(log.count("[AppMode] Performance entered: summary LLM unloaded from VRAM"), 1u);
    // The run was never handed back: past the limit the later steps ran anyway.
    EXPECT_EQ(log.count("[AppMode] the folder run did not end within 10 ms; going on"), 1u);

    // Language models that are not loaded are not unloaded; without an active item no stop.
    targets->control.stopped_by_mode->store(0);
    (*cascade.queue.lock())[0].status = QueueStatus::Pending;
    targets->captioner = false;
    EXPECT_EQ(run(AppMode::Active, AppMode::Performance),
              (std::vector<std::string>{"cancel-summary", "cancel-answer", "pause-watcher",
                                        "trim:cancel", "app-mode=performance"}));
    EXPECT_EQ(targets->control.stopped_by_mode->load(), 0);

    // A worker parked before its run is not waited for: it parks the item itself.
    (*cascade.queue.lock())[0].status = QueueStatus::Active;
    targets->run_in_flight = false;
    EXPECT_EQ(run(AppMode::Active, AppMode::Performance),
              (std::vector<std::string>{"cancel-summary", "cancel-answer", "stopped:12",
                                        "pause-watcher", "trim:cancel", "app-mode=performance"}));
    EXPECT_EQ(log.count("did not end within"), 1u);  // only the first, above
}

TEST_F(CascadeTest, StepsAfterTheStopWaitUntilTheRunIsHandedBack) {
    testing::LogCapture log;
    must(db.insert_folder("/data/a"));
    cascade.queue.enqueue_at("/data/a", std::nullopt);
    (*cascade.queue.lock())[0].status = QueueStatus::Active;
    cascade.run_handback_limit = 20s;
    // The queue worker's end of the stopped run, a little later.
    std::thread worker([&] {
        std::this_thread::sleep_for(30ms);
        targets->note("handed-back");
        cascade.queue.demote_active_to_pending("/data/a");
    });
    const auto calls = run(AppMode::Active, AppMode::Gaming);
    worker.join();
    EXPECT_EQ(calls, (std::vector<std::string>{"cancel-summary", "cancel-answer", "cancel-search",
                                               "stopped:12", "handed-back", "pause-watcher",
                                               "trim:cancel", "app-mode=gaming"}));
    EXPECT_EQ(in_progress("/data/a"), 1);
    EXPECT_EQ(log.count("did not end within"), 0u);
}

TEST_F(CascadeTest, PerformanceAndGamingBothWays) {
    targets->reranker = true;
    // The language models were unloaded on entering Performance.
    EXPECT_EQ(run(AppMode::Performance, AppMode::Gaming),
              (std::vector<std::string>{"cancel-summary", "cancel-answer", "cancel-search",
                                        "pause-watcher", "unload-reranker", "trim:cancel",
                                        "app-mode=gaming"}));
    EXPECT_EQ(run(AppMode::Gaming, AppMode::Performance),
              (std::vector<std::string>{"cancel-summary", "cancel-answer", "pause-watcher",
                                        "trim:cancel", "app-mode=performance"}));
    EXPECT_FALSE(targets->reranker);  // nothing reloads it
}

TEST_F(CascadeTest, BackToActiveResumes) {
    for (AppMode from : {AppMode::Performance, AppMode::Gaming}) {
        targets->control.backfill_cancel->store(true);
        targets->chat = true;  // loaded again by a use: left alone
        EXPECT_EQ(run(from, AppMode::Active),
                  (std::vector<std::string>{"unpause-watcher", "sweep", "app-mode=active"}));
        EXPECT_FALSE(targets->control.backfill_cancel->load());
        EXPECT_TRUE(take_permit());  // the worker was woken
    }
}

TEST_F(CascadeTest, SwitcherKeepsStoreSettingAndCascadesInOneOrder) {
    AppModeState mode;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    // (from, to) of every cascade that changed the mode; written only by the switcher's worker.
    std::vector<std::pair<AppMode, AppMode>> changes;
    {
        ModeSwitcher switcher(mode, schedule_store_of(db), [&](AppMode from, AppMode to) {
            if (running.fetch_add(1) != 0) overlapped = true;
            cascade_on_change(cascade, from, to);
            if (from != to) changes.emplace_back(from, to);
            std::this_thread::yield();
            running.fetch_sub(1);
        });
        auto flip = [&](AppMode a, AppMode b) {
            for (int i = 0; i < 40; ++i) switcher.switch_to(i % 2 ? a : b);
        };
        std::thread one(flip, AppMode::Performance, AppMode::Active);
        std::thread two(flip, AppMode::Gaming, AppMode::Active);
        for (int i = 0; i < 20; ++i) switcher.toggle();
        one.join();
        two.join();
        switcher.wait_idle();
        EXPECT_FALSE(overlapped.load());
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back().second, mode.load());
        EXPECT_EQ(app_mode::load_persisted(db), mode.load());
        const auto calls = targets->calls();
        auto last_event = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& c) {
            return c.rfind("app-mode=", 0) == 0;
        });
        ASSERT_NE(last_event, calls.rend());
        EXPECT_EQ(*last_event, "app-mode=" + std::string(app_mode_name(mode.load())));
        // Each cascade started from the mode the one before it left: no transition was lost.
        for (size_t i = 1; i < changes.size(); ++i)
            EXPECT_EQ(changes[i].first, changes[i - 1].second) << i;

        // A switch queued just before the switcher goes still runs.
        targets->clear();
        switcher.switch_to(mode.load() == AppMode::Active ? AppMode::Gaming : AppMode::Active);
    }
    EXPECT_EQ(targets->calls().back(), "app-mode=" + std::string(app_mode_name(mode.load())));
}

TEST_F(CascadeTest, SwitcherNeverWaitsForTheDatabase) {
    AppModeState mode;
    ModeSwitcher switcher(mode, schedule_store_of(db), [](AppMode, AppMode) {});
    // Another writer holds the database's write lock until the switch has returned.
    std::promise<void> held, switched;
    std::thread writer([&] {
        // BEGIN IMMEDIATE takes the lock.
        must(db.transaction([&](SqlConnection&) {
            held.set_value();
            switched.get_future().wait();
            return Status();
        }));
    });
    held.get_future().wait();
    EXPECT_EQ(switcher.switch_to(AppMode::Gaming), AppMode::Active);
    EXPECT_EQ(mode.load(), AppMode::Gaming);
    switched.set_value();
    writer.join();
    switcher.wait_idle();  // the setting is written once the lock is free
    EXPECT_EQ(app_mode::load_persisted(db), AppMode::Gaming);
}

}  // namespace
}  // namespace vantorel
