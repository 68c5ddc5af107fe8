/*
 * Exercises the worker that takes folders from the index queue, with a fake folder run, a
 * recording notifier and short periods in place of real indexing. The fixture holds the queue and
 * the dependencies; a test fills the folder table and the queue, starts the worker, and polls with
 * eventually, because picks, runs and follow-ups happen on other threads. The fake run leaves what
 * it saw in records guarded by the fixture's mutex. Some tests call pop_pending,
 * notify_first_index or run_index_directory directly and check the result at once. Tests that send
 * several cases through the worker give each case its own runtime and queue.
 */
#include "indexer/queue_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "db/db_test_support.h"
#include "fakes/fake_models.h"
#include "indexer/indexer_activity.h"
#include "indexer/queue_pick.h"
#include "sched/active_hours.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace vantorel::indexer {
namespace {

using namespace std::chrono_literals;
using testing::must;

using testing::eventually;

// A window of active hours that excludes the clock's current minute.
std::pair<int64_t, int64_t> window_excluding_now(const Clock& clock) {
    const int64_t now = local_minute_of_day(clock);
    // The window opens an hour from now and lasts an hour, so the test cannot run into it by being
    // slow. The modulo keeps both ends within a day: at 23:30 now is 1410 and the window is 30 to
    // 90, while at 22:30 it is 1410 to 30 and crosses midnight.
    return {(now + 60) % 1440, (now + 120) % 1440};
}

// The worker posts from its own thread while a test polls posted(), so the list is locked on both
// sides and handed out as a copy.
class RecordingNotifier final : public Notifier {
  public:
    Status notify(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mutex_);
        // The post is recorded before the failure is returned, so a test can see that a notice was
        // attempted even when the notifier reports an error.
        posted_.emplace_back(title, body);
        if (fail_with) return Error(*fail_with);
        return Status();
    }
    std::vector<std::pair<std::string, std::string>> posted() const {
        std::lock_guard lock(mutex_);
        return posted_;
    }
    // Unset means that notify succeeds. Set it before the notifier is in use, since assigning it
    // takes no lock.
    std::optional<std::string> fail_with;

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> posted_;
};

// What a fake run saw when it started.
struct RunSeen {
    std::string path;
    uint8_t state = 0;
    bool summary_active = false;
};

// The callbacks in deps capture this fixture and write to its records, so the worker and its pools
// must have ended before the members go.
struct QueueWorkerTest : testing::DbFixture {
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    IndexQueue queue{events};
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    IndexQueueDeps deps{db};

    std::mutex mutex;
    std::vector<RunSeen> runs;                 // guarded by mutex
    std::vector<std::string> watched, warmed;  // guarded by mutex
    // Called inside each fake run after it is recorded; the default completes.
    std::function<Status(const std::string&, const IndexingControl&)> behaviour =
        [](const std::string&, const IndexingControl&) { return Status(); };
    // Declared last, so destroyed first: its pools finish the follow-ups still queued (they
    // write to the records above) before those records go.
    TaskRuntime runtime{TaskRuntime::Options{2, 1}};

    QueueWorkerTest() {
        deps.notifier = notifier;
        deps.model_slots.set_embedder(std::make_shared<testing::FakeTextEmbedder>());
        // With a tick of 5 ms, a sleep of 30 ms in a test spans about six ticks, enough to show
        // that something does not happen again. Longer periods here would weaken those checks
        // without making them fail.
        deps.periods.tick = 5ms;
        deps.periods.embedder_poll = 1ms;
        deps.diagnostics = [](std::string_view) {};
        // Takes the place of indexing a folder. It records the control state and the summary flag
        // as they are at the start, reports a Complete record, and then lets behaviour decide the
        // outcome. It reads behaviour through the fixture at each call, so a test may replace it
        // after construction.
        deps.run = [this](const std::string& path, const IndexingControl& control,
                          const ProgressCallback& on_progress, std::stop_token) {
            {
                std::lock_guard lock(mutex);
                runs.push_back({path, control.state->load(), deps.summary_activity->load()});
            }
            IndexingProgress done;
            done.stage = indexer::ProgressStage::Complete;
            // The Complete record goes out before behaviour is called, so a run that then throws
            // or is stopped has already reported it. Tests of such runs therefore go by the
            // folder's row and the queue, not by the progress events.
            on_progress(done);
            // Called with the mutex released, so that run_count() and ran() can be polled while a
            // behaviour is still going.
            return behaviour(path, control);
        };
        deps.attach_watcher = [this](const std::string& path) {
            std::lock_guard lock(mutex);
            watched.push_back(path);
        };
        deps.warm_cache = [this] {
            std::lock_guard lock(mutex);
            warmed.push_back("warm");
        };
    }
    // Shuts down in the destructor's body, before any member is destroyed. This also covers a test
    // that a failed ASSERT ended early with the worker still going.
    ~QueueWorkerTest() override { runtime.shutdown(); }

