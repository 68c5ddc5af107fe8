/*
 * Drives a slot that holds at most one running task through acquire, progress, snapshot and
 * release, and reads the results back from the slot and a recording event sink. The fixture gives
 * each test its own fake clock, slot and sink, so whole JSON records can be compared as text.
 * Acquiring returns a lease that ties the slot to a scope: releasing the lease, or unwinding past
 * it, empties the slot unless another task has taken it since. Events pile up in the sink, so some
 * tests clear it before the step they check.
 */
#include "sched/task_slot.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vantorel {
namespace {

using namespace std::chrono;

// The uneven 123 ms shows that started_at_ms keeps milliseconds instead of whole seconds.
constexpr int64_t kTaskSlotStartMs = 1'700'000'000'123;

struct TaskSlotTest : ::testing::Test {
    std::shared_ptr<FakeClock> clock =
        std::make_shared<FakeClock>(TimePoint(milliseconds(kTaskSlotStartMs)));
    // Built from clock, so clock has to stay declared above it: members are initialised in
    // declaration order.
    tasks::TaskSlot slot = tasks::new_slot(clock);
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();

    tasks::TaskLease take(TaskKey key) {
        // EXPECT is used because ASSERT returns void and cannot appear in a function that returns
        // a lease. The streamed message is evaluated only on failure, so error() is not called on
        // a good result.
        auto lease = tasks::acquire(slot, events, key);
        EXPECT_TRUE(lease.ok()) << lease.error().message();
        return std::move(lease).value();
    }
    std::vector<std::string> dumps(const std::string& event) const {
        std::vector<std::string> out;
        for (const auto& e : events->named(event)) out.push_back(dump_json(e.payload));
        return out;
    }
};

TEST_F(TaskSlotTest, AcquireFillsTheSlotAndAnnouncesIt) {
    slot.task_cancel().store(
        true);  // raised while nothing ran: must not cancel the task that starts
    auto lease = take(TaskKey::ModelReload);
    EXPECT_FALSE(slot.task_cancel().load());
    const std::string record =
        R"({"key":"model_reload","done":0,"total":0,"current":null,"started_at_ms":1700000000123})";
    EXPECT_EQ(dumps("task-state"), std::vector<std::string>{record});
    EXPECT_FALSE(events->events().front().target.has_value());  // every window
    auto snap = tasks::snapshot(slot);
    ASSERT_TRUE(snap);
    EXPECT_EQ(dump_json(snap->to_json()), record);
}

TEST_F(TaskSlotTest, BusySlotRefusesNamingTheHolderAndChangesNothing) {
    auto lease = take(TaskKey::ModelReload);
    tasks::report_progress(slot, *events, TaskKey::ModelReload, 1, 3, "a.pdf");
    slot.task_cancel().store(true);  // the user asked the running task to stop
    // Drops the acquire and progress events, so the emptiness check below speaks for the refused
    // attempt alone.
    events->clear();

    auto refused = tasks::acquire(slot, events, TaskKey::FindDuplicates);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "task_already_running:model_reload");
    // A successful acquire lowers this flag; a refused one must not, or the running task would
    // lose its stop request.
    EXPECT_TRUE(slot.task_cancel().load());
    EXPECT_TRUE(events->events().empty());
    auto snap = tasks::snapshot(slot);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->key, TaskKey::ModelReload);
    EXPECT_EQ(snap->done, 1u);
    EXPECT_EQ(snap->current, "a.pdf");
}

