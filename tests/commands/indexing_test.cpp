// The index-queue commands and the indexing-control commands: the queue edits with their
// announcements and wake-ups, the stop and cancel requests with what they tidy, the synthetic
// progress records, and a stop that lands right after the worker's pick.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "commands/command_harness.h"
#include "fakes/fake_models.h"
#include "sched/app_mode.h"

namespace vantorel {
namespace {

using testing::CommandHarness;

// Joins the snapshot's paths with single spaces, adding "*" when the item is active and "^" when
// its jump flag is set, so a case can compare order, status and flag in one string such as "A* P2^
// P1". An empty queue gives "". make_queue reads the star back but would take "^" as part of a
// path.
std::string indexing_queue_text(const CommandHarness& h) {
    std::string out;
    for (const QueueItem& item : h.queue().snapshot()) {
        if (!out.empty()) out += " ";
        out += item.path;
        if (item.is_active()) out += "*";
        if (item.jump) out += "^";
    }
    return out;
}

// Builds a queue from "A* P1 P2": a star marks the active item.
void make_queue(const CommandHarness& h, const std::string& line) {
    std::vector<std::string> active;
    size_t at = 0;
    while (at < line.size()) {
        // Cuts at each single space. In "A* P1" the first find gives 2, so the path is "A*" and at
        // becomes 3; the second finds nothing, end becomes the length 5, the path is "P1" and at
        // becomes 6, which ends the loop.
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        std::string path = line.substr(at, end - at);
        at = end + 1;
        if (path.ends_with("*")) {
            path.pop_back();
            active.push_back(path);
        }
        // The folder row is made together with the queue entry, because later steps set
        // in-progress marks on these paths and index_directory looks for registered folders. A
        // failed ASSERT here leaves this helper alone; the calling test carries on.
        ASSERT_TRUE(h.db().insert_folder(path));
        h.queue().enqueue_at(path, std::nullopt);
    }
    // The active status is written straight into the locked items once everything is queued. No
    // worker runs in the tests that use this helper, so nothing else would turn an item active.
    IndexQueue::Items items = h.queue().lock();
    for (QueueItem& item : *items)
        if (std::find(active.begin(), active.end(), item.path) != active.end())
            item.status = QueueStatus::Active;
}

// Whether the worker's wake-up signal holds a permit (taking it).
bool indexing_took_wake_up(const CommandHarness& h) {
    // The token is stopped before the wait, so the call returns at once: true if a permit was
    // there, false if none was. Since a true answer uses the permit up, the tests call this once
    // to drain what make_queue left and again after the command to see whether that command
    // signalled.
    std::stop_source stopped;
    stopped.request_stop();
    return h.queue().wait(stopped.get_token());
}

// A promoted item goes in front of the first pending item, wherever the active one stands: "A* P1
// P2" gives "A* P2^ P1", while "P1 A* P2" gives "P2^ P1 A*". An active or unknown path answers
// false and must leave order, flag, wake-up signal and events untouched.
TEST(IndexQueueCommands, PromoteMovesBeforeThePendingItemsAndWakesTheWorker) {
    struct Case {
        const char* queue;
        const char* path;
        const char* result;
        const char* after;
    };
    for (const Case& c :
         {Case{"A* P1 P2", "P2", "true", "A* P2^ P1"}, Case{"P1 A* P2", "P2", "true", "P2^ P1 A*"},
          Case{"P1", "P1", "true", "P1^"}, Case{"A* P1", "A", "false", "A* P1"},
          Case{"A* P1", "nope", "false", "A* P1"}}) {
        SCOPED_TRACE(std::string(c.queue) + " promote " + c.path);
        // A harness for each case, so that permits, events and jump flags of one case can't reach
        // the next.
        CommandHarness h;
        make_queue(h, c.queue);
        (void)indexing_took_wake_up(h);
        // Counted after the queue is built, so the difference below holds just what the command
        // sent.
        const size_t events = h.events().size();
        EXPECT_EQ(h.text("promote_in_index_queue", {{"path", c.path}}), c.result);
        EXPECT_EQ(indexing_queue_text(h), c.after);
        const bool promoted = std::string(c.result) == "true";
        // The permits from make_queue were drained above, so a true answer here can come from the
        // promotion alone.
        EXPECT_EQ(indexing_took_wake_up(h), promoted);
        EXPECT_EQ(h.events().size() - events, promoted ? 1u : 0u);
    }
}

// The result is the active item, then the named pending items in the given order, then the unnamed
// ones in their old order. In the first case P3 and P1 are named, so P2 trails. The last case
// shows what is passed over: an unknown path, the second mention of P2, and the active A, which
// leads anyway.
TEST(IndexQueueCommands, ReorderPutsTheActiveFirstAndTheNamedPendingInOrderWithoutAWakeUp) {
    struct Case {
        const char* queue;
        // A braced list of plain strings such as {"P3", "P1"} becomes a JSON array here, not a key
        // with its value; an object needs a list of pairs, as in the arguments of the call below.
        Json order;
        const char* after;
    };
    for (const Case& c : {Case{"P1 A* P2 P3", {"P3", "P1"}, "A* P3 P1 P2"},
                          Case{"P1 A* P2", Json::array(), "A* P1 P2"},
                          Case{"P1 A* P2", {"/nope", "P2", "P2", "A", "P1"}, "A* P2 P1"}}) {
        SCOPED_TRACE(std::string(c.queue) + " " + dump_json(c.order));
        CommandHarness h;
        make_queue(h, c.queue);
        (void)indexing_took_wake_up(h);
        const size_t events = h.events().size();
        EXPECT_EQ(h.text("reorder_index_queue", {{"newOrder", c.order}}), "true");
        EXPECT_EQ(indexing_queue_text(h), c.after);
        EXPECT_FALSE(indexing_took_wake_up(h));
        ASSERT_EQ(h.events().size() - events, 1u);
        // The announcement carries the whole queue as it stands after the reorder, not the
        // requested order or a difference.
        EXPECT_EQ(h.events().recorded().events().back().payload, queue_json(h.queue().snapshot()));
    }
}

// The active item is refused and keeps its mark. A pending one goes once, and a second removal of
// the same path finds nothing and answers false.
TEST(IndexQueueCommands, RemoveTakesOnlyAPendingItemAndClearsItsMark) {
    CommandHarness h;
    make_queue(h, "A* P1");
    // Both marks are set by hand, so a cleared one below can be put down to the removal.
    for (const char* p : {"A", "P1"}) ASSERT_TRUE(h.db().set_folder_indexing_in_progress(p, true));
    EXPECT_EQ(h.text("remove_from_index_queue", {{"path", "A"}}), "false");
    EXPECT_EQ(h.text("remove_from_index_queue", {{"path", "P1"}}), "true");
    EXPECT_EQ(h.text("remove_from_index_queue", {{"path", "P1"}}), "false");
    EXPECT_EQ(indexing_queue_text(h), "A*");
    auto folders = *h.db().get_folders();
    EXPECT_TRUE(folders[0].indexing_in_progress);   // A
    EXPECT_FALSE(folders[1].indexing_in_progress);  // P1
    EXPECT_EQ(h.text("get_index_queue"), dump_json(queue_json(h.queue().snapshot())));
}

TEST(IndexQueueCommands, IndexDirectoryQueuesOnlyRegisteredFoldersAndOnlyInActiveMode) {
    CommandHarness h;
    make_queue(h, "/a /b* /c");
    ASSERT_TRUE(h.db().insert_folder("/d"));
    // Queuing "/a" again gives the existing entry a schedule instead of adding a second entry, as
    // the final queue text with a single "/a" shows.
    h.queue().enqueue_at("/a", 4102444800000ULL);
    const size_t events = h.events().size();
    // The answer is the folder's place in the queue, counted from 1, whether or not the call
    // changed anything.
    EXPECT_EQ(h.text("index_directory", {{"path", "/a"}}), "1");  // its schedule is cleared
    EXPECT_EQ(h.queue().snapshot()[0].scheduled_at_ms, std::nullopt);
    EXPECT_EQ(h.text("index_directory", {{"path", "/b"}}), "2");  // the active one
    EXPECT_EQ(h.text("index_directory", {{"path", "/c"}}), "3");  // pending, no schedule
    // Three calls but one event: clearing the schedule of "/a" was the one real change. The active
    // "/b" and the unscheduled "/c" were already as asked.
    EXPECT_EQ(h.events().size() - events, 1u);
    EXPECT_EQ(h.text("index_directory", {{"path", "/d"}}), "4");
    EXPECT_EQ(h.text("index_directory", {{"path", "/e"}}), "error: not a registered folder: /e");
    // The path is compared as text, so a trailing slash makes it another, unregistered folder.
    EXPECT_EQ(h.text("index_directory", {{"path", "/a/"}}), "error: not a registered folder: /a/");
    for (AppMode mode : {AppMode::Gaming, AppMode::Performance}) {
        h.state().app_mode.exchange(mode);
        // "/e" is not registered, yet the answer is the mode refusal: the mode is tested before
        // the folder is looked up.
        EXPECT_EQ(h.text("index_directory", {{"path", "/e"}}),
                  std::string("error: mode_blocked:") + std::string(app_mode_name(mode)));
    }
    EXPECT_EQ(indexing_queue_text(h), "/a /b* /c /d");
}

// Pause and stop build a progress record themselves, starting from the last one stored or from a
// default. The test follows one record through both, because the pause stores what it sends and
// the stop then starts from that.
TEST(IndexingControl, SyntheticRecordsCarryTheLastRecordOrTheDefault) {
    CommandHarness h;
    EXPECT_EQ(h.text("pause_indexing"), "null");
    auto paused = h.payloads("indexing-progress");
    ASSERT_EQ(paused.size(), 1u);
    indexer::IndexingProgress expected;
    expected.stage = indexer::ProgressStage::Paused;
    EXPECT_EQ(paused[0], expected.to_json());
    EXPECT_EQ(*h.state().indexing_control.state, kIndexingPaused);

    indexer::IndexingProgress last;
    last.stage = indexer::ProgressStage::Extracting;
    last.files_processed = 7;
    last.files_total = 9;
    last.phase = "chunk";
    last.current_file = "/d/a/notes.txt";
    // A reason left by an earlier automatic pause; the manual pause must not carry it on, which
    // the null below checks.
    last.pause_reason = "Outside active hours";
    h.state().last_progress.set(last);
    EXPECT_EQ(h.text("pause_indexing"), "null");
    auto from_last = h.payloads("indexing-progress").back();
    EXPECT_EQ(from_last["stage"], "paused");
    EXPECT_EQ(from_last["files_processed"], 7);
    EXPECT_EQ(from_last["phase"], "chunk");
    // A pause keeps the current file, unlike the stop further down, which drops it.
    EXPECT_EQ(from_last["current_file"], "/d/a/notes.txt");
    EXPECT_EQ(from_last["pause_reason"], nullptr);
    // The record just sent is also the stored one. That is why the later stop still shows 7 files
    // processed.
    EXPECT_EQ(h.state().last_progress.get()->to_json(), from_last);
    // Stopped while idle: no current file.
    EXPECT_EQ(h.text("stop_indexing"), "null");
    auto stopped = h.payloads("indexing-progress").back();
    EXPECT_EQ(stopped["stage"], "stopped");
    EXPECT_EQ(stopped["current_file"], nullptr);
    EXPECT_EQ(stopped["files_processed"], 7);
}

// A stop takes the pending items out but leaves the active one queued. The in-progress marks go
// for all three folders, A included.
TEST(IndexingControl, StopDropsThePendingItemsAndClearsEveryMark) {
    CommandHarness h;
    make_queue(h, "A* P1 P2");
    for (const char* p : {"A", "P1", "P2"})
        ASSERT_TRUE(h.db().set_folder_indexing_in_progress(p, true));
    int reset = 0;
    h.state().reset_summary_counts = [&reset](const AppHandle&) { ++reset; };
    // Set by hand, as no worker runs here. With it the stop reports "stopping"; the next test
    // leaves it alone, and its cancel reports "stopped".
    h.state().summary_activity->store(true);
    // Lowered first, so that finding it raised afterwards proves that the stop raised it.
    h.state().indexing_control.backfill_cancel->store(false);
    const size_t from = h.events().size();
    EXPECT_EQ(h.text("stop_indexing"), "null");
    EXPECT_EQ(indexing_queue_text(h), "A*");
    EXPECT_EQ(*h.state().indexing_control.state, kIndexingStopped);
    EXPECT_TRUE(h.state().indexing_control.backfill_cancel->load());
    const std::vector<FolderRecord> folders = *h.db().get_folders();
    for (const FolderRecord& f : folders) EXPECT_FALSE(f.indexing_in_progress) << f.path;
    EXPECT_EQ(reset, 1);
    // The search starts at the event count taken before the command, so the match belongs to this
    // stop. One item in the payload means the queue was announced after P1 and P2 were dropped.
    auto queue_event = h.wait_event("index-queue-state", from);
    ASSERT_TRUE(queue_event);
    EXPECT_EQ(queue_event->size(), 1u);
    EXPECT_EQ(h.payloads("indexing-progress").back()["stage"], "stopping");
    h.state().indexing_control.backfill_cancel->store(false);
}

// The cancel is narrower than the stop: P1 stays queued and marked, and the back-fill flag stays
// low. The stop later raises that flag so that the resume has something to clear.
TEST(IndexingControl, CancelStopsOnlyTheActiveRunAndResumeClearsTheBackfillCancel) {
    CommandHarness h;
    make_queue(h, "A* P1");
    for (const char* p : {"A", "P1"}) ASSERT_TRUE(h.db().set_folder_indexing_in_progress(p, true));
    h.state().indexing_control.backfill_cancel->store(false);
    EXPECT_EQ(h.text("cancel_active_indexing"), "null");
    EXPECT_EQ(indexing_queue_text(h), "A* P1");
    EXPECT_EQ(*h.state().indexing_control.state, kIndexingStopped);
    EXPECT_FALSE(h.state().indexing_control.backfill_cancel->load());
    auto folders = *h.db().get_folders();
    EXPECT_FALSE(folders[0].indexing_in_progress);
    EXPECT_TRUE(folders[1].indexing_in_progress);
    EXPECT_EQ(h.payloads("indexing-progress").back()["stage"], "stopped");

    // No run and no active item: nothing is written, "stopped" is reported.
    CommandHarness idle;
    ASSERT_TRUE(idle.db().insert_folder("/x"));
    // A mark with no active queue item behind it. It survives, which shows that the cancel picks
    // the mark to clear by the active item and doesn't sweep all folders.
    ASSERT_TRUE(idle.db().set_folder_indexing_in_progress("/x", true));
    EXPECT_EQ(idle.text("cancel_active_indexing"), "null");
    EXPECT_TRUE((*idle.db().get_folders())[0].indexing_in_progress);

    EXPECT_EQ(h.text("stop_indexing"), "null");
    ASSERT_TRUE(h.state().indexing_control.backfill_cancel->load());
    EXPECT_EQ(h.text("resume_indexing"), "null");
    EXPECT_FALSE(h.state().indexing_control.backfill_cancel->load());
    EXPECT_EQ(*h.state().indexing_control.state, kIndexingRunning);
    EXPECT_EQ(h.payloads("indexing-progress").back()["stage"], "extracting");
}

// A folder run that reports once and then holds until it is stopped or released.
struct HeldRun {
    // Counts the runs begun. Together with saw_stop_at_start it tells a run that began under a
    // stop from one that began normally. The fields are atomic because the test thread and the
    // worker thread share them.
    std::atomic<int> started{0};
    std::atomic<int> saw_stop_at_start{0};
    std::atomic<bool> release{false};
    // While false, the hold loop ignores the stopped state, which keeps the run in progress after
    // a stop command; a stop request on the token still ends it.
    std::atomic<bool> honour_stop{true};