    // A priority of 0 is not written, which leaves the row with whatever the insert gives it.
    void folder(const std::string& path, int64_t priority = 0) {
        must(db.insert_folder(path));
        if (priority != 0) must(db.update_folder_priority(path, priority));
    }
    // The empty argument is the function that registers a listener for progress events; the
    // listener test at the end passes a real one.
    void start() { spawn_worker(runtime, queue, events, {}, deps); }
    // Starts the worker on one folder with no text embedder; returns once it waits for one.
    void start_parked(const std::string& path) {
        // The slot is emptied before the worker starts. Done later, the worker could find the
        // constructor's embedder and run the folder at once.
        deps.model_slots.set_embedder(nullptr);
        folder(path);
        queue.enqueue_at(path, std::nullopt);
        start();
        // The paused record is the sign that the folder has been picked and the wait has begun. A
        // failed ASSERT in a helper ends the helper alone, so the calling test would carry on.
        ASSERT_TRUE(eventually([&] { return paused_records() == 1; }));
    }
    std::vector<std::string> ran() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const RunSeen& r : runs) out.push_back(r.path);
        return out;
    }
    size_t run_count() {
        std::lock_guard lock(mutex);
        return runs.size();
    }
    FolderRecord row(const std::string& path) {
        for (FolderRecord& f : must(db.get_folders()))
            if (f.path == path) return f;
        // Marks the test as failed but does not end it; the caller goes on with an empty record.
        ADD_FAILURE() << "no row " << path;
        return {};
    }
    // Returns "gone" for a path that is not in the queue, which is how both a finished and a
    // dropped folder appear.
    std::string status_of(const std::string& path) {
        for (const QueueItem& item : queue.snapshot())
            if (item.path == path) return std::string(queue_status_name(item.status));
        return "gone";
    }
    // Counts paused records since the events were last cleared, so a test that reuses the sink
    // must clear it first.
    size_t paused_records() {
        size_t n = 0;
        for (const auto& e : events->named("indexing-progress"))
            if (e.payload["stage"] == "paused") ++n;
        return n;
    }
};

// ---- The pick order -------------------------------------------------------------------------

