// The background summary loop driven pass by pass on the test thread, with a fake clock that
// the recorded sleeps move forward: its gates and their events, the order it picks folders and
// files in, what it does with a failing file, its pacing, and the state's mutators.
#include "chat/background_summary.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "chat_fixture.h"

namespace vantorel::chat {
namespace {

using testing::must;
using testing::ReplyKind;

// Local wall time today at hh:mm.
TimePoint local_time(int hour, int minute) {
    // The date is the real today, and only hour, minute and second are replaced, so the result
    // follows the machine's time zone. Tests compare wall-clock times such as 22:00 and don't
    // depend on which day it is.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    // A negative value makes mktime work out whether daylight saving applies at the new hour.
    // Keeping the flag of the current moment could shift the result by an hour on a changeover
    // day.
    tm.tm_isdst = -1;
    return TimePoint(std::chrono::seconds(std::mktime(&tm)));
}

// The defaults leave every gate open: enabled state, noon, a usable GPU, no startup hold and no
// activity stamp. A test closes just the gate it is about. `state` and `quiet` are handed over
// when make_deps runs, so replace them before building the loop; `gpu`, `hours` and `factor` are
// read through `this` and may change at any time afterwards.
struct SummaryLoopTest : testing::ChatFixture {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(local_time(12, 0));
    std::vector<int64_t> sleeps;  // milliseconds, in order
    SharedSummaryState state = new_state(true);
    tasks::TaskSlot slot = tasks::new_slot();
    AppModeState mode;
    SummaryActivity activity = new_activity();
    // The queue gets its own null sink, so enqueuing and removing folders adds nothing to
    // `events`, whose contents the tests count.
    IndexQueue queue{std::make_shared<NullEventSink>()};
    bool gpu = true;
    settings::ActiveHours hours;
    float factor = 1.0f;
    std::shared_ptr<StartupQuiet> quiet;

    SummaryLoopTest() { script->set_reply(ReplyKind::Summary, "A short summary."); }

    SummaryLoop make_loop() { return SummaryLoop(make_deps()); }

    SummaryLoopDeps make_deps() {
        return SummaryLoopDeps{
            .work = {db, ctx.summary_llm, runtime, [] { return PerformanceProfile::Balanced; }},
            .events = events,
            .state = state,
            .activity = activity,
            .background_task = slot,
            .mode = mode,
            .index_queue = queue,
            .quiet = quiet,
            .clock = clock,
            .sleep =
                [this](std::stop_token, std::chrono::milliseconds d) {
                    // Time passes here without real waiting: the wait is recorded and the fake
                    // clock moves by the same amount, so time-based gates see the sleep as having
                    // happened.
                    sleeps.push_back(d.count());
                    clock->advance(d);
                    return true;
                },
            .gpu_usable = [this] { return gpu; },
            .active_hours = [this] { return hours; },
            .pacing_factor = [this] { return factor; },
        };
    }

    // A fully indexed folder (indexed at `indexed_at`) with that priority.
    void folder(const std::string& path, int64_t priority, const std::string& indexed_at) {
        must(db.insert_folder(path));
        must(db.update_folder_priority(path, priority));
        // The timestamp is written directly with SQL so that a test can fix the age that breaks
        // ties between folders of equal priority.
        must(db.run("UPDATE folders SET fully_indexed_at = ? WHERE path = ?", {indexed_at, path}));
    }