    // The returned function keeps a pointer to this object, so the object has to outlive every run
    // made from it. The tests wait for the queue to empty before they end.
    indexer::FolderRun run() {
        return [this](const std::string&, const IndexingControl& control,
                      const indexer::ProgressCallback& progress, std::stop_token stop) -> Status {
            ++started;
            if (control.state->load() == kIndexingStopped) ++saw_stop_at_start;
            indexer::IndexingProgress p;
            p.stage = indexer::ProgressStage::Extracting;
            progress(p);
            while (!release && !stop.stop_requested() &&
                   !(honour_stop && control.state->load() == kIndexingStopped))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // The state is read again, whichever condition ended the loop, so a run let go by
            // release while the state is stopped reports Stopped too.
            if (control.state->load() == kIndexingStopped) {
                p.stage = indexer::ProgressStage::Stopped;
                progress(p);
            }
            // Success is returned even after a stop. A folder left without its fully-indexed time
            // is therefore the worker's reading of the stop, not a reaction to an error.
            return {};
        };
    }
};

void indexing_start_worker(CommandHarness& h, HeldRun& run) {
    // An embedder is in place before the worker starts, since the worker polls for one; the short
    // period set below keeps any such wait to a few milliseconds.
    h.state().model_slots.set_embedder(std::make_shared<testing::FakeTextEmbedder>());
    h.headless().start_queue_worker([&run](indexer::IndexQueueDeps& deps) {
        deps.run = run.run();
        deps.periods.embedder_poll = std::chrono::milliseconds(5);
        deps.diagnostics = [](std::string_view) {};
    });
}

TEST(IndexingControl, AStopDuringARunEndsItStoppedAndNotFullyIndexed) {
    CommandHarness h;
    HeldRun run;
    indexing_start_worker(h, run);
    ASSERT_EQ(h.text("add_folder", {{"path", "/d/a"}}), "1");
    // Without this wait the stop could land before the run begins, which is the case the next test
    // covers.
    ASSERT_TRUE(testing::eventually([&] { return run.started.load() == 1; }));
    // The run winds down only when let go: meanwhile the command reports "stopping".
    run.honour_stop = false;
    EXPECT_EQ(h.text("stop_indexing"), "null");
    EXPECT_EQ(h.payloads("indexing-progress").back()["stage"], "stopping");
    // The state is already stopped, so the loop ends at its next check, within about 2 ms.
    run.honour_stop = true;
    ASSERT_TRUE(testing::eventually([&] { return h.queue().is_empty(); }));
    EXPECT_EQ(h.state().last_progress.get()->stage, indexer::ProgressStage::Stopped);
    EXPECT_EQ((*h.db().get_folders())[0].fully_indexed_at, std::nullopt);
}

TEST(IndexingControl, AStopRightAfterThePickBelongsToThatRun) {
    CommandHarness h;
    HeldRun run;
    // The pick's announcement is the first moment the item is active: stop there, on the
    // worker's own thread, before it goes on to the run.
    std::atomic<bool> stopped{false};
    // Registered before the worker starts, so the first pick can't slip by unheard.
    h.headless().events()->listen("index-queue-state", [&](const Json& items) {
        if (stopped || items.empty() || items[0]["status"] != "active") return;
        // Set before the command runs, because a stop announces the queue as well and would
        // otherwise bring the listener back in to stop a second time.
        stopped = true;
        EXPECT_EQ(h.text("stop_indexing"), "null");
    });
    indexing_start_worker(h, run);
    ASSERT_EQ(h.text("add_folder", {{"path", "/d/a"}}), "1");
    // Both parts are needed: an empty queue alone doesn't show that the listener ever saw an
    // active item.
    ASSERT_TRUE(testing::eventually([&] { return stopped && h.queue().is_empty(); }));
    // The run never started, or started seeing the stop; it never ran to its end.
    EXPECT_EQ(run.started.load(), run.saw_stop_at_start.load());
    EXPECT_EQ((*h.db().get_folders())[0].fully_indexed_at, std::nullopt);
    // Opens the hold loop for good, so that no run can keep the worker waiting while the harness
    // is taken down.
    run.release = true;
}

}  // namespace
}  // namespace vantorel