TEST_F(QueueWorkerTest, PickOrderPromotionPriorityQueueOrderScheduleAndHours) {
    // This clock moves only when the test advances it, so the schedule cases do not depend on how
    // fast the test runs.
    auto clock = std::make_shared<FakeClock>(must(parse_rfc3339("2026-03-02T12:00:00+00:00")));
    struct Item {
        std::string path;
        bool jump = false;
        int64_t priority = 0;
        bool later = false;      // scheduled one minute ahead
        bool off_hours = false;  // its own window excludes now
        bool row = true;
    };
    struct Case {
        const char* name;
        std::vector<Item> items;
        std::vector<std::string> picks;
    };
    // The item values are path, jump, priority, later, off_hours and row, and those left out keep
    // their defaults. So {"/b", false, 5} is an unpromoted folder of priority 5, and {"/a", false,
    // 0, false, true} is one outside its hours. In the priority case /b and /c tie at 5 and keep
    // their queue order, and /a with 0 comes last.
    const Case cases[] = {
        {"promoted second", {{"/a"}, {"/b", true}}, {"/b", "/a"}},
        {"priority", {{"/a"}, {"/b", false, 5}, {"/c", false, 5}}, {"/b", "/c", "/a"}},
        {"promotion beats priority", {{"/a", false, 9}, {"/b", true, -3}}, {"/b", "/a"}},
        {"queue order", {{"/c"}, {"/a"}, {"/b"}}, {"/c", "/a", "/b"}},
        {"future schedule blocks nothing", {{"/a", false, 0, true}, {"/b"}}, {"/b"}},
        {"outside its hours", {{"/a", false, 0, false, true}, {"/b"}}, {"/b"}},
        {"no row counts as priority 0",
         {{"/a", false, -1}, {"/b", false, 0, false, false, false}},
         {"/b", "/a"}},
    };
    for (const Case& c : cases) {
        // The cases reuse the same paths with other priorities and hours, so rows from the case
        // before must go.
        must(db.execute("DELETE FROM folders"));
        IndexQueue q(events, clock);
        for (const Item& it : c.items) {
            if (it.row) folder(it.path, it.priority);
            if (it.off_hours) {
                auto [start, end] = window_excluding_now(*clock);
                must(db.update_folder_active_hours(it.path, start, end));
            }
            q.enqueue_at(it.path,
                         it.later ? std::optional<uint64_t>(q.now_ms() + 60'000) : std::nullopt);
            // Promotes the item just added, which is at the back. The lock returned by q.lock() is
            // a temporary that lasts to the end of the statement, so the write is made under it.
            if (it.jump) (*q.lock()).back().jump = true;
        }
        // Drops what the setup above may have sent, so that the count below covers the picks
        // alone.
        events->clear();
        std::vector<std::string> picks;
        // Ends when nothing can be picked, which need not mean an empty queue: in the schedule and
        // hours cases /a is still waiting when the loop stops.
        while (auto item = pop_pending(q, db, deps.app_mode, *clock)) {
            EXPECT_EQ(item->status, QueueStatus::Active) << c.name;
            // A pick uses up the promotion: /b was queued with jump set, yet comes back without
            // it.
            EXPECT_FALSE(item->jump) << c.name;
            picks.push_back(item->path);
        }
        EXPECT_EQ(picks, c.picks) << c.name;
        // One state event for each pick and none for the last call, which finds nothing. The
        // priority case makes four calls and sends three events.
        EXPECT_EQ(events->named("index-queue-state").size(), c.picks.size()) << c.name;
    }

    // The scheduled folder is picked once its time has come.
    IndexQueue q(events, clock);
    // The folder's row is still there from the last case, with no window of hours, so the schedule
    // alone holds it back.
    q.enqueue_at("/a", q.now_ms() + 60'000);
    EXPECT_FALSE(pop_pending(q, db, deps.app_mode, *clock));
    // Moves the clock to exactly the scheduled millisecond: 60 s is the 60'000 ms added above, so
    // a folder is due at its time and not just after it.
    clock->advance(60s);
    EXPECT_EQ(pop_pending(q, db, deps.app_mode, *clock)->path, "/a");
}

TEST_F(QueueWorkerTest, NothingIsPickedInPerformanceOrGamingMode) {
    folder("/a");
    queue.enqueue_at("/a", std::nullopt);
    for (AppMode mode : {AppMode::Performance, AppMode::Gaming}) {
        deps.app_mode.exchange(mode);
        events->clear();
        EXPECT_FALSE(pop_pending(queue, db, deps.app_mode, *system_clock()));
        // A refused pick leaves no trace: no event is sent and the item stays pending, ready for
        // when the mode allows it.
        EXPECT_TRUE(events->events().empty());
        EXPECT_EQ(status_of("/a"), "pending");
    }
}

// ---- Runs through the worker ----------------------------------------------------------------

TEST_F(QueueWorkerTest, RunsEveryFolderCompletesThemAndNotifiesAfterTheLastOne) {
    testing::LogCapture log;
    folder("/docs");
    // Priority 3 puts /pics ahead of /docs although it is queued second. The log lines below
    // depend on this order, counting 2 and then 1 folders still queued.
    folder("/pics", 3);
    folder("/unwatched");
    must(db.set_folder_watcher_enabled("/unwatched", false));
    // The notice names the search hot key the application has registered.
    deps.search_hotkey = [] { return std::optional<std::string>("Ctrl+Shift+K"); };
    for (const char* p : {"/docs", "/pics", "/unwatched"}) {
        // Sets the flag by hand beforehand, so that finding it false later proves that completion
        // cleared it.
        must(db.set_folder_indexing_in_progress(p, true));
        queue.enqueue_at(p, std::nullopt);
    }
    start();
    // Waits for the notice as well as the empty queue, since the two come about on another thread
    // and need not appear together.
    ASSERT_TRUE(eventually([&] { return queue.is_empty() && notifier->posted().size() == 1; }));
    // The queue can be empty before the follow-ups have run on their pool. One warm-up is expected
    // for each of the three folders.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return warmed.size() == 3;
    }));

    EXPECT_EQ(ran(), (std::vector<std::string>{"/pics", "/docs", "/unwatched"}));
    {
        std::lock_guard lock(mutex);
        // The summary flag was already up when each run began; the check after this block shows
        // that it is down again once the runs are over.
        for (const RunSeen& r : runs) EXPECT_TRUE(r.summary_active) << r.path;
    }
    EXPECT_FALSE(deps.summary_activity->load());
    EXPECT_FALSE(deps.activity->run_in_flight.load());
    for (const char* p : {"/docs", "/pics", "/unwatched"}) {
        EXPECT_FALSE(row(p).indexing_in_progress) << p;
        EXPECT_TRUE(row(p).fully_indexed_at.has_value()) << p;
    }
    {
        std::lock_guard lock(mutex);
        std::sort(watched.begin(), watched.end());  // the follow-ups run on a pool
        // /unwatched was indexed like the others but gets no watcher, because its own setting is
        // off.
        EXPECT_EQ(watched, (std::vector<std::string>{"/docs", "/pics"}));
    }
    EXPECT_EQ(notifier->posted()[0],
              std::make_pair(std::string("Vantorel is ready"),
                             std::string("Your files are ready to search. Press Ctrl+Shift+K "
                                         "anywhere.")));
    EXPECT_EQ(must(db.get_setting("first_index_notified")), "1");
    EXPECT_EQ(log.count("[first-index] /pics complete, 2 folder(s) still queued"), 1u);
    EXPECT_EQ(log.count("[first-index] /docs complete, 1 folder(s) still queued"), 1u);
    EXPECT_EQ(log.count("[first-index] first index complete (/unwatched); notification shown: "
                        "Your files are ready to search. Press Ctrl+Shift+K anywhere."),
              1u);
    // Finished items leave the queue and the change is announced, so the last state event carries
    // an empty list.
    EXPECT_EQ(dump_json(events->named("index-queue-state").back().payload), "[]");
    // The run's records went through the relay into the latest-progress slot.
    ASSERT_TRUE(deps.last_progress.get().has_value());
    EXPECT_EQ(deps.last_progress.get()->stage, ProgressStage::Complete);

    // Once stamped, later completions stay quiet.
    folder("/more");
    queue.enqueue_at("/more", std::nullopt);
    // Four runs in all, the first three and this one. The notice count must still be 1 although
    // this folder, too, was the last in the queue.
    ASSERT_TRUE(eventually([&] { return run_count() == 4 && queue.is_empty(); }));
    EXPECT_EQ(notifier->posted().size(), 1u);
}

