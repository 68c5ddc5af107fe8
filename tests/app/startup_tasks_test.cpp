// The one-shot tasks of a start, each on its own over a real database: what each writes,
// logs and announces, and what it leaves alone.
#include "app/startup_tasks.h"

#include <gtest/gtest.h>

#include "app/tray_controller.h"
#include "startup_fixture.h"
#include "support/log_capture.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using testing::add_folder;
using testing::LogCapture;
using testing::make_setting_unreadable;
using testing::ok_or_fail;
using testing::TempDir;

// Runs the start-up tasks one at a time against a real database in a temporary folder and checks
// the rows, settings, log lines and events that result. Where needed, a test first writes what an
// earlier run would have left, then calls the task, and often calls it again or damages a table to
// reach the silent and the failing paths. The fixture's dir comes before db, so the folder
// outlives the open database, and events comes before app, whose initialiser copies that pointer.
// Settings have to be written before make_setting_unreadable, since writes fail after it.
struct StartupTasksTest : ::testing::Test {
    TempDir dir;
    Database db = Database::open(dir / "vantorel.db", testing::startup_test_key()).value();
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    AppHandle app = [this] {
        AppHandle a;
        a.events = events;
        return a;
    }();

    std::optional<std::string> setting(const char* key) { return db.get_setting(key).value(); }
    int64_t count(const std::string& sql) { return db.query_int(sql).value(); }
};

TEST(FormatElapsedTest, OneDecimalInTheLargestUnitThatReachesOne) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    // The unit is chosen before rounding: 999'999ns is 999.999 microseconds, below one
    // millisecond, so it prints as 1000.0 microseconds and not as 1.0ms. Seconds are the largest
    // unit, so an hour stays 3600.0s, and zero, which reaches one in no unit, prints in
    // nanoseconds.
    const Case cases[] = {
        {1500ms, "1.5s"},
        {std::chrono::nanoseconds(820'400'000), "820.4ms"},
        {1s, "1.0s"},
        {999'999ns, "1000.0\u00b5s"},
        {12'000ns, "12.0\u00b5s"},
        {1us, "1.0\u00b5s"},
        {999ns, "999.0ns"},
        {0ns, "0.0ns"},
        {3600s, "3600.0s"},
    };
    for (const Case& c : cases) EXPECT_EQ(startup_tasks::format_elapsed(c.d), c.text);
}

TEST_F(StartupTasksTest, FolderIdBackfillLogsOnlyWhenItStampedRows) {
    LogCapture log;
    add_folder(db, "/home/u/Docs", false);
    ok_or_fail(db.run(
        "INSERT INTO files (path, filename, indexed_at) VALUES ('/home/u/Docs/a.txt', 'a.txt', "
        "'2026-01-01T00:00:00+00:00'), ('/home/u/Docs/b.txt', 'b.txt', "
        "'2026-01-01T00:00:00+00:00')"));
    // The two rows were inserted without a folder_id, and their paths lie under the folder added
    // above, which is how the task finds the owner to stamp.
    startup_tasks::backfill_folder_ids(db);
    auto lines = log.matching("[folder-id] stamped 2 file row(s) with their owning folder in ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("INFO"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE folder_id IS NULL"), 0);

    startup_tasks::backfill_folder_ids(db);  // nothing left to stamp: silent
    EXPECT_EQ(log.count("[folder-id]"), 1u);

    // Without the folders table the backfill cannot find owners. It has to log a warning and
    // return, so that a failure here does not stop the start.
    ok_or_fail(db.run("DROP TABLE folders"));
    startup_tasks::backfill_folder_ids(db);
    lines = log.matching("[folder-id] backfill failed: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN"), std::string::npos);
}