    std::vector<Json> states() const {
        std::vector<Json> out;
        for (const auto& e : events->named("background-summary-state")) out.push_back(e.payload);
        return out;
    }
    std::optional<std::string> reason_of(const Json& s) const {
        return s["pause_reason"].is_null() ? std::nullopt
                                           : std::optional(s["pause_reason"].get<std::string>());
    }
    // The summarised files' first chunk texts, in the order the model saw them.
    std::vector<std::string> summarised_inputs() const {
        std::vector<std::string> out;
        for (const std::string& p : script->prompts_of(ReplyKind::Summary)) {
            // The input is the first line after the user marker: a prompt containing
            // "<|im_start|>user\nalpha\n" yields "alpha". Every summary prompt must contain that
            // marker, and test texts must stay on one line to come back whole.
            const std::string open = "<|im_start|>user\n";
            const size_t from = p.find(open) + open.size();
            out.push_back(p.substr(from, p.find('\n', from) - from));
        }
        return out;
    }
    void passes(SummaryLoop& loop, int n) {
        // A default stop_token has no stop state, so no stop is ever requested and each pass runs
        // its course.
        for (int i = 0; i < n; ++i) loop.pass(std::stop_token());
    }
};

TEST(SummaryState, KeysInOrderAndTheMutators) {
    auto events = std::make_shared<RecordingEventSink>();
    SharedSummaryState state = new_state(false);
    const Json first = snapshot(state).to_json();
    std::vector<std::string> names;
    for (const auto& [k, v] : first.items()) names.push_back(k);
    EXPECT_EQ(names,
              (std::vector<std::string>{"enabled", "paused_by_user", "stopped_by_user", "done",
                                        "total", "current_folder_path", "current_folder_done",
                                        "current_folder_total", "current", "pause_reason"}));
    EXPECT_EQ(first.dump(),
              R"({"enabled":false,"paused_by_user":false,"stopped_by_user":false,"done":0,)"
              R"("total":0,"current_folder_path":null,"current_folder_done":0,)"
              R"("current_folder_total":0,"current":null,"pause_reason":null})");

    {
        // The inner scope gives the mutex back before the mutators and snapshot below work on the
        // same state from this thread.
        std::lock_guard lock(state->mutex);
        BackgroundSummaryState& v = state->value;
        v.enabled = true;
        v.done = 3;
        v.total = 9;
        v.current_folder_path = "/d";
        v.current_folder_done = 1;
        v.current_folder_total = 2;
        v.current = "a.txt";
    }
    // Pausing takes no sink and so announces nothing. It clears what is being worked on, file and
    // folder path, but leaves the folder's counts as they were.
    set_paused(state, true);
    EXPECT_TRUE(events->events().empty());
    BackgroundSummaryState s = snapshot(state);
    EXPECT_TRUE(s.paused_by_user);
    EXPECT_EQ(s.pause_reason, "Paused by you");
    EXPECT_EQ(s.current, std::nullopt);
    EXPECT_EQ(s.current_folder_path, std::nullopt);
    EXPECT_EQ(s.current_folder_total, 2u);

    // Counts reset keeps the user's reason.
    reset_counts_with_emit(events, state);
    s = snapshot(state);
    EXPECT_EQ(s.total, 0u);
    EXPECT_EQ(s.pause_reason, "Paused by you");

    // Stopping replaces a pause: the paused flag falls and the reason changes with it, so the two
    // flags are not left set together.
    set_stopped_with_emit(events, state, true);
    s = snapshot(state);
    EXPECT_TRUE(s.stopped_by_user);
    EXPECT_FALSE(s.paused_by_user);
    EXPECT_EQ(s.pause_reason, "Stopped by you");

    set_enabled_with_emit(events, state, false);
    s = snapshot(state);
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.pause_reason, std::nullopt);
    const auto sent = events->named("background-summary-state");
    // One event each for the reset, the stop and the disabling; the earlier pause added none. The
    // last payload has to match the state as it stands afterwards.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].payload, s.to_json());
}

TEST(SummaryPacing, ClampedThenStretchedThenCapped) {
    // Elapsed time is first held between 500 and 3,000 ms, then multiplied, then capped at 30,000.
    // So 200 x4 gives 500 * 4 = 2,000 rather than 800, and 10,000 x20 gives 3,000 * 20 = 60,000,
    // cut to 30,000.
    struct Case {
        double elapsed;
        double factor;
        double expected;
    };
    for (const Case& c : std::vector<Case>{{200, 1, 500},
                                           {200, 4, 2000},
                                           {10'000, 1, 3000},
                                           {10'000, 4, 12'000},
                                           {1500, 1, 1500},
                                           {10'000, 20, 30'000}})
        EXPECT_DOUBLE_EQ(pacing_sleep_ms(c.elapsed, c.factor), c.expected)
            << c.elapsed << " x" << c.factor;
}

TEST(SummaryStartup, TheHoldLastsAndIsNeverShortened) {
    auto clock = std::make_shared<FakeClock>(TimePoint{});
    StartupQuiet quiet(clock);
    EXPECT_FALSE(quiet.holding());
    quiet.defer_startup(60);
    clock->advance(std::chrono::seconds(30));
    // At 30 s this asks for a hold until 40 s, which is earlier than the 60 s already set, so the
    // later end stays. The hold is still on at 59.999 s and gone at exactly 60 s.
    quiet.defer_startup(10);
    clock->advance(std::chrono::milliseconds(29'999));
    EXPECT_TRUE(quiet.holding());
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(quiet.holding());
}

TEST_F(SummaryLoopTest, StoppedAtStartIsPublishedOnce) {
    // The stop is read from the database by start(), so the setting has to be stored before that
    // call.
    must(db.set_setting("bg_summary_stopped", "true"));
    SummaryLoop loop = make_loop();
    loop.start();
    EXPECT_TRUE(snapshot(state).stopped_by_user);
    EXPECT_EQ(snapshot(state).pause_reason, "Stopped by you");
    ASSERT_EQ(states().size(), 1u);  // the first counts
    // Three passes under an unchanged reason add a single event to the one from start(), yet each
    // pass still sleeps 500 ms.
    passes(loop, 3);
    const auto sent = states();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(reason_of(sent[1]), "Stopped by you");
    EXPECT_EQ(sleeps, (std::vector<int64_t>{500, 500, 500}));
}

TEST_F(SummaryLoopTest, WaitsForEachReasonInTurn) {
    folder("/docs", 0, "2026-01-01T00:00:00+00:00");
    add("/docs/a.txt", {"alpha"});
    quiet = std::make_shared<StartupQuiet>(clock);
    quiet->defer_startup(60);
    SummaryLoop loop = make_loop();
    loop.start();

    // Each condition alone, in the table's order; the first of several wins.
    EXPECT_EQ(loop.pause_reason(), "Starting up");
    // Two reasons hold at once here, and the startup hold hides the mode until the clock has moved
    // the full 60 seconds.
    mode.exchange(AppMode::Performance);
    EXPECT_EQ(loop.pause_reason(), "Starting up");
    clock->advance(std::chrono::seconds(60));
    EXPECT_EQ(loop.pause_reason(), "Mode: Performance");
    mode.exchange(AppMode::Gaming);
    EXPECT_EQ(loop.pause_reason(), "Mode: Gaming");
    mode.exchange(AppMode::Active);
    must(db.set_setting("feature_summaries_enabled", "false"));
    EXPECT_EQ(loop.pause_reason(), "AI summaries off");
    must(db.delete_setting("feature_summaries_enabled"));
    gpu = false;
    EXPECT_EQ(loop.pause_reason(), "GPU unavailable");
    gpu = true;
    // The indexing flag and a queued folder are set together. The flag is reported first, and
    // clearing it uncovers the queue.
    activity.indexing_active->store(true);
    queue.enqueue_at("/other", std::nullopt);
    EXPECT_EQ(loop.pause_reason(), "Indexing");
    activity.indexing_active->store(false);
    EXPECT_EQ(loop.pause_reason(), "Indexing queue");
    queue.remove("/other");
    {
        // The lease occupies the shared task slot for the length of this block. Leaving the block
        // frees it, otherwise the check for no reason further down could not pass.
        auto lease =
            must(tasks::acquire(slot, std::make_shared<NullEventSink>(), TaskKey::FindDuplicates));
        EXPECT_EQ(loop.pause_reason(), "Find duplicates");
    }
    const uint64_t t = static_cast<uint64_t>(clock->unix_ms());
    activity.last_interactive_ms->store(t);
    EXPECT_EQ(loop.pause_reason(), "Recent activity");
    // Activity blocks for 5,000 ms after the stamp: at 4,999 ms the loop still waits, and one
    // millisecond later it may run.
    clock->advance(std::chrono::milliseconds(4999));
    EXPECT_EQ(loop.pause_reason(), "Recent activity");
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(loop.pause_reason(), std::nullopt);
    // A stamp in the future counts as just now.
    activity.last_interactive_ms->store(t + 60'000);
    // The clock stands at t + 5,000 and the stamp at t + 60,000, so the stamp is 55,000 ms ahead.
    // A plain unsigned subtraction would wrap to an enormous age and wrongly open the gate.
    EXPECT_EQ(loop.pause_reason(), "Recent activity");
    activity.last_interactive_ms->store(0);

    // A reason is published once, however many passes see it.
    gpu = false;
    // Drops the event from start(), so the count below covers just these three passes.
    events->clear();
    passes(loop, 3);
    ASSERT_EQ(states().size(), 1u);
    EXPECT_EQ(reason_of(states()[0]), "GPU unavailable");
    EXPECT_TRUE(script->prompts_of(ReplyKind::Summary).empty());
}

TEST_F(SummaryLoopTest, TheRealProbeFindsNoGpuOnThisBuild) {
    SummaryLoopDeps deps = make_deps();
    // With an empty function the loop falls back to its own GPU probe. The other gates are open in
    // the fixture, so the probe's answer is the reason reported.
    deps.gpu_usable = {};
    EXPECT_EQ(SummaryLoop(std::move(deps)).pause_reason(), "GPU unavailable");
}

TEST_F(SummaryLoopTest, ActiveHoursWindow) {
    SummaryLoop loop = make_loop();
    // Start and end are minutes after midnight: 1320 is 22:00 and 360 is 06:00, a window that runs
    // over midnight. The end minute still counts as inside, so 06:00 passes and 06:01 does not.
    // Equal start and end, as in 600 to 600, mean the whole day.
    struct Case {
        int64_t start, end;
        int hour, minute;
        bool outside;
    };
    const std::vector<Case> cases = {
        {1320, 360, 21, 59, true}, {1320, 360, 22, 0, false}, {1320, 360, 3, 0, false},
        {1320, 360, 6, 0, false},  {1320, 360, 6, 1, true},   {600, 600, 3, 0, false},
    };
    for (const Case& c : cases) {
        hours = {c.start, c.end, true};
        clock->set(local_time(c.hour, c.minute));
        EXPECT_EQ(loop.pause_reason(),
                  c.outside ? std::optional<std::string>("Outside active hours") : std::nullopt)
            << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
    }
    // Noon lies outside 22:00 to 06:00, so the absence of a reason shows that the third field
    // switches the window off.
    hours = {1320, 360, false};
    clock->set(local_time(12, 0));
    EXPECT_EQ(loop.pause_reason(), std::nullopt);
}

TEST_F(SummaryLoopTest, PicksByPriorityThenAgeAndOnlySummarisableFiles) {
    folder("/low", 1, "2026-01-01T00:00:00+00:00");
    folder("/high", 5, "2026-03-01T00:00:00+00:00");
    folder("/tie_late", 0, "2026-02-02T00:00:00+00:00");
    folder("/tie_early", 0, "2026-02-01T00:00:00+00:00");
    add("/low/l1.txt", {"l1"}, "2026-01-01T00:00:00+00:00");
    add("/high/h2.md", {"h2"}, "2026-01-02T00:00:00+00:00");
    // Added after h2 but dated a day earlier, so it must come first; insertion order doesn't
    // decide. The upper-case extension must still be recognised as summarisable.
    add("/high/h1.PDF", {"h1"}, "2026-01-01T00:00:00+00:00");
    add("/high/photo.jpg", {"photo"});
    add("/high/tool.exe", {"tool"});
    add("/high/empty.txt", {});
    add("/tie_late/t2.txt", {"t2"});
    add("/tie_early/t1.txt", {"t1"});
    SummaryLoop loop = make_loop();
    loop.start();
    // Eight files were added, but the image, the executable and the text file without chunks are
    // not counted. The rows must exist before start(), which takes this total.
    EXPECT_EQ(snapshot(state).total, 5u);
    // Five passes handle one file each, and the sixth finds nothing left.
    passes(loop, 6);
    EXPECT_EQ(summarised_inputs(), (std::vector<std::string>{"h1", "h2", "l1", "t1", "t2"}));
    EXPECT_EQ(loop.summarised(), 5u);
    BackgroundSummaryState s = snapshot(state);
    EXPECT_EQ(s.done, 5u);
    EXPECT_EQ(s.total, 5u);

    // While working, the file and folder are shown; after it, the folder's counts.
    const auto sent = states();
    // The first event holds the counts from start(), the second announces h1.PDF, and the third
    // reports it finished.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[1]["current"], "h1.PDF");
    EXPECT_EQ(sent[1]["current_folder_path"], "/high");
    EXPECT_EQ(sent[2]["current_folder_done"], 1);
    EXPECT_EQ(sent[2]["current_folder_total"], 2);
    EXPECT_EQ(sent[2]["done"], 1);

    // Caught up: one event with nothing current, then a minute's wait.
    EXPECT_EQ(sent.back()["current"], nullptr);
    EXPECT_EQ(sent.back()["current_folder_path"], nullptr);
    EXPECT_EQ(sent.back()["pause_reason"], nullptr);
    EXPECT_EQ(sleeps.back(), 60'000);
    const size_t before = sent.size();
    passes(loop, 1);
    EXPECT_EQ(states().size(), before + 1);  // one per look, a minute apart
}

TEST_F(SummaryLoopTest, AFailingFileIsMarkedAndTheNextTaken) {
    folder("/docs", 0, "2026-01-01T00:00:00+00:00");
    const int64_t bad = add("/docs/bad.txt", {"bad"}, "2026-01-01T00:00:00+00:00");
    const int64_t good = add("/docs/good.txt", {"good"}, "2026-01-02T00:00:00+00:00");
    // Multiplies the pacing pause: the 500 ms minimum becomes 2,000.
    factor = 4.0f;
    SummaryLoop loop = make_loop();
    loop.start();
    // The bad file is older and is picked first, so the simulated load failure hits it and not the
    // good one.
    script->fail_loads("model file missing");
    passes(loop, 1);
    EXPECT_EQ(summary_status(bad), "failed");
    EXPECT_EQ(loop.failed(), 1u);
    // The fake generation takes no time: the shortest pause, stretched by the factor.
    EXPECT_EQ(sleeps, (std::vector<int64_t>{500, 2000}));
    script->fail_loads(std::nullopt);
    // The failed file is not picked again even though it is older and loading works now. It also
    // drops out of the total, which leaves 1 of 1.
    passes(loop, 1);
    EXPECT_EQ(summary_status(good), "done");
    EXPECT_EQ(summary_status(bad), "failed");
    EXPECT_EQ(snapshot(state).done, 1u);
    EXPECT_EQ(snapshot(state).total, 1u);
}

TEST_F(SummaryLoopTest, DisabledEmitsNothingAfterTheCounts) {
    // Replaced before make_loop, because the loop keeps the state it was given at construction.
    state = new_state(false);
    folder("/docs", 0, "2026-01-01T00:00:00+00:00");
    add("/docs/a.txt", {"alpha"});
    // Stored to show that being disabled goes first: the passes don't publish even the stop
    // reason, which an enabled loop would announce.
    must(db.set_setting("bg_summary_stopped", "true"));
    SummaryLoop loop = make_loop();
    loop.start();
    ASSERT_EQ(states().size(), 1u);
    EXPECT_EQ(states()[0]["total"], 1);
    passes(loop, 4);
    EXPECT_EQ(states().size(), 1u);
    EXPECT_TRUE(script->prompts_of(ReplyKind::Summary).empty());
}

}  // namespace
}  // namespace vantorel::chat