TEST_F(QueueWorkerTest, AWatcherSettingOffAttachesNothing) {
    // The general setting is off while the folder keeps its default, under which /docs and /pics
    // get a watcher in the test above. The general setting alone therefore holds the watcher back.
    must(db.set_setting("watcher_enabled", "false"));
    folder("/a");
    queue.enqueue_at("/a", std::nullopt);
    start();
    // Waits for the warm-up because it shows that the follow-ups were reached; checked sooner, an
    // empty list would prove nothing.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return warmed.size() == 1;
    }));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(watched.empty());
}

TEST_F(QueueWorkerTest, TheFirstIndexNoticeIsShownOncePerInstallation) {
    struct Case {
        const char* name;
        // The value of first_index_notified before the call; unset means that the setting does not
        // exist.
        std::optional<const char*> stamp;
        std::optional<std::string> registered;  // the label of the search hot key in effect
        bool other_queued;
        std::optional<std::string> notifier_fails;
        std::optional<std::string> body;  // posted
        std::optional<std::string> stamp_after;
        // Text expected exactly once in the log, or null when no first-index line may appear at
        // all.
        const char* log_line;
    };
    const std::string alt_space = "Your files are ready to search. Press Alt+Space anywhere.";
    const std::string fallback = "Your files are ready to search. Press Ctrl+Alt+Space anywhere.";
    const std::string none =
        "Your files are ready to search. No search hot key could be registered: choose one in "
        "Settings › General › Search Hotkey.";
    // A stamp is recognised by being there, not by its value, so "yes" silences the notice as "1"
    // does. While others are queued no stamp is written, which leaves the notice to a later
    // completion. A failed notification is stamped all the same, so it is not tried again.
    const Case cases[] = {
        {"last folder", std::nullopt, "Alt+Space", false, std::nullopt, alt_space, "1",
         "notification shown: Your files are ready to search. Press Alt+Space anywhere."},
        // The stored setting still says Alt+Space (the desktop holds it): the notice names the
        // key that works.
        {"fallback in effect", std::nullopt, "Ctrl+Alt+Space", false, std::nullopt, fallback, "1",
         "notification shown: Your files are ready to search. Press Ctrl+Alt+Space anywhere."},
        {"no hot key registered", std::nullopt, std::nullopt, false, std::nullopt, none, "1",
         "notification shown: Your files are ready to search. No search hot key could be "
         "registered"},
        {"others still queued", std::nullopt, "Alt+Space", true, std::nullopt, std::nullopt,
         std::nullopt, "[first-index] /a complete, 1 folder(s) still queued"},
        {"already stamped", "1", "Alt+Space", false, std::nullopt, std::nullopt, "1", nullptr},
        {"already stamped, others queued", "yes", "Alt+Space", true, std::nullopt, std::nullopt,
         "yes", nullptr},
        {"no notification server", std::nullopt, "Alt+Space", false, "no server here", alt_space,
         "1", "[first-index] notification failed: no server here"},
    };
    for (const Case& c : cases) {
        testing::LogCapture log;
        must(db.delete_setting("first_index_notified"));
        // The stored setting is the same in each case, so the differing texts can come only from
        // the registered label passed to the call.
        must(db.set_setting("hotkey", "Alt+Space"));
        if (c.stamp) must(db.set_setting("first_index_notified", *c.stamp));
        IndexQueue q(events);
        q.enqueue_at("/a", std::nullopt);  // the folder itself does not count
        if (c.other_queued) q.enqueue_at("/b", std::nullopt);
        RecordingNotifier n;
        n.fail_with = c.notifier_fails;
        notify_first_index("/a", db, q, &n, c.registered);

        // The failing notifier is expected to have one post too, since it records the notice
        // before it returns its error.
        ASSERT_EQ(n.posted().size(), c.body ? 1u : 0u) << c.name;
        if (c.body) {
            EXPECT_EQ(n.posted()[0].first, "Vantorel is ready") << c.name;
            EXPECT_EQ(n.posted()[0].second, *c.body) << c.name;
        }
        EXPECT_EQ(must(db.get_setting("first_index_notified")), c.stamp_after) << c.name;
        if (c.log_line) {
            EXPECT_EQ(log.count(c.log_line), 1u) << c.name;
        }
        if (!c.log_line) {
            EXPECT_EQ(log.count("[first-index]"), 0u) << c.name;
        }
    }
}

