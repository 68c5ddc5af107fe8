/*
 * Exercises the index queue on its own and then through the poller that feeds it folders whose
 * scheduled start has come. Both fixtures inject a fake clock and a recording event sink, so
 * timestamps are exact and announcements can be counted. A change to the queue may have two
 * separate effects, an index-queue-state event and a stored wake-up permit, and the tests check
 * them apart. Reading the permit also takes it, so the order of those checks matters.
 */
#include "sched/index_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/db_test_support.h"
#include "sched/scheduled_start.h"

namespace vantorel {
namespace {

using namespace std::chrono;
using testing::must;

// Milliseconds since the epoch at which the fake clock starts. The JSON expected from the enqueue
// test spells the same number out, so both must change together.
constexpr int64_t kStartMs = 1'700'000'000'000;

// A stop token whose stop is already requested: `wait` then only takes a stored permit.
std::stop_token stopped() {
    std::stop_source source;
    source.request_stop();
    return source.get_token();
}

struct QueueTest : ::testing::Test {
    std::shared_ptr<FakeClock> clock =
        std::make_shared<FakeClock>(TimePoint(milliseconds(kStartMs)));
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    IndexQueue queue{events, clock};

    size_t emissions() const { return events->named("index-queue-state").size(); }
    std::string last_state() const {
        auto e = events->named("index-queue-state");
        return e.empty() ? "" : dump_json(e.back().payload);
    }
    // Taking the permit is a side effect: after one signal the first call returns true and the
    // next one false. A test that wants to see a later call's wake-up must drain the earlier one
    // first.
    bool woken() const { return queue.wait(stopped()); }
    // Edits the items in place, bypassing the queue's own operations, so it adds no event and no
    // permit to the counts that the tests check.
    void set_status(const std::string& path, QueueStatus status) {
        for (QueueItem& item : *queue.lock())
            if (item.path == path) item.status = status;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const QueueItem& item : queue.snapshot())
            out.push_back(item.path + ":" + std::string(queue_status_name(item.status)));
        return out;
    }
};

TEST_F(QueueTest, EnqueueAddsOnceUpdatesPendingSchedulesAndLeavesTheActiveItem) {
    struct Step {
        std::string path;
        std::optional<uint64_t> scheduled;
        uint64_t position;
        bool announced;  // one emission and one wake-up, or neither
    };
    const Step steps[] = {
        {"/home/u/Docs", std::nullopt, 1, true},   // new path
        {"/home/u/Docs", std::nullopt, 1, false},  // same schedule
        {"/home/u/Docs", 5000, 1, true},           // new schedule
        {"/home/u/Docs", 5000, 1, false},          // same again
        {"/home/u/Pics", std::nullopt, 2, true},   // second folder
        {"/home/u/Pics", 42, 2, false},            // active (set below): unchanged
        {"/home/u/Docs", std::nullopt, 1, true},   // schedule removed
    };
    for (const Step& s : steps) {
        // Only the sixth step names Pics with a schedule, so the item turns active just before the
        // enqueue that must leave it alone.
        if (s.path == "/home/u/Pics" && s.scheduled)
            set_status("/home/u/Pics", QueueStatus::Active);
        // Cleared for every step, so the emission count is that of one enqueue; woken() below
        // likewise uses up the step's permit before the next.
        events->clear();
        EXPECT_EQ(queue.enqueue_at(s.path, s.scheduled), s.position) << s.path;
        EXPECT_EQ(emissions(), s.announced ? 1u : 0u) << s.path;
        EXPECT_EQ(woken(), s.announced) << s.path;
    }
    auto items = queue.snapshot();
    ASSERT_EQ(items.size(), 2u);
    // Docs went from none to 5000 and back: enqueueing a pending path without a schedule erases
    // the stored one.
    EXPECT_EQ(items[0].scheduled_at_ms, std::nullopt);
    EXPECT_EQ(items[1].scheduled_at_ms, std::nullopt);  // the active item kept its own
    EXPECT_EQ(items[1].status, QueueStatus::Active);
    EXPECT_EQ(last_state(),
              R"([{"path":"/home/u/Docs","name":"Docs","status":"pending",)"
              R"("queued_at_ms":1700000000000,"scheduled_at_ms":null,"jump":false},)"
              R"({"path":"/home/u/Pics","name":"Pics","status":"active",)"
              R"("queued_at_ms":1700000000000,"scheduled_at_ms":null,"jump":false}])");
}

TEST_F(QueueTest, ItemNamesFallBackToTheWholePath) {
    // The name is the last path component when there is a usable one. The root and a path ending
    // in a slash have none, so they keep the whole path, as does a component that is not UTF-8.
    const std::pair<std::string, std::string> cases[] = {
        {"/data/Été", "Été"},
        {"/data/bad\xff\xfe", "/data/bad\xff\xfe"},  // last component not
                                                     // UTF-8
        {"/", "/"},
        {"/data/trailing/", "/data/trailing/"},
        {"relative", "relative"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(queue_item_name(path), name) << path;

    queue.enqueue_at("/data/bad\xff\xfe", 7);
    EXPECT_EQ(queue.snapshot().at(0).name, "/data/bad\xff\xfe");
    EXPECT_EQ(queue.snapshot().at(0).scheduled_at_ms, 7u);
}

TEST_F(QueueTest, ClearPendingKeepsOnlyTheActiveItem) {
    for (const char* p : {"/a", "/b", "/c", "/d"}) queue.enqueue_at(p, std::nullopt);
    set_status("/c", QueueStatus::Active);
    (void)woken();
    // The enqueues' permit was taken just above, so the final check can only see one stored by
    // clear_pending, and there must be none.
    events->clear();
    queue.clear_pending();
    EXPECT_EQ(emissions(), 1u);
    ASSERT_EQ(events->named("index-queue-state")[0].payload.size(), 1u);
    EXPECT_EQ(paths(), std::vector<std::string>{"/c:active"});
    EXPECT_FALSE(woken());
}

TEST_F(QueueTest, RemoveTakesOnlyPendingItems) {
    for (const char* p : {"/a", "/b", "/c"}) queue.enqueue_at(p, std::nullopt);
    set_status("/a", QueueStatus::Active);
    events->clear();
    EXPECT_FALSE(queue.remove("/a"));
    EXPECT_FALSE(queue.remove("/missing"));
    EXPECT_EQ(emissions(), 0u);
    EXPECT_TRUE(queue.remove("/b"));
    EXPECT_EQ(emissions(), 1u);
    EXPECT_EQ(paths(), (std::vector<std::string>{"/a:active", "/c:pending"}));
    EXPECT_TRUE(queue.contains("/a"));
    EXPECT_FALSE(queue.contains("/b"));
}

TEST_F(QueueTest, DemotionKeepsThePlaceRenewsTheTimeAndAlwaysAnnounces) {
    for (const char* p : {"/a", "/b", "/c"}) queue.enqueue_at(p, std::nullopt);
    set_status("/b", QueueStatus::Active);
    (void)woken();
    events->clear();

    queue.demote_active_to_pending("/a");  // pending, not active: unchanged, still announced
    EXPECT_EQ(emissions(), 1u);
    EXPECT_EQ(paths(), (std::vector<std::string>{"/a:pending", "/b:active", "/c:pending"}));

    // Three seconds separate the renewed queued time, kStartMs + 3000, from that of the items left
    // alone.
    clock->advance(seconds(3));
    queue.demote_active_to_pending("/b");
    EXPECT_EQ(emissions(), 2u);
    EXPECT_EQ(paths(), (std::vector<std::string>{"/a:pending", "/b:pending", "/c:pending"}));
    EXPECT_EQ(queue.snapshot()[1].queued_at_ms, static_cast<uint64_t>(kStartMs + 3000));
    EXPECT_EQ(queue.snapshot()[0].queued_at_ms, static_cast<uint64_t>(kStartMs));
    // The permit from the enqueues is gone, so this shows that demoting an item does not wake the
    // worker.
    EXPECT_FALSE(woken());

    set_status("/c", QueueStatus::Active);
    queue.drop_active("/c");
    EXPECT_EQ(paths(), (std::vector<std::string>{"/a:pending", "/b:pending"}));
    EXPECT_EQ(emissions(), 3u);
    EXPECT_FALSE(queue.is_empty());
}

TEST_F(QueueTest, WakeUpsGivenWhileBusyAreKeptAsOne) {
    queue.signal();
    queue.signal();
    EXPECT_TRUE(woken());
    EXPECT_FALSE(woken());

    // A waiting worker is woken, and a stop ends its wait without a permit.
    std::atomic<int> taken{0};
    std::jthread worker([&](std::stop_token stop) {
        while (queue.wait(stop)) taken.fetch_add(1);
    });
    queue.signal();
    // Waits for about one second at most (500 times 2 ms); the loop ends early once the worker has
    // taken the permit.
    for (int i = 0; i < 500 && taken.load() == 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(taken.load(), 1);
    worker.request_stop();
    worker.join();
    EXPECT_EQ(taken.load(), 1);
}

struct PollerTest : testing::DbFixture {
    const TimePoint start = must(parse_rfc3339("2026-03-01T10:00:00+00:00"));
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(start);
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    IndexQueue queue{events, clock};

    void folder(const std::string& path, std::optional<std::string> scheduled,
                bool scanned = false) {
        must(db.insert_folder(path));
        if (scheduled) must(db.set_folder_scheduled_at(path, scheduled));
        if (scanned) must(db.update_folder_stats(path, 3, "2026-02-01T00:00:00+00:00"));
    }
    // No value stands for a missing folder as well as for a cleared schedule, so ask only about
    // folders the test inserted.
    std::optional<std::string> scheduled_at(const std::string& path) {
        for (const FolderRecord& f : must(db.get_folders()))
            if (f.path == path) return f.scheduled_at;
        return std::nullopt;
    }
};

TEST_F(PollerTest, QueuesDueNeverScannedFoldersFromTheFirstMinuteOn) {
    folder("/due", "2026-03-01T10:00:30+00:00");
    folder("/due-offset", "2026-03-01T11:00:00+01:00");  // the same instant as 10:00
    folder("/later", "2026-03-01T10:01:30+00:00");
    folder("/scanned", "2026-03-01T09:00:00+00:00", true);
    folder("/garbled", "tomorrow");
    folder("/unscheduled", std::nullopt);

    std::vector<std::vector<std::string>> queued_before_sleep;
    std::vector<nanoseconds> sleeps;
    scheduled_start::Options o;
    o.clock = clock;
    // Stands in for the real sleep: notes what is queued, then moves the clock on by the requested
    // time. Returning false on the third call ends run. The passes therefore see 10:01, when
    // 10:00:30 is due, and 10:02, when 10:01:30 is.
    o.sleep = [&](std::stop_token, nanoseconds d) {
        std::vector<std::string> now;
        for (const QueueItem& item : queue.snapshot()) now.push_back(item.path);
        queued_before_sleep.push_back(now);
        sleeps.push_back(d);
        clock->advance(d);
        return sleeps.size() <= 2;
    };
    scheduled_start::run(std::stop_token(), queue, db, o);

    ASSERT_EQ(sleeps.size(), 3u);
    for (nanoseconds d : sleeps) EXPECT_EQ(d, seconds(60));
    EXPECT_TRUE(queued_before_sleep[0].empty());  // nothing before the first minute
    EXPECT_EQ(queued_before_sleep[1], (std::vector<std::string>{"/due", "/due-offset"}));
    EXPECT_EQ(queued_before_sleep[2], (std::vector<std::string>{"/due", "/due-offset", "/later"}));
    for (const QueueItem& item : queue.snapshot()) EXPECT_EQ(item.scheduled_at_ms, std::nullopt);

    // Queueing a folder erases its stored schedule; the scanned folder and the unreadable time are
    // passed over and keep theirs.
    EXPECT_EQ(scheduled_at("/due"), std::nullopt);
    EXPECT_EQ(scheduled_at("/later"), std::nullopt);
    EXPECT_EQ(scheduled_at("/scanned"), "2026-03-01T09:00:00+00:00");
    EXPECT_EQ(scheduled_at("/garbled"), "tomorrow");
}

}  // namespace
}  // namespace vantorel