TEST_F(StartupTasksTest, FirstLaunchWritesTheMarkerTheProfileAndItsSource) {
    startup_tasks::mark_launched(db);
    // One call writes two settings, the profile and its source; "auto" marks the profile as not
    // chosen by the user.
    startup_tasks::store_first_profile(db, "lite");
    startup_tasks::record_data_dir(db, dir.path());
    EXPECT_EQ(setting("has_launched_before"), "1");
    EXPECT_EQ(setting("performance_profile"), "lite");
    EXPECT_EQ(setting("performance_profile_source"), "auto");
    EXPECT_EQ(setting("app_data_dir"), dir.path().string());
}

TEST_F(StartupTasksTest, ThemeFollowsOnlyTheExactWordsAndAMissingValueChangesNothing) {
    auto tray = std::make_shared<TrayController>([] { return TrayInputs{}; },
                                                 std::make_shared<NoWindowHost>(),
                                                 [](std::function<void()> f) { f(); });
    app.tray = tray;
    struct Case {
        std::optional<std::string> stored;
        uint8_t theme;
    };
    const Case cases[] = {{"dark", 2}, {"light", 1}, {"Dark", 0}, {"system", 0}, {"", 0}};
    for (const Case& c : cases) {
        // 7 is a value that none of the words gives, so it shows whether the task wrote at all. It
        // is set again for each case because "Dark", "system" and the empty text all give 0, and a
        // leftover 0 would hide a missing write.
        tray->set_theme(7);
        ok_or_fail(db.set_setting("theme", *c.stored));
        startup_tasks::apply_theme(db, app);
        EXPECT_EQ(tray->theme(), c.theme) << *c.stored;
    }
    ok_or_fail(db.delete_setting("theme"));
    tray->set_theme(7);
    startup_tasks::apply_theme(db, app);
    EXPECT_EQ(tray->theme(), 7);

    ok_or_fail(db.set_setting("theme", "dark"));
    // The stored word is "dark", so a read that went through would set 2. The 7 left from above
    // must survive, which shows that a failed read is treated like a missing value and not like an
    // unknown word.
    make_setting_unreadable(db, "theme");
    startup_tasks::apply_theme(db, app);
    EXPECT_EQ(tray->theme(), 7);
}

TEST_F(StartupTasksTest, BootNoticesAnnounceTheModeAndTheDueNotice) {
    AppModeState mode(AppMode::Gaming);
    // The default token can never be stopped and the wait is zero, so the call runs straight
    // through. The mode comes first, without a target window, and the set-up notice follows
    // because the flag is true.
    startup_tasks::boot_notices({}, app, mode, true, 0ns);
    auto seen = events->events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "app-mode");
    EXPECT_EQ(seen[0].payload, Json("gaming"));
    EXPECT_FALSE(seen[0].target.has_value());
    EXPECT_EQ(seen[1].name, "first-run-setup-incomplete");
    EXPECT_TRUE(seen[1].payload.is_null());

    // Switched after the start (the app started in gaming, then went active): the notice
    // says the mode it finds, not the boot mode the switch already replaced.
    events->clear();
    (void)mode.exchange(AppMode::Active);
    startup_tasks::boot_notices({}, app, mode, false, 0ns);
    seen = events->events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].payload, Json("active"));

    // Quitting during the wait ends the task without a word.
    events->clear();
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before the call, so the one-hour wait must end at once; a wait that
    // ignored the token would hang the test here. The due flag is true, yet neither event may be
    // sent.
    startup_tasks::boot_notices(stop.get_token(), app, mode, true, 1h);
    EXPECT_TRUE(events->events().empty());
}

