// The index statistics, the indexing speed, the per-folder settings, the global active hours
// and schedule, and the pipeline-state commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <latch>
#include <thread>

#include "commands/command_harness.h"
#include "core/clock.h"
#include "fakes/fake_models.h"
#include "indexer/indexer_activity.h"
#include "sched/active_hours.h"
#include "sched/resource_governor.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::CommandHarness;
using ::testing::HasSubstr;

// The stop is requested before the wait, so the call returns at once instead of blocking, and its
// result says whether a wake-up was pending. Taking one also clears it: in the folder cases below,
// a row that wakes the queue is followed by one that expects no wake-up. Tests therefore call it
// once with the result discarded to start from a drained queue.
bool took_wake_up(const CommandHarness& h) {
    std::stop_source stopped;
    stopped.request_stop();
    return h.queue().wait(stopped.get_token());
}

// The error_code overload does not throw, and on failure it returns the largest uintmax_t value.
// Mapping an error to 0 lets a missing file add nothing to a sum.
uint64_t size_of(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// Computes the expected index size independently of the command, from the files on disk. Files
// that do not exist at that moment count as 0.
uint64_t index_files_size(const CommandHarness& h) {
    uint64_t total = 0;
    for (const char* f : {"vantorel.db", "vectors.bin", "vantorel.db-wal", "vantorel.db-shm"})
        total += size_of(h.data_dir() / f);
    return total;
}

// Inserts one file record and then its chunks, numbered from 0. A count of 0 gives a file without
// chunks, and passing nullopt for the time gives a row whose indexed_at is NULL.
int64_t indexing_settings_add_file(const CommandHarness& h, const std::string& path,
                                   std::optional<std::string> indexed_at, int chunks) {
    FileRecord f;
    f.path = path;
    f.filename = fs::path(path).filename();
    f.extension = "txt";
    f.indexed_at = indexed_at.value_or("");
    auto id = h.db().insert_file(f);
    EXPECT_TRUE(id.ok());
    // The record is inserted with a text value first, so the NULL has to be put in by a separate
    // UPDATE once the id is known.
    if (!indexed_at) (void)h.db().execute("UPDATE files SET indexed_at = NULL WHERE id = ?", {*id});
    for (int i = 0; i < chunks; ++i) {
        ChunkRecord c;
        c.file_id = *id;
        c.chunk_index = i;
        c.text = "chunk " + std::to_string(i);
        EXPECT_TRUE(h.db().insert_chunk(c).ok());
    }
    return *id;
}

TEST(IndexStatistics, CountsSizesAndTheLastIndexingTime) {
    CommandHarness h;
    auto empty = h.call("get_stats");
    ASSERT_TRUE(empty.ok());
    // The whole answer is compared as text, so an added, renamed or missing key fails too. The
    // files are measured after the call, which works as long as nothing changes their size in
    // between.
    EXPECT_EQ(dump_json(*empty),
              R"({"chunk_count":0,"file_count":0,"folder_count":0,"index_size_bytes":)" +
                  std::to_string(index_files_size(h)) +
                  R"(,"last_indexed":null,"vector_count":0})");
    EXPECT_GT((*empty)["index_size_bytes"].get<uint64_t>(), 0u);

    ASSERT_TRUE(h.db().insert_folder("/d"));
    // The newest time goes in first, then a NULL and then an older time. The expected last_indexed
    // is thus the maximum of the times, not the most recently inserted row, and the NULL does not
    // disturb it. The chunks add up to 2 + 1 + 0 = 3.
    indexing_settings_add_file(h, "/d/a.txt", "2025-03-01T10:00:00+00:00", 2);
    indexing_settings_add_file(h, "/d/b.txt", std::nullopt, 1);
    indexing_settings_add_file(h, "/d/c.txt", "2024-12-31T23:59:59+00:00", 0);
    auto stats = *h.call("get_stats");
    EXPECT_EQ(stats["file_count"], 3);
    EXPECT_EQ(stats["chunk_count"], 3);
    EXPECT_EQ(stats["folder_count"], 1);
    EXPECT_EQ(stats["last_indexed"], "2025-03-01T10:00:00+00:00");

    // vectors.bin counts while it is there.
    {
        // The guard lives in its own block so that the lock is released before the save and the
        // statistics calls that follow.
        auto store = h.state().vector_store->lock();
        store->dimension = 4;
        store->entries.push_back({1, 1, {1, 0, 0, 0}});
    }
    ASSERT_TRUE(h.state().vector_store->save(h.headless().key()));
    // The size must be taken before the file is removed. Nothing else changes between the two
    // calls, so the difference between their totals is exactly this number.
    const uint64_t vectors = size_of(h.data_dir() / "vectors.bin");
    ASSERT_GT(vectors, 0u);
    const uint64_t with = (*h.call("get_stats"))["index_size_bytes"];
    fs::remove(h.data_dir() / "vectors.bin");
    const uint64_t without = (*h.call("get_stats"))["index_size_bytes"];
    EXPECT_EQ(with - without, vectors);
}

// Holds the text store's lock on a thread of its own until released.
struct StoreHolder {
    // Returns only after the new thread has taken the lock, because it waits on the held latch
    // that the thread counts down. Without that wait a test could call the command before the
    // store was busy.
    explicit StoreHolder(const ml::SharedVectorStore& store) {
        thread = std::thread([this, store] {
            auto guard = store.lock();
            held.count_down();
            release.wait();
        });
        held.wait();
    }
    // The order matters: the release latch lets the thread leave its lambda and drop the guard,
    // and only then can join return. Joining first would wait forever. After the destructor the
    // store's lock is free again.
    ~StoreHolder() {
        release.count_down();
        thread.join();
    }
    std::latch held{1};
    std::latch release{1};
    std::thread thread;
};

// Follows the reported vector count through its three sources: the chunk count (3), a successful
// read by the command (5) and a save (4). The numbers differ so that each answer shows where it
// came from.
TEST(IndexStatistics, ABusyStoreReportsTheLastCountReadAndNeverWaits) {
    CommandHarness h;
    ASSERT_TRUE(h.db().insert_folder("/d"));
    indexing_settings_add_file(h, "/d/a.txt", "2025-03-01T10:00:00+00:00", 3);
    {
        // Before any count was read, the chunk count stands in.
        StoreHolder busy(*h.state().vector_store);
        EXPECT_EQ((*h.call("get_stats"))["vector_count"], 3);
    }
    {
        auto store = h.state().vector_store->lock();
        store->dimension = 4;
        // Five entries against three chunks, so a fallback to the chunk count cannot pass for a
        // real read.
        for (int64_t i = 0; i < 5; ++i) store->entries.push_back({i, 1, {1, 0, 0, 0}});
    }
    // The store is free here, so this call reads 5 and leaves it as the last known count for the
    // busy call below.
    EXPECT_EQ((*h.call("get_stats"))["vector_count"], 5);
    {
        StoreHolder busy(*h.state().vector_store);
        EXPECT_EQ((*h.call("get_stats"))["vector_count"], 5);
    }
    // A save reads the count too.
    h.state().vector_store->lock()->entries.pop_back();
    // No statistics call runs between removing the entry and making the store busy, so the 4
    // expected below can only come from this save.
    ASSERT_TRUE(h.state().vector_store->save(h.headless().key()));
    StoreHolder busy(*h.state().vector_store);
    EXPECT_EQ((*h.call("get_stats"))["vector_count"], 4);
    EXPECT_EQ((*h.call("get_stats"))["chunk_count"], 3);
}

TEST(IndexingSpeed, AcceptsTheFourLevelsTrimmedAndRefusesAnythingElseUnchanged) {
    CommandHarness h;
    EXPECT_EQ(h.text("get_indexing_speed"), "\"auto\"");
    // The surrounding spaces are dropped before the level is used: the event, the stored setting
    // and the getter must all show the bare word.
    EXPECT_EQ(h.text("set_indexing_speed", {{"speed", " fast "}}), "null");
    EXPECT_EQ(h.payloads("indexing-speed"), std::vector<Json>{"fast"});
    EXPECT_EQ(*h.db().get_setting("indexing_speed"), "fast");
    EXPECT_EQ(h.text("get_indexing_speed"), "\"fast\"");

    const std::string tail = " (expected auto | quiet | balanced | fast)";
    struct Case {
        std::string speed;
        std::string shown;
    };
    // Matching is case-sensitive, and the message quotes the text as it was given, with special
    // characters escaped and the trailing newline of the last case kept. The explicit length 9 is
    // needed because the string holds a NUL, at which a plain C string would end.
    for (const Case& c : {Case{"Fast", "\"Fast\""}, Case{"", "\"\""},
                          Case{std::string("a\"b\\c\td\0e", 9), R"("a\"b\\c\td\0e")"},
                          Case{"slow\n", R"("slow\n")"}}) {
        EXPECT_EQ(h.text("set_indexing_speed", {{"speed", c.speed}}),
                  "error: invalid indexing speed " + c.shown + tail);
    }
    // Still one event, the one from the accepted call: a refused level is neither announced nor
    // stored.
    EXPECT_EQ(h.payloads("indexing-speed").size(), 1u);
    EXPECT_EQ(*h.db().get_setting("indexing_speed"), "fast");
    EXPECT_EQ(h.text("get_indexing_speed"), "\"fast\"");

    // A failing write: the level is in force and announced all the same.
    h.fail_statements("no_setting", "INSERT", "settings");
    EXPECT_THAT(h.text("set_indexing_speed", {{"speed", "quiet"}}), HasSubstr("refused by test"));
    EXPECT_EQ(h.text("get_indexing_speed"), "\"quiet\"");
    EXPECT_EQ(h.payloads("indexing-speed").back(), "quiet");
    // The stored level stays at the old value while the level in force is already the new one, so
    // the two differ after a failed write.
    EXPECT_EQ(*h.db().get_setting("indexing_speed"), "fast");
}

// Reads the folder back through the list of all folders. A failed read is treated as an empty
// list, so it gives nullopt just like an unknown path.
std::optional<FolderRecord> indexing_settings_folder(const CommandHarness& h,
                                                     const std::string& path) {
    for (const FolderRecord& f : h.db().get_folders().value_or({}))
        if (f.path == path) return f;
    return std::nullopt;
}

TEST(FolderSettings, StoredAsGivenWithOnlyASuccessfulHoursWriteWakingTheQueue) {
    CommandHarness h;
    ASSERT_TRUE(h.db().insert_folder("/d"));
    (void)took_wake_up(h);
    // One row of the table: the command with its arguments, the exact text it answers, a check on
    // the folder "/d" afterwards, and whether the queue must have been woken.
    struct Case {
        const char* command;
        Json args;
        std::string result;
        std::function<void(const FolderRecord&)> check;
        bool wakes;
    };
    // The rows share one database and run in order, so a check may rely on what an earlier row
    // stored. The rows for "/none" show this: the command answers null, yet "/d" keeps priority -3
    // or start 5. An hours write that matches no folder still wakes the queue, as the statement
    // itself succeeded.
    const std::vector<Case> cases = {
        {"update_folder_priority",
         {{"path", "/d"}, {"priority", -3}},
         "null",
         [](const FolderRecord& f) { EXPECT_EQ(f.priority, -3); },
         false},
        {"update_folder_priority",
         {{"path", "/none"}, {"priority", 9}},
         "null",
         [](const FolderRecord& f) { EXPECT_EQ(f.priority, -3); },
         false},
        {"update_folder_ai_flags",
         {{"path", "/d"},
          {"transcribeAudio", true},
          {"analyzeVideo", false},
          {"maxMediaMinutes", 0}},
         "null",
         [](const FolderRecord& f) {
             EXPECT_TRUE(f.transcribe_audio);
             EXPECT_FALSE(f.analyze_video);
             // Zero is stored as a value of its own and is not turned into an absent limit.
             EXPECT_EQ(f.max_media_minutes, 0);
         },
         false},
        {"update_folder_active_hours",
         {{"path", "/d"}, {"startMin", 1320}, {"endMin", 360}},
         "null",
         [](const FolderRecord& f) {
             // 1320 is 22:00 and 360 is 06:00, a window that runs over midnight and is stored
             // without swapping its ends.
             EXPECT_EQ(f.active_hours_start, 1320);
             EXPECT_EQ(f.active_hours_end, 360);
         },
         true},
        {"update_folder_active_hours",
         {{"path", "/d"}, {"startMin", 600}, {"endMin", 600}},
         "null",
         [](const FolderRecord& f) { EXPECT_EQ(f.active_hours_end, 600); },
         true},
        {"update_folder_active_hours",
         {{"path", "/d"}, {"startMin", 1500}},
         "null",
         [](const FolderRecord& f) {
             // 1500 lies past 1439, the last minute of a day, and is kept as it is; the global
             // hours, in contrast, are clamped. Leaving out endMin stores no end, the same as
             // passing null.
             EXPECT_EQ(f.active_hours_start, 1500);
             EXPECT_EQ(f.active_hours_end, std::nullopt);
         },
         true},
        {"update_folder_active_hours",
         {{"path", "/d"}, {"startMin", 5}, {"endMin", nullptr}},
         "null",
         [](const FolderRecord& f) { EXPECT_EQ(f.active_hours_end, std::nullopt); },
         true},
        {"update_folder_active_hours",
         {{"path", "/none"}, {"startMin", 1}, {"endMin", 2}},
         "null",
         [](const FolderRecord& f) { EXPECT_EQ(f.active_hours_start, 5); },
         true},
        {"update_folder_priority",
         {{"path", "/d"}, {"priority", 2.5}},
         "error: invalid args `priority` for command `update_folder_priority`: invalid type: "
         "floating point `2.5`, expected i64",
         [](const FolderRecord& f) { EXPECT_EQ(f.priority, -3); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + dump_json(c.args));
        EXPECT_EQ(h.text(c.command, c.args), c.result);
        c.check(*indexing_settings_folder(h, "/d"));
        // This also consumes the wake-up, so the next row starts with none pending.
        EXPECT_EQ(took_wake_up(h), c.wakes);
    }
    // From here on updates of the folders table fail, which shows that the error reaches the
    // caller and that the wake-up depends on the write having succeeded.
    h.fail_statements("no_update", "UPDATE", "folders");
    EXPECT_THAT(
        h.text("update_folder_active_hours", {{"path", "/d"}, {"startMin", 1}, {"endMin", 2}}),
        HasSubstr("refused by test"));
    EXPECT_FALSE(took_wake_up(h));
    EXPECT_THAT(h.text("update_folder_priority", {{"path", "/d"}, {"priority", 1}}),
                HasSubstr("refused by test"));
}

TEST(FolderSettings, AFolderWindowFollowsTheLocalTimeZone) {
    const char* old = std::getenv("TZ");
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    // Afterwards the pointer serves only to tell whether the variable was set.
    const std::string saved = old ? old : "";
    setenv("TZ", "Asia/Tokyo", 1);  // UTC+9, no daylight saving
    ::tzset();
    CommandHarness h;
    ASSERT_TRUE(h.db().insert_folder("/d"));
    ASSERT_EQ(
        h.text("update_folder_active_hours", {{"path", "/d"}, {"startMin", 1320}, {"endMin", 360}}),
        "null");
    const settings::ActiveHours none;
    // Builds a clock fixed at the given UTC time on 1 March 2025, leaving the conversion to local
    // time to the code under test.
    const auto at_utc = [](int hour, int minute) {
        return FakeClock(TimePoint(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) +
                                   std::chrono::hours(hour) + std::chrono::minutes(minute)));
    };
    // 13:00 UTC is 22:00 in Tokyo, 21:00 UTC is 06:00 and 21:01 UTC is 06:01.
    EXPECT_TRUE(is_path_in_active_hours(h.db(), "/d", none, at_utc(13, 0)));
    // The end minute itself still belongs to the window. Read as UTC, both 13:00 and 21:00 would
    // fall outside 22:00 to 06:00, so these two expectations fail if the time zone is ignored.
    EXPECT_TRUE(is_path_in_active_hours(h.db(), "/d", none, at_utc(21, 0)));
    EXPECT_FALSE(is_path_in_active_hours(h.db(), "/d", none, at_utc(21, 1)));
    // 12:59 UTC is 21:59 in Tokyo, one minute before the window opens.
    EXPECT_FALSE(is_path_in_active_hours(h.db(), "/d", none, at_utc(12, 59)));
    // The environment is shared by the whole process, so later tests need the old zone back. A
    // variable that was unset is removed again rather than left with a value.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    ::tzset();
}

TEST(GlobalActiveHours, ClampedOnWriteAndReadLeniently) {
    CommandHarness h;
    EXPECT_EQ(h.text("get_global_active_hours"), R"({"enabled":false,"end_min":0,"start_min":0})");
    (void)took_wake_up(h);
    // -30 is raised to 0 and 2000 is lowered to 1439, so the stored minutes stay within one day.
    EXPECT_EQ(
        h.text("set_global_active_hours", {{"enabled", true}, {"startMin", -30}, {"endMin", 2000}}),
        "null");
    // The stored keys are "start" and "end", while the command answers with "start_min" and
    // "end_min".
    EXPECT_EQ(*h.db().get_setting("active_hours_global"),
              R"({"enabled":true,"end":1439,"start":0})");
    EXPECT_TRUE(took_wake_up(h));
    EXPECT_EQ(
        h.text("set_global_active_hours", {{"enabled", false}, {"startMin", 480}, {"endMin", 480}}),
        "null");
    EXPECT_EQ(h.text("get_global_active_hours"),
              R"({"enabled":false,"end_min":480,"start_min":480})");
    // Written past the command, so nothing is clamped. The string "true" is not a boolean and
    // reads as false, 540.5 is not an integer and reads as 0, but -5 is a valid integer and comes
    // back unchanged.
    ASSERT_TRUE(
        h.db().set_setting("active_hours_global", R"({"enabled":"true","start":540.5,"end":-5})"));
    EXPECT_EQ(h.text("get_global_active_hours"), R"({"enabled":false,"end_min":-5,"start_min":0})");
    (void)took_wake_up(h);
    h.fail_statements("no_setting", "INSERT", "settings");
    EXPECT_THAT(
        h.text("set_global_active_hours", {{"enabled", true}, {"startMin", 1}, {"endMin", 2}}),
        HasSubstr("refused by test"));
    EXPECT_FALSE(took_wake_up(h));
}

TEST(Schedule, DefaultsTheLenientIntervalAndWritesInOrder) {
    CommandHarness h;
    EXPECT_EQ(h.text("get_schedule"),
              R"({"enabled":false,"interval_hours":24,"last_run":null,"time":"02:00"})");
    struct Case {
        const char* stored;
        int64_t read;
    };
    // The whole text must be a signed 64-bit number with an optional sign. A leading space,
    // trailing letters or a value one past the maximum give the default 24, while both limits of
    // the type are read exactly.
    for (const Case& c :
         {Case{"+12", 12}, Case{"-6", -6}, Case{" 12", 24}, Case{"12a", 24},
          Case{"9223372036854775808", 24}, Case{"9223372036854775807", INT64_MAX},
          Case{"-9223372036854775808", INT64_MIN}, Case{"", 24}, Case{"+", 24}, Case{"--1", 24}}) {
        ASSERT_TRUE(h.db().set_setting("schedule_interval_hours", c.stored));
        EXPECT_EQ((*h.call("get_schedule"))["interval_hours"], c.read) << c.stored;
    }
    // Other capitals, a digit or a trailing space all read as off: the stored text is compared
    // exactly.
    for (const char* on : {"TRUE", "1", "true "}) {
        ASSERT_TRUE(h.db().set_setting("schedule_enabled", on));
        EXPECT_EQ((*h.call("get_schedule"))["enabled"], false) << on;
    }
    ASSERT_TRUE(h.db().set_setting("schedule_last_run", "yesterday"));
    // An interval of 0 and the time "25:99" are accepted and come back unchanged, so whoever uses
    // the schedule cannot assume a valid time of day.
    EXPECT_EQ(
        h.text("update_schedule", {{"enabled", true}, {"intervalHours", 0}, {"time", "25:99"}}),
        "null");
    EXPECT_EQ(h.text("get_schedule"),
              R"({"enabled":true,"interval_hours":0,"last_run":"yesterday","time":"25:99"})");

    // 65 characters is one over the limit. The length is checked before the first write, since
    // enabled stays true although this call asked for false.
    EXPECT_EQ(h.text("update_schedule",
                     {{"enabled", false}, {"intervalHours", 3}, {"time", std::string(65, '9')}}),
              "error: schedule time longer than 64 bytes");
    EXPECT_EQ((*h.call("get_schedule"))["enabled"], true);

    // The second write fails: the first stays, the third never happens.
    ASSERT_TRUE(
        h.db().execute("CREATE TRIGGER no_interval BEFORE INSERT ON settings WHEN "
                       "NEW.key = 'schedule_interval_hours' BEGIN SELECT "
                       "RAISE(ABORT, 'refused by test'); END"));
    EXPECT_THAT(
        h.text("update_schedule", {{"enabled", false}, {"intervalHours", 7}, {"time", "03:00"}}),
        HasSubstr("refused by test"));
    // Only enabled has changed. The interval is still 0 and the time still "25:99", so the three
    // writes are not undone together when one fails.
    EXPECT_EQ(h.text("get_schedule"),
              R"({"enabled":false,"interval_hours":0,"last_run":"yesterday","time":"25:99"})");
}

TEST(PipelineState, SwitchBackfillActivityReadinessAndPendingMigration) {
    CommandHarness h;
    EXPECT_EQ(h.text("get_semantic_indexing_enabled"), "true");
    // Of these texts only "0" and "false" switch indexing off; other spellings leave it on, unlike
    // schedule_enabled, where an unfamiliar text means off.
    for (const auto& [stored, read] : std::vector<std::pair<const char*, const char*>>{
             {"0", "false"}, {"false", "false"}, {"False", "true"}, {"", "true"}, {"no", "true"}}) {
        ASSERT_TRUE(h.db().set_setting("semantic_indexing_enabled", stored));
        EXPECT_EQ(h.text("get_semantic_indexing_enabled"), read) << stored;
    }
    EXPECT_EQ(h.text("set_semantic_indexing_enabled", {{"enabled", false}}), "null");
    EXPECT_EQ(*h.db().get_setting("semantic_indexing_enabled"), "false");

    // Back-fill activity, on a clock that moves only when told.
    auto clock = std::make_shared<FakeClock>(TimePoint{});
    auto activity = std::make_shared<indexer::IndexerActivity>(clock);
    h.state().indexer_activity = activity;
    clock->advance(std::chrono::milliseconds(5'000));
    // At 5,000 ms the heartbeat at 0 is still recent, so the answer is false because no work is
    // marked as in flight.
    EXPECT_EQ(h.text("get_semantic_backfill_active"), "false");
    activity->clip_heal_in_flight.store(true);
    clock->advance(std::chrono::milliseconds(114'999));  // 119,999 ms after a heartbeat at 0
    EXPECT_EQ(h.text("get_semantic_backfill_active"), "true");
    clock->advance(std::chrono::milliseconds(1));  // 120,000
    // The in-flight flag is still set, but a heartbeat 120,000 ms old is already too old: the
    // limit itself is excluded.
    EXPECT_EQ(h.text("get_semantic_backfill_active"), "false");
    // Now is 120,000, so the heartbeat's age is -80,000 ms. A negative age counts as recent and
    // must not wrap round to a huge unsigned number.
    activity->backfill_heartbeat_ms.store(200'000);  // ahead of now
    EXPECT_EQ(h.text("get_semantic_backfill_active"), "true");

    EXPECT_EQ(h.text("initialize_pipeline"), "error: model not loaded");
    EXPECT_EQ(h.text("is_pipeline_ready"), "false");
    // Filling the embedder slot is all that changes between the failing and the succeeding call,
    // so both commands depend on it.
    h.state().model_slots.set_embedder(std::make_shared<testing::FakeTextEmbedder>());
    EXPECT_EQ(h.text("initialize_pipeline"), "null");
    EXPECT_EQ(h.text("is_pipeline_ready"), "true");

    EXPECT_EQ(h.text("get_pending_migration"), "null");
    ASSERT_TRUE(h.db().set_setting("pending_migration",
                                   R"({"from":"lite","missing_captions":12,"to":"max"})"));
    EXPECT_EQ(h.text("get_pending_migration"),
              R"({"from":"lite","missing_captions":12,"to":"max"})");
    EXPECT_EQ(h.text("dismiss_pending_migration"), "null");
    EXPECT_EQ(*h.db().get_setting("pending_migration"), "");
    EXPECT_EQ(h.text("get_pending_migration"), "null");
    // Text that is not JSON is reported as an error rather than treated as no migration.
    ASSERT_TRUE(h.db().set_setting("pending_migration", "upgrade"));
    EXPECT_THAT(h.text("get_pending_migration"), HasSubstr("error: invalid pending migration: "));
}

}  // namespace
}  // namespace vantorel