TEST_F(QueueWorkerTest, InterruptedRunsGoBackToTheQueueOrLeaveIt) {
    struct Case {
        const char* name;
        // Runs inside the fake run, on the worker's side, and ends it by throwing or by setting
        // marks on the control. Unless it throws, the run returns success, so the marks alone must
        // keep it from counting as a completion.
        std::function<void(const std::string&, const IndexingControl&)> during_run;
        std::string status_after;  // "pending" or "gone"
        const char* log_line;
    };
    const Case cases[] = {
        {"left its active hours",
         [this](const std::string& path, const IndexingControl& control) {
             // Uses the system clock because this case's queue is made without a clock of its own.
             // The new window also keeps the returned folder from being picked again at the next
             // tick.
             auto [start, end] = window_excluding_now(*system_clock());
             must(db.update_folder_active_hours(path, start, end));
             control.ended_by_active_hours->store(1);
         },
         "pending",
         "/a is outside its active-hours window - returned to the queue so other folders can "
         "index"},
        {"stopped by a mode switch",
         [this](const std::string&, const IndexingControl& control) {
             // The mode stays at Performance after the run, so the returned folder waits instead
             // of starting over.
             deps.app_mode.exchange(AppMode::Performance);
             // This mark is the difference from the user's stop in the next case. Both set the
             // state to stopped, but only a stop by the mode sends the folder back to the queue.
             control.stopped_by_mode->store(1);
             control.state->store(kIndexingStopped);
         },
         "pending", nullptr},
        {"stopped by the user",
         [](const std::string&, const IndexingControl& control) {
             control.state->store(kIndexingStopped);
         },
         "gone", nullptr},
        {"failed",
         [](const std::string&, const IndexingControl&) { throw std::runtime_error("disk gone"); },
         "gone", "Indexing failed for queued folder /a: folder run threw: disk gone"},
    };
    for (const Case& c : cases) {
        testing::LogCapture log;
        // A runtime for each case lets shutdown end one worker before the next starts. Two workers
        // at once would share the same deps and its in-flight flag.
        TaskRuntime rt{TaskRuntime::Options{2, 1}};
        must(db.execute("DELETE FROM folders"));
        folder("/a");
        // Undoes the mode switch of the second case, without which the later cases would never be
        // picked.
        deps.app_mode.exchange(AppMode::Active);
        IndexQueue q(events);
        q.enqueue_at("/a", std::nullopt);
        std::atomic<int> calls{0};
        // Captures the loop's locals by reference, so the worker must have stopped before this
        // pass of the loop ends; the shutdown below sees to that.
        behaviour = [&](const std::string& path, const IndexingControl& control) {
            calls.fetch_add(1);
            c.during_run(path, control);
            return Status();
        };
        spawn_worker(rt, q, events, {}, deps);
        // Waits for three things: the run has begun, the in-flight flag is down, and the item has
        // reached its final place. The call count alone would be true while the run was still
        // going.
        ASSERT_TRUE(eventually([&] {
            return calls.load() == 1 && !deps.activity->run_in_flight.load() &&
                   (c.status_after == "gone" ? q.is_empty() : q.snapshot().at(0).is_pending());
        })) << c.name;
        std::this_thread::sleep_for(30ms);  // several ticks: nothing starts it again
        rt.shutdown();

        EXPECT_EQ(calls.load(), 1) << c.name;
        // The run raised this flag and nothing but a completion lowers it, so an interrupted
        // folder can still be recognised as unfinished, even when it has left the queue.
        EXPECT_TRUE(row("/a").indexing_in_progress) << c.name;
        EXPECT_FALSE(row("/a").fully_indexed_at.has_value()) << c.name;
        // Both marks must be back at 0, or the next run would be taken for one ended by the mode
        // or by its hours.
        EXPECT_EQ(deps.control.stopped_by_mode->load(), 0) << c.name;
        EXPECT_EQ(deps.control.ended_by_active_hours->load(), 0) << c.name;
        if (c.log_line) {
            EXPECT_EQ(log.count(c.log_line), 1u) << c.name;
        }
        EXPECT_FALSE(deps.activity->run_in_flight.load()) << c.name;
        EXPECT_FALSE(deps.summary_activity->load()) << c.name;
    }
}