TEST_F(StartupTasksTest, LaunchAtStartupIsOnOnlyForTrueAndAFailedReadChangesNothing) {
    struct Case {
        std::optional<std::string> stored;
        bool on;
    };
    const Case cases[] = {
        {"true", true}, {"1", false}, {"false", false}, {"TRUE", false}, {std::nullopt, false}};
    for (const Case& c : cases) {
        if (c.stored) {
            ok_or_fail(db.set_setting("launch_at_startup", *c.stored));
        } else {
            ok_or_fail(db.delete_setting("launch_at_startup"));
        }
        std::vector<bool> calls;
        // The callback stands for the system's own start-up entry. It is called exactly once per
        // case, also with false, so a missing or unknown value actively switches the entry off.
        startup_tasks::reconcile_launch_at_startup(db, [&](bool on) {
            calls.push_back(on);
            return Status();
        });
        EXPECT_EQ(calls, std::vector<bool>{c.on}) << c.stored.value_or("(missing)");
    }

    LogCapture log;
    startup_tasks::reconcile_launch_at_startup(db, [](bool) { return Status(Error("disk full")); });
    EXPECT_EQ(log.count("[Vantorel] launch_at_startup boot reconcile failed: disk full"), 1u);

    // The last case above deleted this setting, so the helper makes a row first; otherwise the
    // read would find nothing and succeed. A failed read must not be taken for "off", which would
    // remove an entry the user wanted.
    make_setting_unreadable(db, "launch_at_startup");
    bool called = false;
    startup_tasks::reconcile_launch_at_startup(db, [&](bool) {
        called = true;
        return Status();
    });
    EXPECT_FALSE(called);
}

TEST_F(StartupTasksTest, ChatJobsLeftRunningOrQueuedBecomeInterrupted) {
    const std::pair<const char*, const char*> jobs[] = {
        {"running", "interrupted"}, {"queued", "interrupted"},  {"done", "done"},
        {"empty", "empty"},         {"cancelled", "cancelled"}, {"error", "error"}};
    for (const auto& [status, _] : jobs) {
        ChatJobRecord job;
        // The status doubles as the job id, so each stored job can be matched to its expected
        // status afterwards, whatever order the rows come back in. The shared conversation id lets
        // one query fetch them all.
        job.job_id = status;
        job.conversation_id = "c";
        job.question = "q";
        job.status = status;
        job.created_at = "2026-01-01T00:00:00+00:00";
        ok_or_fail(db.upsert_chat_job(job));
    }
    startup_tasks::mark_interrupted_chat_jobs(db);
    const auto stored = db.get_chat_conversation("c").value();
    ASSERT_EQ(stored.size(), std::size(jobs));
    for (const auto& job : stored) {
        auto it = std::find_if(std::begin(jobs), std::end(jobs),
                               [&](const auto& j) { return job.job_id == j.first; });
        ASSERT_NE(it, std::end(jobs));
        EXPECT_EQ(job.status, it->second) << job.job_id;
    }

    LogCapture log;
    ok_or_fail(db.run("DROP TABLE chat_jobs"));
    startup_tasks::mark_interrupted_chat_jobs(db);
    EXPECT_EQ(log.count("chat_jobs: interrupt-recovery failed: "), 1u);
}

TEST_F(StartupTasksTest, HalfIndexedFoldersAreQueuedDisabledOnesToo) {
    LogCapture log;
    // The rows go in as c, a, b and are expected in the queue as a, b, c, so the order comes from
    // the path and not from insertion. /data/done is not in progress and stays out, which leaves
    // the count at 3.
    add_folder(db, "/data/c", true);
    add_folder(db, "/data/a", true, /*enabled=*/false);
    add_folder(db, "/data/b", true);
    add_folder(db, "/data/done", false);
    IndexQueue queue(events);
    startup_tasks::resume_half_indexed(db, queue, app);

    std::vector<std::string> queued;
    for (const QueueItem& item : queue.snapshot()) {
        queued.push_back(item.path);
        EXPECT_FALSE(item.scheduled_at_ms.has_value());
    }
    EXPECT_EQ(queued, (std::vector<std::string>{"/data/a", "/data/b", "/data/c"}));
    EXPECT_EQ(log.count("[Vantorel] Resumed 3 mid-indexed folder(s) from prior session"), 1u);
    auto resumed = events->named("indexing-resumed-on-launch");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].payload, Json(3));
    // No folder was ever fully indexed: nothing to disarm.
    EXPECT_EQ(setting("first_index_notified"), std::nullopt);
    EXPECT_EQ(log.count("[first-index]"), 0u);
}

