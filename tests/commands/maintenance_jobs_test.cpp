// The background-task slot commands and the maintenance jobs: the slot's refusals and
// cancels, the mode gate, the caption back-fill over awkward metadata, the scanned-PDF
// candidates and a cancel part-way, the caption clean-up, and the single-flight image repair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "commands/command_harness.h"
#include "fakes/fake_models.h"
#include "support/dev_tool.h"
#include "sched/app_mode.h"

namespace vantorel {
namespace {

using testing::CommandHarness;

// Stores a file row with one chunk and returns its id. Name and extension are cut from the path
// with their case kept, so "/p/b.PNG" gives "b.PNG" and "PNG"; the tests use that to check
// matching in any case. A null metadata pointer leaves the field absent, which differs from
// storing an empty or broken text.
int64_t add_row(const CommandHarness& h, const std::string& path, const char* metadata,
                const std::string& text = "plain words") {
    FileRecord f;
    f.path = path;
    f.filename = path.substr(path.rfind('/') + 1);
    f.extension = f.filename.substr(f.filename.rfind('.') + 1);
    f.indexed_at = f.modified_at = "2024-01-01T00:00:00Z";
    if (metadata) f.metadata_json = metadata;
    ChunkRecord c;
    c.text = text;
    c.created_at = f.indexed_at;
    auto id = h.db().insert_file_with_chunks(f, {c});
    EXPECT_TRUE(id.ok()) << path;
    return *id;
}

// Unwraps the query result and then the record, so the row must exist. What remains is the
// metadata field itself, where nullopt means that nothing was ever stored.
std::optional<std::string> metadata_of(const CommandHarness& h, int64_t id) {
    return (*h.db().get_file_by_id(id))->metadata_json;
}

// (done, total, current) of each "task-progress" event.
std::vector<std::string> progress(const CommandHarness& h) {
    // Each event becomes text such as "0/4 a.jpg"; when the current item is null, as in closing
    // reports, just "4/4" remains. The order is the order of sending, so a test can compare the
    // whole course of a job.
    std::vector<std::string> out;
    for (const Json& p : h.payloads("task-progress"))
        out.push_back(std::to_string(p["done"].get<uint64_t>()) + "/" +
                      std::to_string(p["total"].get<uint64_t>()) +
                      (p["current"].is_null() ? "" : " " + p["current"].get<std::string>()));
    return out;
}

TEST(BackgroundTasks, TheSlotIsReadRefusedAndCancelledAsOneSlot) {
    CommandHarness h;
    EXPECT_EQ(h.text("get_background_task"), "null");
    // A cancel with nothing running changes nothing the next job sees.
    EXPECT_EQ(h.text("cancel_background_task"), "null");
    auto captioner = std::make_shared<testing::FakeCaptioner>();
    h.state().model_slots.set_image_captioner(captioner);
    add_row(h, "/p/a.jpg", nullptr);
    // While the back-fill holds the slot: its record, and another job refused with its key.
    std::string seen;
    std::string refused;
    // The listener runs inside the job's own announcement, while the slot is still held; this is
    // how the test looks at a running job without a second thread. It skips null, which means the
    // slot was freed, and acts on the first record alone.
    h.headless().events()->listen("task-state", [&](const Json& info) {
        if (info.is_null() || !seen.empty()) return;
        seen = h.text("get_background_task");
        refused = h.text("scrub_blip_artifacts_command");
    });
    EXPECT_EQ(h.text("backfill_ai_metadata"), "1");
    const Json record = parse_json(seen).value();
    EXPECT_EQ(record["key"], "backfill_captions");
    // The record was read before the first image was taken up, so there is no current item and
    // nothing is done yet.
    EXPECT_EQ(record["current"], nullptr);
    EXPECT_EQ(record["done"], 0);
    EXPECT_EQ(refused, "error: task_already_running:backfill_captions");
    EXPECT_EQ(h.text("get_background_task"), "null");
    // The one image was really captioned: neither the earlier cancel nor the refused clean-up
    // disturbed the job.
    EXPECT_EQ(captioner->behaviour.calls.load(), 1);
}

TEST(BackgroundTasks, OutsideTheActiveModeOnlyTheCleanUpRuns) {
    for (AppMode mode : {AppMode::Gaming, AppMode::Performance}) {
        CommandHarness h;
        h.state().app_mode.exchange(mode);
        const std::string blocked = "error: mode_blocked:" + std::string(app_mode_name(mode));
        for (const char* name :
             {"heal_clip_vectors", "backfill_ai_metadata", "reindex_scanned_pdfs"})
            EXPECT_EQ(h.text(name), blocked) << name;
        // The refused jobs sent no slot event, so the mode is tested before the slot is taken.
        EXPECT_THAT(h.payloads("task-state"), ::testing::IsEmpty());
        EXPECT_EQ(h.text("scrub_blip_artifacts_command"), R"({"scanned":0,"updated":0})");
        // One event for taking the slot and one for freeing it, even though there were no rows to
        // scan.
        EXPECT_EQ(h.payloads("task-state").size(), 2u);
    }
}

TEST(CaptionBackfill, CaptionsEveryImageWithoutOneWhateverItsMetadata) {
    CommandHarness h;
    // No captioner: the slot is taken and freed around the refusal.
    EXPECT_EQ(h.text("backfill_ai_metadata"),
              "error: image captioner not loaded. Switch to Balanced or Max first");
    auto states = h.payloads("task-state");
    // A missing captioner is found only after the slot is taken, so the refusal still comes with a
    // pair of events: the record, then null.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0]["key"], "backfill_captions");
    EXPECT_EQ(states[1], nullptr);

    h.state().model_slots.set_image_captioner(std::make_shared<testing::FakeCaptioner>());
    ASSERT_TRUE(h.db().set_setting("pending_migration", R"({"to":"max"})"));
    const int64_t bare = add_row(h, "/p/a.jpg", nullptr);
    const int64_t kept = add_row(h, "/p/b.PNG", R"({"camera":"X"})");
    const int64_t broken = add_row(h, "/p/c.jpg", "not json {");
    const int64_t listed = add_row(h, "/p/d.jpg", "[1,2]");
    const int64_t done = add_row(h, "/p/e.jpg", R"({"ai_caption":"old"})");
    const int64_t text = add_row(h, "/p/f.txt", nullptr);
    // a, b and c get captions. d is a candidate whose JSON list can't hold one, e already has a
    // caption, and f is no image; so the answer is 3 while the reports below count 4 candidates.
    EXPECT_EQ(h.text("backfill_ai_metadata"), "3");
    EXPECT_EQ(metadata_of(h, bare), R"({"ai_caption":"A picture of a"})");
    EXPECT_EQ(metadata_of(h, kept), R"({"camera":"X","ai_caption":"A picture of b"})");
    // Text that is not JSON gives way to a fresh object; JSON that is no object is left.
    EXPECT_EQ(metadata_of(h, broken), R"({"ai_caption":"A picture of c"})");
    EXPECT_EQ(metadata_of(h, listed), "[1,2]");
    EXPECT_EQ(metadata_of(h, done), R"({"ai_caption":"old"})");
    EXPECT_EQ(metadata_of(h, text), std::nullopt);
    EXPECT_THAT(progress(h),
                ::testing::ElementsAre("0/4 a.jpg", "1/4 b.PNG", "2/4 c.jpg", "3/4 d.jpg", "4/4"));
    // A finished job empties the setting but doesn't delete it, so the read still finds a value.
    EXPECT_EQ(*h.db().get_setting("pending_migration"), "");

    // Nothing left to caption but the list: still 0 set and the setting cleared.
    ASSERT_TRUE(h.db().set_setting("pending_migration", "x"));
    // The list can't take a caption and would be a candidate in every job. With its row gone no
    // candidate is left, and the closing report "0/0" is what remains.
    ASSERT_TRUE(h.db().execute("DELETE FROM files WHERE id = ?", {listed}));
    EXPECT_EQ(h.text("backfill_ai_metadata"), "0");
    EXPECT_EQ(progress(h).back(), "0/0");
    EXPECT_EQ(*h.db().get_setting("pending_migration"), "");
}

// Fails by exception, where FakeCaptioner's fail switch produces a failed caption. The back-fill
// treats the two differently: a failed caption costs one image, an exception ends the job.
class ThrowingCaptioner final : public indexer::ImageCaptioner {
  public:
    Result<std::string> caption(const std::filesystem::path&) const override {
        throw std::runtime_error("model crashed");
    }
};

TEST(CaptionBackfill, AFailedCaptionIsSkippedAndAWorkerFailureEndsTheJob) {
    CommandHarness h;
    auto failing = std::make_shared<testing::FakeCaptioner>();
    failing->behaviour.fail = true;
    h.state().model_slots.set_image_captioner(failing);
    ASSERT_TRUE(h.db().set_setting("pending_migration", "x"));
    const int64_t a = add_row(h, "/p/a.jpg", nullptr);
    add_row(h, "/p/b.jpg", nullptr);
    EXPECT_EQ(h.text("backfill_ai_metadata"), "0");
    // Two calls show that the failure on a.jpg didn't keep b.jpg from being tried.
    EXPECT_EQ(failing->behaviour.calls.load(), 2);
    EXPECT_EQ(metadata_of(h, a), std::nullopt);

    // Written again so that its value is known before the second job, whatever the first one did
    // to it.
    ASSERT_TRUE(h.db().set_setting("pending_migration", "x"));
    h.state().model_slots.set_image_captioner(std::make_shared<ThrowingCaptioner>());
    const size_t reports = progress(h).size();
    EXPECT_EQ(h.text("backfill_ai_metadata"), "error: caption worker failed: model crashed");
    // No closing report, no setting change; the slot is free again.
    EXPECT_EQ(progress(h).size(), reports + 1);
    EXPECT_EQ(*h.db().get_setting("pending_migration"), "x");
    EXPECT_EQ(h.payloads("task-state").back(), nullptr);
    EXPECT_EQ(h.text("get_background_task"), "null");
}

// What makes a candidate is the extension, in any case, and the absence of an "ocr_words" key.
// three.pdf has the different key "ocr" and counts; ocr.pdf has the key with an empty list and is
// left out.
TEST(ScannedPdfs, OnlyPdfsWithoutOcrWordsAreCandidatesAndACancelStillCloses) {
    CommandHarness h;
    add_row(h, "/s/one.pdf", nullptr);
    add_row(h, "/s/two.PDF", R"({"pages":2})");
    add_row(h, "/s/three.pdf", R"({"ocr":[1]})");
    add_row(h, "/s/ocr.pdf", R"({"ocr_words":[]})");
    add_row(h, "/s/note.txt", nullptr);
    const Json out = *h.call("reindex_scanned_pdfs");
    EXPECT_EQ(out["total"], 3);
    // Just the sum is fixed; how the three split between the two counts is left open. The total
    // must agree with it because nothing was cancelled.
    EXPECT_EQ(out["failed"].get<int>() + out["reindexed"].get<int>(), 3) << out;
    EXPECT_EQ(testing::json_keys(out),
              (std::vector<std::string>{"failed", "reindexed", "total"}));
    EXPECT_THAT(progress(h),
                ::testing::ElementsAre("0/3 one.pdf", "1/3 two.PDF", "2/3 three.pdf", "3/3"));

    CommandHarness ten;
    for (int i = 0; i < 10; ++i) add_row(ten, "/s/p" + std::to_string(i) + ".pdf", nullptr);
    // Cancelled while the third PDF is handled: it is the last one.
    ten.headless().events()->listen("task-progress", [&](const Json& info) {
        // The report with done at 2 goes out before the third PDF is handled. The cancel is
        // therefore noticed after that PDF, which gives the sum of 3 below: two finished ones and
        // the one in hand.
        if (info["done"] == 2 && info["total"] == 10) ten.text("cancel_background_task");
    });
    const Json cut = *ten.call("reindex_scanned_pdfs");
    EXPECT_EQ(cut["total"], 10);
    EXPECT_EQ(cut["failed"].get<int>() + cut["reindexed"].get<int>(), 3) << cut;
    // The closing report shows the full total even after a cancel, so it marks the end of the job
    // and not the number handled; the answer's counts tell that.
    EXPECT_EQ(progress(ten).back(), "10/10");
}

// Scanning is wider than updating. "carafe" holds the same letters as the artifact words, so
// menu.txt is scanned, but it isn't such a word and its text stays, line break included. A dropped
// first word passes its capital on ("Dog on a beach"); an article before a dropped word stays as
// it was ("an hat").
TEST(CaptionCleanUp, DropsTheArtifactWordsAndLeavesOrdinaryTextAlone) {
    CommandHarness h;
    add_row(h, "/c/a.jpg", nullptr, "arafed dog on a beach");
    add_row(h, "/c/b.jpg", nullptr, "A man with an araffe hat");
    add_row(h, "/c/menu.txt", nullptr, "a carafe of water\non the table");
    add_row(h, "/c/plain.txt", nullptr, "nothing to see");
    EXPECT_EQ(h.text("scrub_blip_artifacts_command"), R"({"scanned":3,"updated":2})");
    std::vector<std::string> texts;
    // Held in a named vector before the loop, because looping over a part of a temporary result
    // could leave the loop reading freed memory.
    const std::vector<ChunkRecord> chunks = h.db().get_all_chunks().value();
    for (const ChunkRecord& c : chunks) texts.push_back(c.text);
    EXPECT_THAT(texts, ::testing::UnorderedElementsAre("Dog on a beach", "A man with an hat",
                                                       "a carafe of water\non the table",
                                                       "nothing to see"));

    // 130 candidates: reports at the opening, at 0, 64 and 128, and at the close.
    CommandHarness many;
    for (int i = 0; i < 130; ++i)
        add_row(many, "/c/" + std::to_string(i) + ".jpg", nullptr,
                "arafed cat " + std::to_string(i));
    EXPECT_EQ(many.text("scrub_blip_artifacts_command"), R"({"scanned":130,"updated":130})");
    // "0/130" appears twice because the opening report and the one for the first candidate show
    // the same numbers. After that a report comes every 64 candidates, at 64 and 128.
    EXPECT_THAT(progress(many),
                ::testing::ElementsAre("0/130", "0/130", "64/130", "128/130", "130/130"));
}

TEST(ImageRepair, ASecondStartDuringARepairStartsNothing) {
    // The lock and the lines are declared before the harness and so outlive it: a repair job may
    // still log while the harness is being taken down. The lock is needed because those lines can
    // come from another thread than the one counting.
    std::mutex mutex;
    std::vector<std::string> lines;
    CommandHarness h([&](HeadlessOptions& o) {
        o.heal_log = [&](LogLevel, const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    });
    // Counts the lines that contain the given text, taking the lock for each count.
    auto count = [&](const std::string& part) {
        std::lock_guard lock(mutex);
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    };
    // A repair in progress holds the flag.
    h.state().indexer_activity->clip_repair_in_flight = true;
    // The command answers true though the repair then finds the flag taken. The answer says that
    // the request was accepted; what became of it shows in the log alone.
    EXPECT_EQ(h.text("heal_clip_vectors"), "true");
    // The repair runs as a background job, so its lines can be counted only after the jobs are
    // idle.
    h.headless().heal_jobs().wait_idle();
    EXPECT_EQ(count("already running"), 1);
    EXPECT_EQ(count("embedder not ready"), 0);
    h.state().indexer_activity->clip_repair_in_flight = false;
    EXPECT_EQ(h.text("heal_clip_vectors"), "true");
    h.headless().heal_jobs().wait_idle();
    // With the flag down the repair gets past the first check and ends at the next one, as no
    // embedder is loaded.
    EXPECT_EQ(count("embedder not ready"), 1);
    // The flag is given back on this early exit as well; left up, it would turn away every later
    // repair.
    EXPECT_FALSE(h.state().indexer_activity->clip_repair_in_flight.load());
}

}  // namespace
}  // namespace vantorel