TEST_F(QueueWorkerTest, ARunThatThrowsDoesNotRefuseTheNextOne) {
    folder("/a");
    folder("/b");
    behaviour = [](const std::string& path, const IndexingControl&) -> Status {
        // The exception must still release the in-flight flag. If it stayed up, /b would be
        // refused as a second run and the run count would stop at 1.
        if (path == "/a") throw std::logic_error("bad state");
        return Status();
    };
    queue.enqueue_at("/a", std::nullopt);
    queue.enqueue_at("/b", std::nullopt);
    start();
    ASSERT_TRUE(eventually([&] { return queue.is_empty() && run_count() == 2; }));
    EXPECT_TRUE(eventually([&] { return row("/b").fully_indexed_at.has_value(); }));
    EXPECT_FALSE(row("/a").fully_indexed_at.has_value());
    EXPECT_TRUE(row("/a").indexing_in_progress);
}

TEST_F(QueueWorkerTest, AFailedCompletionWriteLeavesTheFolderToResume) {
    testing::LogCapture log;
    folder("/a");
    // The trigger aborts updates that set fully_indexed_at and lets others through. The run itself
    // thus succeeds and only the recording of its completion fails.
    must(
        db.run("CREATE TRIGGER refuse_completion BEFORE UPDATE OF fully_indexed_at ON folders "
               "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
    // Calls the run directly instead of through the queue, so that the returned status can be
    // examined without waiting.
    QueueWorker w{queue, events, deps, &runtime};
    const Status st = run_index_directory("/a", w);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("recording /a as fully indexed"), std::string::npos);
    EXPECT_EQ(log.count("Could not record /a as fully indexed"), 1u);
    // Still in progress, so the next start resumes it; no notice and no watcher for it.
    EXPECT_TRUE(row("/a").indexing_in_progress);
    EXPECT_FALSE(row("/a").fully_indexed_at.has_value());
    EXPECT_TRUE(notifier->posted().empty());
    std::lock_guard lock(mutex);
    EXPECT_TRUE(watched.empty());
}

TEST_F(QueueWorkerTest, ASecondRunIsRefusedAndLeavesTheFlagAsItWas) {
    testing::LogCapture log;
    folder("/a");
    // Pretends that another run is under way.
    deps.activity->run_in_flight = true;
    QueueWorker w{queue, events, deps, &runtime};
    const Status refused = run_index_directory("/a", w);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "indexing already in progress");
    // The flag belongs to the other run, so the refused call must not lower it on its way out.
    EXPECT_TRUE(deps.activity->run_in_flight.load());
    EXPECT_EQ(run_count(), 0u);
    // The refusal comes before the row is touched; otherwise a folder that never ran would look
    // unfinished.
    EXPECT_FALSE(row("/a").indexing_in_progress);
    EXPECT_EQ(log.count("run_index_directory called while another run is active (path=/a) "
                        "\xE2\x80\x94 refusing; the single-worker invariant was violated"),
              1u);

    // Through the worker the refusal is a failed run: the item leaves the queue.
    queue.enqueue_at("/a", std::nullopt);
    // The in-flight flag is still up from above, so the worker's own call meets the same refusal.
    start();
    ASSERT_TRUE(eventually([&] { return queue.is_empty(); }));
    EXPECT_TRUE(eventually([&] {
        return log.count("Indexing failed for queued folder /a: indexing already in progress") == 1;
    }));
    EXPECT_EQ(run_count(), 0u);
}