TEST_F(TaskSlotTest, ProgressOnlyForTheRunningTask) {
    tasks::report_progress(slot, *events, TaskKey::FindDuplicates, 1, 2, "x");  // empty slot
    EXPECT_TRUE(events->events().empty());

    auto lease = take(TaskKey::FindDuplicates);
    // started_at_ms is fixed at acquire: the records below still say 1700000000123, not
    // 1700000005123.
    clock->advance(seconds(5));
    tasks::report_progress(slot, *events, TaskKey::BackfillCaptions, 9, 9, "other");
    EXPECT_TRUE(dumps("task-progress").empty());

    tasks::report_progress(slot, *events, TaskKey::FindDuplicates, 2, 10, "b/c.png");
    // A missing name replaces "b/c.png" with null; the last name is not carried over.
    tasks::report_progress(slot, *events, TaskKey::FindDuplicates, 3, 10, std::nullopt);
    EXPECT_EQ(
        dumps("task-progress"),
        (std::vector<std::string>{
            R"({"key":"find_duplicates","done":2,"total":10,"current":"b/c.png","started_at_ms":1700000000123})",
            R"({"key":"find_duplicates","done":3,"total":10,"current":null,"started_at_ms":1700000000123})",
        }));
    EXPECT_FALSE(tasks::snapshot(slot)->current.has_value());
}

TEST_F(TaskSlotTest, ReleaseEmptiesClearsTheCancelAndAnnouncesNull) {
    tasks::release(slot, *events);  // an empty slot is still announced
    EXPECT_EQ(dumps("task-state"), std::vector<std::string>{"null"});

    auto lease = take(TaskKey::ScrubBlipArtifacts);
    slot.task_cancel().store(true);
    events->clear();
    lease.release();
    EXPECT_FALSE(slot.task_cancel().load());
    EXPECT_FALSE(tasks::snapshot(slot).has_value());
    EXPECT_EQ(dumps("task-state"), std::vector<std::string>{"null"});
    lease.release();  // a second release of the same lease does nothing
    EXPECT_EQ(events->events().size(), 1u);
}

TEST_F(TaskSlotTest, ABodyThatThrowsStillFreesTheSlot) {
    // The lease is local to the lambda, so its destructor has run by the time the exception is
    // caught outside.
    auto body = [&] {
        auto lease = take(TaskKey::ReindexScannedPdfs);
        throw std::runtime_error("unreadable page");
    };
    EXPECT_THROW(body(), std::runtime_error);
    EXPECT_FALSE(tasks::snapshot(slot).has_value());
    EXPECT_EQ(dumps("task-state").back(), "null");
    EXPECT_TRUE(tasks::acquire(slot, events, TaskKey::BackfillCaptions).ok());
}

TEST_F(TaskSlotTest, AnOldLeaseNeverFreesTheNextTask) {
    std::optional<tasks::TaskLease> first = take(TaskKey::RegenerateSummaries);
    tasks::release(slot, *events);  // freed by hand, not through the lease
    auto second = take(TaskKey::BackfillCaptions);
    // The lease now in moved belongs to the RegenerateSummaries run, which the manual release
    // already ended. Releasing it must therefore leave BackfillCaptions in the slot.
    tasks::TaskLease moved = std::move(*first);
    first.reset();  // a moved-from lease holds nothing
    moved.release();
    ASSERT_TRUE(tasks::snapshot(slot).has_value());
    EXPECT_EQ(tasks::snapshot(slot)->key, TaskKey::BackfillCaptions);
}

TEST(TaskSlotClock, ATimeBeforeTheEpochStartsAtZero) {
    // Five seconds before the epoch is -5000 ms; the start time is held at 0 rather than wrapping
    // to a huge unsigned number.
    auto clock = std::make_shared<FakeClock>(TimePoint(seconds(-5)));
    auto slot = tasks::new_slot(clock);
    auto events = std::make_shared<NullEventSink>();
    auto lease = tasks::acquire(slot, events, TaskKey::ModelReload);
    ASSERT_TRUE(lease.ok());
    EXPECT_EQ(tasks::snapshot(slot)->started_at_ms, 0u);
}

TEST(TaskKeyNames, InOrder) {
    // The array index is the enum value, so adding or reordering keys means changing this list and
    // the bound of 6.
    const char* names[] = {"backfill_captions", "reindex_scanned_pdfs", "scrub_blip_artifacts",
                           "find_duplicates",   "model_reload",         "regenerate_summaries"};
    for (uint8_t i = 0; i < 6; ++i) EXPECT_EQ(task_key_name(static_cast<TaskKey>(i)), names[i]);
}

}  // namespace
}  // namespace vantorel