TEST_F(StartupTasksTest, AnExistingIndexDisarmsTheFirstIndexNoticeUnlessAValueIsThere) {
    // Fully indexed and not in progress: there is nothing to queue, but the folder proves that an
    // index was completed before, so the first-completion notice must not appear later.
    add_folder(db, "/data/a", false, true, /*fully_indexed=*/true);
    IndexQueue queue(events);
    {
        LogCapture log;
        startup_tasks::resume_half_indexed(db, queue, app);
        EXPECT_EQ(setting("first_index_notified"), "preexisting");
        EXPECT_EQ(log.count("[first-index] existing index found at boot; first-completion "
                            "notification disarmed"),
                  1u);
        EXPECT_TRUE(queue.is_empty());
        EXPECT_TRUE(events->named("indexing-resumed-on-launch").empty());
    }
    {
        LogCapture log;
        // Replaces the "preexisting" written by the first call with a value of another form. The
        // task may fill in a missing value but must not overwrite one, and it logs nothing when it
        // leaves it alone.
        ok_or_fail(db.set_setting("first_index_notified", "2026-02-02T00:00:00+00:00"));
        startup_tasks::resume_half_indexed(db, queue, app);
        EXPECT_EQ(setting("first_index_notified"), "2026-02-02T00:00:00+00:00");
        EXPECT_EQ(log.count("[first-index]"), 0u);
    }
}

TEST_F(StartupTasksTest, AFailedFolderReadQueuesNothing) {
    LogCapture log;
    add_folder(db, "/data/a", true);
    // Dropping a column that reading the folders needs makes get_folders fail while the table and
    // its row remain. It has to come after add_folder, which writes that column.
    ok_or_fail(db.run("ALTER TABLE folders DROP COLUMN scope"));
    IndexQueue queue(events);
    startup_tasks::resume_half_indexed(db, queue, app);
    EXPECT_TRUE(queue.is_empty());
    EXPECT_EQ(log.count("Resume scan: get_folders failed: "), 1u);
}

TEST_F(StartupTasksTest, InterruptedAndFailedSummariesBecomeAvailable) {
    const char* statuses[] = {"in_progress", "failed", "none", "available", "in_progress"};
    int n = 0;
    for (const char* s : statuses) {
        ok_or_fail(
            db.run("INSERT INTO files (path, filename, indexed_at, summary_status) VALUES "
                   "(?, 'f', '2026-01-01T00:00:00+00:00', ?)",
                   {"/f" + std::to_string(n++), std::string(s)}));
    }
    {
        LogCapture log;
        startup_tasks::reset_interrupted_summaries(db, app);
        // Four rows end as available: two in_progress, one failed and the one that was so already.
        // The log and the event count the three that changed, and "none" is left alone because no
        // summary was ever begun for it.
        EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE summary_status = 'available'"), 4);
        EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE summary_status = 'none'"), 1);
        EXPECT_EQ(log.count("[Vantorel] Resumed 3 interrupted AI summary task(s) from prior "
                            "session"),
                  1u);
        auto resumed = events->named("ai-summary-resumed-on-launch");
        ASSERT_EQ(resumed.size(), 1u);
        EXPECT_EQ(resumed[0].payload, Json(3));
    }
    {
        LogCapture log;
        events->clear();
        // The first call left nothing in progress or failed, so a second one changes no row and
        // must send no event with a count of zero.
        startup_tasks::reset_interrupted_summaries(db, app);
        EXPECT_TRUE(events->events().empty());
        EXPECT_EQ(log.count("Resumed"), 0u);
    }
}

}  // namespace
}  // namespace vantorel