// ---- Waiting for the mode and for the embedder ----------------------------------------------

TEST_F(QueueWorkerTest, AModeSwitchParksThePickedFolderOnceAndActiveResumesIt) {
    testing::LogCapture log;
    start_parked("/a");
    EXPECT_EQ(status_of("/a"), "active");  // the item stays active while it waits

    // What the mode cascade does when a folder is active.
    deps.app_mode.exchange(AppMode::Gaming);
    // Marks the stop as the mode's own, so that the waiting folder goes back to the queue instead
    // of being dropped as after a user's stop.
    deps.control.stopped_by_mode->store(1);
    deps.control.state->store(kIndexingStopped);
    // Wakes the worker so that it looks at the mode now instead of at a later tick.
    queue.signal();
    ASSERT_TRUE(eventually([&] { return status_of("/a") == "pending"; }));
    std::this_thread::sleep_for(40ms);  // ticks pass; the folder stays parked and unlogged
    // The 40 ms are about eight ticks, yet the line is there once: parking is logged when it
    // happens, not each time the worker finds the mode still blocked.
    EXPECT_EQ(log.count("Indexing paused (mode): /a (mode_blocked:gaming) \xE2\x80\x94 parking "
                        "until mode flips back to Active"),
              1u);
    EXPECT_EQ(status_of("/a"), "pending");
    EXPECT_EQ(run_count(), 0u);

    // The embedder arrives while the mode still blocks, so the mode is the last thing holding the
    // folder back when it changes.
    deps.model_slots.set_embedder(std::make_shared<testing::FakeTextEmbedder>());
    deps.app_mode.exchange(AppMode::Active);
    queue.signal();
    ASSERT_TRUE(eventually([&] { return queue.is_empty() && run_count() == 1; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(runs[0].state, kIndexingRunning);  // the mode's stop did not carry over
}

TEST_F(QueueWorkerTest, OnePausedRecordHoweverLongTheEmbedderTakes) {
    testing::LogCapture log;
    start_parked("/a");
    std::this_thread::sleep_for(60ms);  // dozens of polls
    EXPECT_EQ(paused_records(), 1u);
    EXPECT_EQ(run_count(), 0u);
    for (const auto& e : events->named("indexing-progress")) {
        // Compares the whole record, including the order of its keys. The reason stands in both
        // current_file and pause_reason, and the counters are zero because nothing has run.
        EXPECT_EQ(dump_json(e.payload),
                  R"({"stage":"paused","files_found":0,"files_processed":0,"files_total":0,)"
                  R"("chunks_created":0,"embeddings_created":0,)"
                  R"("current_file":"Waiting for the AI model to finish downloading",)"
                  R"("pause_reason":"Waiting for the AI model to finish downloading",)"
                  R"("error":null,"files_per_second":0.0,"estimated_remaining_secs":0,)"
                  R"("phase":"read","phase_done":0,"phase_total":0,"phase_eta_secs":0,)"
                  R"("searchable_files":0})");
    }
    EXPECT_EQ(log.count("Indexing parked: text embedder not loaded yet (/a)"), 1u);

    // Nothing signals the queue here, so it is the worker's own polling that must notice the
    // model.
    deps.model_slots.set_embedder(std::make_shared<testing::FakeTextEmbedder>());
    ASSERT_TRUE(eventually([&] { return queue.is_empty() && run_count() == 1; }));
    EXPECT_EQ(log.count("Embedder ready \xE2\x80\x94 resuming indexing of /a"), 1u);
}

TEST_F(QueueWorkerTest, AStopARemovalOrAPauseDuringTheEmbedderWaitIsHonoured) {
    struct Case {
        const char* name;
        std::function<void()> during_wait;
        bool runs;
        // The control state that the run should see when it starts; the 0 of the cases without a
        // run is not compared.
        uint8_t state_seen;
    };
    // A stop or a removed folder ends the wait without a run. A pause does not: the folder still
    // runs once the model is there, and it starts in the paused state, so the wait must not reset
    // the state to running.
    const Case cases[] = {
        {"stop", [this] { deps.control.state->store(kIndexingStopped); }, false, 0},
        {"folder removed", [this] { must(db.delete_folder("/a")); }, false, 0},
        {"pause", [this] { deps.control.state->store(kIndexingPaused); }, true, kIndexingPaused},
    };
    for (const Case& c : cases) {
        TaskRuntime rt{TaskRuntime::Options{2, 1}};
        must(db.execute("DELETE FROM folders"));
        folder("/a");
        deps.control.state->store(kIndexingStopped);  // left over from before: reset at the pick
        deps.model_slots.set_embedder(nullptr);
        events->clear();
        {
            // The earlier worker has been shut down, but the record list belongs to the fixture
            // and would carry its run into this case.
            std::lock_guard lock(mutex);
            runs.clear();
        }
        IndexQueue q(events);
        q.enqueue_at("/a", std::nullopt);
        spawn_worker(rt, q, events, {}, deps);
        // Acts only once the wait has begun. The pick resets the control state, so a stop or pause
        // set before it would be lost.
        ASSERT_TRUE(eventually([&] { return paused_records() == 1; })) << c.name;
        c.during_wait();
        // Only the pause needs the model. The other two cases must leave the wait while the slot
        // is still empty.
        if (c.runs) deps.model_slots.set_embedder(std::make_shared<testing::FakeTextEmbedder>());
        ASSERT_TRUE(eventually([&] { return q.is_empty(); })) << c.name;
        ASSERT_TRUE(eventually([&] { return !deps.activity->run_in_flight.load(); })) << c.name;
        rt.shutdown();
        std::lock_guard lock(mutex);
        ASSERT_EQ(runs.size(), c.runs ? 1u : 0u) << c.name;
        if (c.runs) {
            EXPECT_EQ(runs[0].state, c.state_seen) << c.name;
        }
    }
}

// ---- The bus ------------------------------------------------------------------------------

TEST_F(QueueWorkerTest, TheProgressListenerStampsForeignActivity) {
    std::this_thread::sleep_for(2ms);  // the activity's clock runs from its making: stamps > 0
    std::function<void(const Json&)> listener;
    spawn_worker(
        runtime, queue, events,
        [&](std::string event, std::function<void(const Json&)> fn) {
            EXPECT_EQ(event, "indexing-progress");
            listener = std::move(fn);
        },
        deps);
    // Checked without waiting, so the listener must be registered before spawn_worker returns.
    ASSERT_TRUE(listener);
    EXPECT_NE(deps.activity->progress_sink.get(), nullptr);
    // Starts from 0, the value that means no foreign activity, so that the stamp below can only
    // come from the listener.
    deps.activity->foreign_active_at_ms = 0;
    IndexingProgress p;
    // Sweeping is a stage of work in progress, so a record of it stamps the time of the activity.
    p.stage = indexer::ProgressStage::Sweeping;
    listener(p.to_json());
    const uint64_t stamped = deps.activity->foreign_active_at_ms.load();
    EXPECT_GT(stamped, 0u);
    // A payload that is no progress record is ignored: it neither throws nor changes the stamp.
    listener(Json("not a record"));
    EXPECT_EQ(deps.activity->foreign_active_at_ms.load(), stamped);
    // A finished stage clears the stamp at once instead of leaving it to grow old.
    p.stage = indexer::ProgressStage::Complete;
    listener(p.to_json());
    EXPECT_EQ(deps.activity->foreign_active_at_ms.load(), 0u);
}

}  // namespace
}  // namespace vantorel::indexer
