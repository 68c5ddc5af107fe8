/*
 * Checks the progress record that indexing publishes: how its phase fields are derived, how it is
 * written to and read from JSON, and when a record of the understand pass may go out. The activity
 * object holds the pass's counters and time stamps; a snapshot of the counters turns a plain
 * record into one with a phase, and emit_understand_progress sends such a record to the installed
 * sink. Tests that depend on the activity use a fake clock, so the throttle and quiet windows are
 * stepped to the millisecond without waiting.
 */
#include "indexer/indexing_progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "indexer/indexer_activity.h"

namespace vantorel::indexer {
namespace {

// A fresh activity whose boot_millis runs on a fake clock.
class UnderstandProgress : public ::testing::Test {
  protected:
    void advance_ms(int64_t ms) { clock_->advance(std::chrono::milliseconds(ms)); }

    // Declared before activity_, which is built from it; members are initialised in the order of
    // their declaration.
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(TimePoint{});
    IndexerActivity activity_{clock_};
};

// Leaves the phase fields, the pause reason, the error and embeddings_created at their defaults,
// which the expected text in SerialisesSixteenKeysInOrder relies on.
IndexingProgress sample() {
    IndexingProgress p;
    p.stage = indexer::ProgressStage::Extracting;
    p.files_found = 40;
    p.files_processed = 10;
    p.files_total = 40;
    p.chunks_created = 77;
    p.current_file = "notes.md";
    p.files_per_second = 2.5f;
    p.estimated_remaining_secs = 30;
    p.searchable_files = 512;
    return p;
}

// An active pass with done below total wins over every stage shown here and supplies all three
// numbers. Otherwise "discovering" gives "scan", with files_found as the done count and no total
// or ETA, and the other stages listed give "read" with the record's own file counts and remaining
// time.
TEST_F(UnderstandProgress, DerivedPhaseTable) {
    struct Case {
        const char* stage;
        bool understand_active;
        uint64_t done, total;
        const char* phase;
        uint64_t phase_done, phase_total, phase_eta;
    };
    // Records hold 120 found, 10 of 40 processed and 30 s left; the pass, when active, has an
    // ETA of 9 s.
    const Case cases[] = {
        {"discovering", false, 0, 0, "scan", 120, 0, 0},
        {"sweeping", false, 0, 0, "read", 10, 40, 30},
        {"complete", false, 0, 0, "read", 10, 40, 30},
        {"extracting", true, 3, 8, "understand", 3, 8, 9},
        {"discovering", true, 3, 8, "understand", 3, 8, 9},
        // The pass has no work left: the stage decides.
        {"discovering", true, 8, 8, "scan", 120, 0, 0},
        {"sweeping", true, 8, 8, "read", 10, 40, 30},
        // Done above total counts as no work left too.
        {"extracting", true, 9, 8, "read", 10, 40, 30},
        // Counters set while the pass is inactive are not read.
        {"extracting", false, 3, 8, "read", 10, 40, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + (c.understand_active ? " +understand" : ""));
        activity_.understand_active = c.understand_active;
        activity_.understand_done = c.done;
        activity_.understand_total = c.total;
        // Set for each row, also where the pass is inactive or finished, so an ETA of 9 leaking
        // into a "scan" or "read" row would show.
        activity_.understand_eta_secs = 9;
        IndexingProgress p;
        p.stage = progress_stage_from_name(c.stage).value();
        p.files_found = 120;
        p.files_processed = 10;
        p.files_total = 40;
        p.estimated_remaining_secs = 30;
        // Stale values in all four phase fields prove that each is overwritten, including those
        // that must become 0.
        p.phase = "stale";
        p.phase_done = p.phase_total = p.phase_eta_secs = 999;
        const IndexingProgress before = p;
        const IndexingProgress d = p.with_derived_phase(activity_.understand_counters());
        EXPECT_EQ(d.phase, c.phase);
        EXPECT_EQ(d.phase_done, c.phase_done);
        EXPECT_EQ(d.phase_total, c.phase_total);
        EXPECT_EQ(d.phase_eta_secs, c.phase_eta);
        // Nothing else changes, and the lvalue form leaves its source alone.
        EXPECT_EQ(p, before);
        // With the four phase fields put back to their stale values, one comparison covers all the
        // remaining fields.
        IndexingProgress rest = d;
        rest.phase = before.phase;
        rest.phase_done = rest.phase_total = rest.phase_eta_secs = 999;
        EXPECT_EQ(rest, before);
    }
}

TEST(IndexingProgress, SerialisesSixteenKeysInOrder) {
    IndexingProgress p = sample();
    // 0.1f is not exactly 0.1; the writer must give the short form "0.1" and not the digits of the
    // float widened to double.
    p.files_per_second = 0.1f;
    const std::string text = dump_json(p.to_json());
    // Compared as text because the order counts: the reader also takes an array, whose elements
    // follow this same key order.
    EXPECT_EQ(text,
              R"({"stage":"extracting","files_found":40,"files_processed":10,"files_total":40,)"
              R"("chunks_created":77,"embeddings_created":0,"current_file":"notes.md",)"
              R"("pause_reason":null,"error":null,"files_per_second":0.1,)"
              R"("estimated_remaining_secs":30,"phase":"read","phase_done":0,"phase_total":0,)"
              R"("phase_eta_secs":0,"searchable_files":512})");
}

TEST(IndexingProgress, RoundTrips) {
    IndexingProgress full = sample();
    full.pause_reason = "Outside active hours";
    full.error = "disk full";
    full.phase = "understand";
    full.phase_done = 3;
    full.phase_total = 8;
    full.phase_eta_secs = 9;
    // One third has no short decimal form, so this fails if too few digits are written to restore
    // the same float.
    full.files_per_second = 1.0f / 3.0f;
    // The largest 64-bit value fits neither a signed integer nor a double exactly, so a detour
    // through either would change it.
    full.files_found = std::numeric_limits<uint64_t>::max();
    // The default record covers the absent optional texts, the full one covers them set.
    for (const IndexingProgress& p : {IndexingProgress{}, full}) {
        auto back = parse_indexing_progress(dump_json(p.to_json()));
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(*back, p);
    }
    // A non-finite rate is written as null and reads back as not-a-number.
    for (float rate : {std::numeric_limits<float>::infinity(), std::nanf("")}) {
        // Kept apart from the equality check above because NaN never equals itself. Infinity is
        // not restored: it too comes back as NaN.
        IndexingProgress p = sample();
        p.files_per_second = rate;
        const Json j = p.to_json();
        EXPECT_TRUE(j["files_per_second"].is_null());
        auto back = parse_indexing_progress(dump_json(j));
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_TRUE(std::isnan(back->files_per_second));
    }
}

TEST(IndexingProgress, ReaderTable) {
    // The eight keys that the accepted objects share, without braces so that a row can append
    // more. The other keys may be absent and then take their defaults.
    const std::string required =
        R"("stage":"paused","files_found":1,"files_processed":2,"files_total":3,)"
        R"("chunks_created":4,"embeddings_created":5,"files_per_second":0.5,)"
        R"("estimated_remaining_secs":6)";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        // An empty part is found in any message, so the "malformed" row asks only for a refusal.
        const char* error_part;  // for refusals
    };
    // Duplicates are refused at the top level, even for unknown keys, but allowed inside a nested
    // value that is ignored. The array form needs at least the first eleven elements, up to the
    // remaining time, and at most sixteen: ten and seventeen are refused. "missing stage" is made
    // by cutting the required text after its first comma.
    const std::vector<Case> cases = {
        {"required keys only", "{" + required + "}", true, ""},
        {"unknown key ignored", "{" + required + R"(,"colour":"blue","nested":{"stage":1}})", true,
         ""},
        {"nested object may repeat keys", "{" + required + R"(,"x":{"a":1,"a":2}})", true, ""},
        {"null optional texts", "{" + required + R"(,"current_file":null,"error":null})", true, ""},
        {"duplicate key", "{" + required + R"(,"files_total":9})", false,
         "duplicate field `files_total`"},
        {"duplicate unknown key", "{" + required + R"(,"x":1,"x":2})", false,
         "duplicate field `x`"},
        {"missing rate",
         R"({"stage":"paused","files_found":1,"files_processed":2,"files_total":3,)"
         R"("chunks_created":4,"embeddings_created":5,"estimated_remaining_secs":6})",
         false, "files_per_second"},
        {"missing stage", "{" + required.substr(required.find(',') + 1) + "}", false, "stage"},
        {"negative counter", "{" + required + R"(,"phase_done":-1})", false, "phase_done"},
        {"text where a number goes", "{" + required + R"(,"searchable_files":"7"})", false,
         "searchable_files"},
        {"short array", R"(["paused",1,2,3,4,5,null,null,null,0.5])", false,
         "struct IndexingProgress with 16 elements"},
        {"array of eleven", R"(["paused",1,2,3,4,5,null,null,null,0.5,6])", true, ""},
        {"array of seventeen", R"(["paused",1,2,3,4,5,null,null,null,0.5,6,"read",0,0,0,0,1])",
         false, "16 elements"},
        {"not an object", "42", false, "IndexingProgress"},
        {"malformed", "{\"stage\":", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_indexing_progress(c.text);
        // Stops the test on a mismatch, because the lines below read either the error or the
        // value.
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
        if (!c.ok) {
            EXPECT_NE(r.error().message().find(c.error_part), std::string::npos)
                << r.error().message();
            continue;
        }
        // Every accepted form here carries the same required values and takes the defaults.
        EXPECT_EQ(r->stage, ProgressStage::Paused);
        // For the array row these checks also pin positions: index 3 is files_total, index 9 the
        // rate and index 10 the remaining time.
        EXPECT_EQ(r->files_total, 3u);
        EXPECT_EQ(r->estimated_remaining_secs, 6u);
        EXPECT_FLOAT_EQ(r->files_per_second, 0.5f);
        EXPECT_EQ(r->phase, default_phase());
        EXPECT_EQ(r->phase_done, 0u);
        EXPECT_EQ(r->searchable_files, 0u);
        EXPECT_FALSE(r->current_file.has_value());
    }
}

TEST(IndexingProgress, ForeignStampAndStageNames) {
    // Paused counts as active just like Sweeping, so both yield the time passed last, 9. Complete
    // and Idle yield 0, which clears the stamp; the 5 survives in none of the four.
    EXPECT_EQ(foreign_stamp_after(ProgressStage::Paused, 5, 9), 9u);
    EXPECT_EQ(foreign_stamp_after(ProgressStage::Sweeping, 5, 9), 9u);
    EXPECT_EQ(foreign_stamp_after(ProgressStage::Complete, 5, 9), 0u);
    EXPECT_EQ(foreign_stamp_after(ProgressStage::Idle, 5, 9), 0u);
    // Every stage's name reads back as that stage; other texts name none, so a record that
    // carries one is not read and stamps nothing.
    for (const char* name : {"idle", "discovering", "extracting", "embedding", "sweeping", "paused",
                             "stopping", "stopped", "complete", "error"})
        EXPECT_EQ(progress_stage_name(progress_stage_from_name(name).value()), name);
    for (const char* other : {"understand", "Paused", ""})
        EXPECT_FALSE(progress_stage_from_name(other).has_value()) << other;
    // "understand" is a phase and not a stage, so an otherwise valid record is refused for this
    // one value.
    Json record = IndexingProgress{}.to_json();
    record["stage"] = "understand";
    auto parsed = indexing_progress_from_json(record);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().message().find("unknown stage \"understand\""), std::string::npos);
}

// Walks one activity through its gates in turn: no sink, the throttle, a folder run, and the quiet
// time after a foreign record. The steps build on each other, since the clock, the stamps and the
// count of seen records carry over.
TEST_F(UnderstandProgress, ThrottleAndQuietWindows) {
    ProgressSinkSlot& sink = activity_.progress_sink;
    std::vector<IndexingProgress> seen;
    // Nothing is published before a sink is installed, and no stamp is taken.
    advance_ms(1000);
    activity_.emit_understand_progress(true);
    // The stamp staying at 0 matters: the first unforced record after the install is not held back
    // by the attempt that had no sink.
    EXPECT_EQ(activity_.understand_last_emit_ms.load(), 0u);
    ASSERT_TRUE(sink.install([&](IndexingProgress p) { seen.push_back(std::move(p)); }));
    // The slot takes one sink only. A second install returns false and the first sink stays, which
    // the FAIL in this one guards.
    EXPECT_FALSE(sink.install([](IndexingProgress) { FAIL() << "second sink used"; }));

    activity_.understand_active = true;
    activity_.understand_done = 2;
    activity_.understand_total = 5;
    activity_.understand_eta_secs = 40;
    activity_.emit_understand_progress(false);
    ASSERT_EQ(seen.size(), 1u);
    // The base record is idle, yet its phase is "understand", because the unfinished pass outranks
    // the stage.
    EXPECT_EQ(seen[0].stage, indexer::ProgressStage::Idle);
    EXPECT_EQ(seen[0].phase, "understand");
    EXPECT_EQ(seen[0].phase_done, 2u);
    EXPECT_EQ(seen[0].phase_total, 5u);
    EXPECT_EQ(seen[0].phase_eta_secs, 40u);

    // One millisecond short of the 500 ms step used below, so an unforced record is still held
    // while a forced one passes.
    advance_ms(499);
    activity_.emit_understand_progress(false);
    EXPECT_EQ(seen.size(), 1u);  // throttled
    activity_.emit_understand_progress(true);
    EXPECT_EQ(seen.size(), 2u);  // forced
    // Far enough from the forced record too, so this passes whether or not that one restarted the
    // window.
    advance_ms(500);
    activity_.emit_understand_progress(false);
    EXPECT_EQ(seen.size(), 3u);

    // A folder run silences even forced records and leaves the throttle stamp alone.
    const uint64_t stamp = activity_.understand_last_emit_ms.load();
    activity_.run_active = true;
    advance_ms(1000);
    activity_.emit_understand_progress(true);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(activity_.understand_last_emit_ms.load(), stamp);
    // Cleared so that the quiet window alone can hold back the records that follow.
    activity_.run_active = false;

    // 90 s of quiet after an active-stage record, forced or not.
    activity_.foreign_active_at_ms =
        foreign_stamp_after(ProgressStage::Extracting, 0, activity_.boot_millis());
    advance_ms(89'999);
    activity_.emit_understand_progress(true);
    EXPECT_EQ(seen.size(), 3u);
    // 89'999 + 1 makes exactly 90'000 ms, and at that point a record goes out again, so the window
    // excludes its end.
    advance_ms(1);
    activity_.emit_understand_progress(true);
    EXPECT_EQ(seen.size(), 4u);

    // With the pass finished the record says "read" with zero counters.
    activity_.understand_done = 5;
    advance_ms(500);
    activity_.emit_understand_progress(false);
    ASSERT_EQ(seen.size(), 5u);
    // understand_active is still true here. It is 5 done of 5 that ends the phase, and the zeros
    // are the base record's own file counts.
    EXPECT_EQ(seen[4].phase, "read");
    EXPECT_EQ(seen[4].phase_done, 0u);
    EXPECT_EQ(seen[4].phase_total, 0u);
}

}  // namespace
}  // namespace vantorel::indexer
