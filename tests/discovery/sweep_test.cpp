/*
 * Checks how a sweep brings the index back in line with a folder on disk. The first tests feed
 * fixed inputs to the pure decision and progress functions. The rest run sweep_folder or
 * sweep_all_watched against a real temporary folder and database, then compare the summary, the
 * rows, the log and the progress records. SweepDeps is the seam between the two: each test swaps
 * in the queue, re-index or walk host it needs before it calls the sweep. A row's indexed_at set
 * to the year 2999 or 2000 stands for a current or a stale file, so no test has to wait for clocks
 * to move.
 */
#include "discovery/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/settings_keys.h"
#include "discovery/index_calls.h"
#include "discovery_fixture.h"
#include "support/log_capture.h"

namespace vantorel::discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::must;
using testing::write_file;

TimePoint at(const char* text) {
    // Meant for literals that are known to parse: value() is taken without looking at an error
    // first.
    return parse_rfc3339(text).value();
}

TEST(SweepDecision, RowAgainstWalkedFile) {
    // This instant is 1714557600 seconds after the epoch, the number in the name-only hashes
    // below. Such a hash holds the size and whole seconds, so size 10 at mtime + 400ms still gives
    // nameonly:10:1714557600 and is skipped, while size 11 is written again. A time before 1970
    // counts as 0.
    const auto mtime = at("2024-05-01T10:00:00Z");
    // Name-only files are judged by the hash alone: a row dated 2999 but without a hash is still
    // written. Readable files are judged by time, and only a modification strictly later than
    // indexed_at re-indexes: equal instants skip, one nanosecond more does not. A name-only hash
    // on a file that is now readable overrides even a date of 2999, because its text was never
    // indexed.
    struct Case {
        const char* what;
        // Empty means the index has no row for the path; the loop below turns that into a null
        // pointer.
        std::optional<IndexedFileState> row;
        // Path, modification time (may be absent), size in bytes, and whether the file is indexed
        // by its name only.
        scope::FileInfo file;
        SweepAction want;
    } cases[] = {
        {"name-only, same size and seconds",
         IndexedFileState{"nameonly:10:1714557600", "2000-01-01T00:00:00+00:00"},
         {"/f/a", mtime + 400ms, 10, true},
         SweepAction::Skip},
        {"name-only, size changed",
         IndexedFileState{"nameonly:10:1714557600", "2000-01-01T00:00:00+00:00"},
         {"/f/a", mtime, 11, true},
         SweepAction::NameOnly},
        {"name-only, no row", std::nullopt, {"/f/a", mtime, 10, true}, SweepAction::NameOnly},
        {"name-only, row without hash",
         IndexedFileState{std::nullopt, "2999-01-01T00:00:00+00:00"},
         {"/f/a", mtime, 10, true},
         SweepAction::NameOnly},
        {"name-only, before 1970",
         IndexedFileState{"nameonly:10:0", "2000-01-01T00:00:00+00:00"},
         {"/f/a", at("1960-01-01T00:00:00Z"), 10, true},
         SweepAction::Skip},
        {"no row", std::nullopt, {"/f/a", mtime, 10, false}, SweepAction::Reindex},
        {"name-only row for a file now readable",
         IndexedFileState{"nameonly:10:1714557600", "2999-01-01T00:00:00+00:00"},
         {"/f/a", mtime, 10, false},
         SweepAction::Reindex},
        {"no modification time",
         IndexedFileState{"abc", "2000-01-01T00:00:00+00:00"},
         {"/f/a", std::nullopt, 10, false},
         SweepAction::Skip},
        {"'+' sorts before '.'",
         IndexedFileState{"abc", "2024-05-01T10:00:00.500+00:00"},
         {"/f/a", mtime, 10, false},
         SweepAction::Skip},
        {"a millisecond newer",
         IndexedFileState{"abc", "2024-05-01T09:59:59.999+00:00"},
         {"/f/a", mtime, 10, false},
         SweepAction::Reindex},
        {"indexed at the same instant",
         IndexedFileState{"abc", "2024-05-01T10:00:00+00:00"},
         {"/f/a", mtime, 10, false},
         SweepAction::Skip},
        {"a nanosecond newer",
         IndexedFileState{"abc", "2024-05-01T10:00:00+00:00"},
         {"/f/a", mtime + 1ns, 10, false},
         SweepAction::Reindex},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decide_sweep_action(c.row ? &*c.row : nullptr, c.file), c.want) << c.what;
}

TEST(SweepProgress, RateAndEstimate) {
    // The start time is set back by 5 s instead of sleeping. 25 files in 5 s are 5 per second, and
    // the 75 left need 15 s. The few extra microseconds that pass make the rate slightly lower and
    // the estimate slightly above 15, which whole seconds still show as 15.
    const auto five_ago = std::chrono::steady_clock::now() - 5s;
    const indexer::IndexingProgress mid = make_sweep_progress(100, 25, "/f/x", five_ago);
    EXPECT_EQ(mid.stage, indexer::ProgressStage::Sweeping);
    EXPECT_EQ(mid.files_found, 100u);
    EXPECT_EQ(mid.files_total, 100u);
    EXPECT_EQ(mid.files_processed, 25u);
    EXPECT_NEAR(mid.files_per_second, 5.0f, 0.05f);
    EXPECT_EQ(mid.estimated_remaining_secs, 15u);
    EXPECT_EQ(mid.current_file, "/f/x");

    // Nothing is processed and almost no time has passed, so neither the rate nor the estimate may
    // come from a division by zero: both are reported as 0.
    const indexer::IndexingProgress first =
        make_sweep_progress(100, 0, std::nullopt, std::chrono::steady_clock::now());
    EXPECT_EQ(first.files_per_second, 0.0f);
    EXPECT_EQ(first.estimated_remaining_secs, 0u);
    EXPECT_FALSE(first.current_file);
    // With nothing left to do the estimate is 0, whatever the rate.
    EXPECT_EQ(make_sweep_progress(100, 100, std::nullopt, five_ago).estimated_remaining_secs, 0u);
}

class SweepTest : public DiscoveryFixture {
  protected:
    void SetUp() override {
        // The base must be set up first: the lines below already use its database, root and
        // pipeline.
        DiscoveryFixture::SetUp();
        must(db_.insert_folder(root()));
        must(db_.mark_folder_fully_indexed(root()));
        deps_.pipeline = &pipeline_;
        deps_.runtime = &runtime_;
        // The stop state is held through a pointer, so a later store through control_ also reaches
        // the sweep.
        deps_.control = control_;
        deps_.mode = mode_;
        deps_.on_progress = [this](indexer::IndexingProgress r) { records_.push_back(r); };
        deps_.reindex = reindex();
        deps_.write_name_only = name_only();
        // Fixed answers, so the results do not depend on the load or hardware of the machine
        // running the tests.
        deps_.yield_factor = [] { return 0.0f; };
        deps_.gpu_usable = [] { return false; };
    }
    bool in_progress() {
        // Read from the database rather than from the summary, since the mark has to outlast a
        // pass that was stopped.
        return must(db_.query_int("SELECT indexing_in_progress FROM folders WHERE path = ?",
                                  {root()})) != 0;
    }
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& r : records_) out.emplace_back(indexer::progress_stage_name(r.stage));
        return out;
    }

    IndexingControl control_;
    AppModeState mode_;
    SweepDeps deps_;
    std::vector<indexer::IndexingProgress> records_;
};

TEST_F(SweepTest, APassReindexesChangedFilesAndHealsDeletedOnes) {
    write_file(root_ / "new.txt", "n");
    write_file(root_ / "same.txt", "s");
    // Later than any modification time the new file can have, so it counts as current; the year
    // 2000 used below makes a row stale.
    add_row(p("same.txt"), "hash", "2999-01-01T00:00:00+00:00");
    write_file(root_ / "old.txt", "o");
    add_row(p("old.txt"), "hash", "2000-01-01T00:00:00+00:00");
    // A row with no file behind it, which the pass must remove.
    add_row(p("gone.txt"));
    // Left out by the walk but still there: the disabled type keeps its row, the emptied file
    // goes to the re-index, which empties it.
    write_file(root_ / "notes.md", "m");
    add_row(p("notes.md"), "hash", "2000-01-01T00:00:00+00:00");
    write_file(root_ / "emptied.txt", "");
    add_row(p("emptied.txt"), "hash", "2000-01-01T00:00:00+00:00");
    // Upper case on purpose: the setting must match the .md file regardless of case.
    must(db_.set_setting(settings::kDisabledExtensions, R"(["MD"])"));

    const SweepSummary s = sweep_folder(deps_, root());
    EXPECT_TRUE(s.swept);
    // new.txt, same.txt and old.txt. The three re-indexed files are a different set: same.txt is
    // current, and emptied.txt comes in through its row, not through the walk.
    EXPECT_EQ(s.walked, 3u);
    EXPECT_EQ(s.reindexed, 3u);
    EXPECT_EQ(s.deleted, 1u);
    auto r = reindexed();
    // The order of re-indexing is not part of what is checked, so the paths are sorted before
    // comparing.
    std::sort(r.begin(), r.end());
    EXPECT_EQ(r, (std::vector<std::string>{p("emptied.txt"), p("new.txt"), p("old.txt")}));
    EXPECT_FALSE(has_row(p("gone.txt")));
    EXPECT_TRUE(has_row(p("notes.md")));
    // gone.txt's vectors went; old.txt's row was replaced by the stand-in without vectors.
    EXPECT_EQ(text_vectors(), 4u);
    EXPECT_EQ(image_vectors(), 4u);
    EXPECT_FALSE(in_progress());
    EXPECT_EQ(stages(), (std::vector<std::string>{"sweeping", "idle"}));
    EXPECT_EQ(records_.back().files_processed, 3u);
    EXPECT_TRUE(fs::exists(dir_ / "vectors.bin"));
    EXPECT_TRUE(fs::exists(dir_ / "clip_vectors.bin"));

    // A second pass finds everything current: nothing changes and nothing is saved.
    fs::remove(dir_ / "vectors.bin");
    const SweepSummary again = sweep_folder(deps_, root());
    EXPECT_EQ(again.reindexed, 1u);  // the empty file, which the stand-in does not empty
    EXPECT_EQ(again.deleted, 0u);
}

TEST_F(SweepTest, WithTheRealReindexAnEmptiedFileLosesItsChunks) {
    deps_.reindex = reindex_through(pipeline_, runtime_);
    deps_.write_name_only = name_only_through(pipeline_);
    write_file(root_ / "letter.txt", "Dear reader, the lease ends in March.");
    write_file(root_ / "other.txt", "Another text entirely.");
    EXPECT_EQ(sweep_folder(deps_, root()).reindexed, 2u);
    const FileRecord before = must(db_.get_file_by_path(p("letter.txt"))).value();
    EXPECT_EQ(before.chunk_count, 1);
    // Parsing the stored time and formatting it again must give the same text, so the value
    // written by the re-index loses nothing when the sweep reads it back.
    EXPECT_EQ(format_rfc3339(parse_rfc3339(before.indexed_at).value()), before.indexed_at);
    // Unchanged files are skipped by the next pass.
    EXPECT_EQ(sweep_folder(deps_, root()).reindexed, 0u);

    // The first pass has to give letter.txt its row: the walk leaves out empty files, so only an
    // existing row leads the sweep to one.
    write_file(root_ / "letter.txt", "");
    fs::remove(root_ / "other.txt");
    const SweepSummary s = sweep_folder(deps_, root());
    EXPECT_EQ(s.reindexed, 1u);
    EXPECT_EQ(s.deleted, 1u);
    const FileRecord after = must(db_.get_file_by_path(p("letter.txt"))).value();
    EXPECT_EQ(after.chunk_count, 0);
    EXPECT_EQ(after.size_bytes, 0);
    EXPECT_TRUE(must(db_.get_chunks_by_file(after.id)).empty());
    EXPECT_FALSE(has_row(p("other.txt")));
}

// A new file the re-index cannot read keeps a row by its name with the reason, so a second
// pass over an unchanged folder re-indexes nothing.
TEST_F(SweepTest, AFileThatCannotBeReadIsReindexedOnceThenPassedOver) {
    indexer::ReindexHost host;
    host.extractor = [](const fs::path& path,
                        const extract::ExtractOptions&) -> Result<extract::ExtractedContent> {
        // This text must end up in the row's metadata, checked below.
        if (path.filename() == "damaged.docx") return make_error("not a ZIP archive");
        return extract::ExtractedContent{"readable words", std::nullopt};
    };
    deps_.reindex = reindex_through(pipeline_, runtime_, host);
    write_file(root_ / "damaged.docx", "PK cut short");
    write_file(root_ / "good.txt", "readable words");
    testing::LogCapture log;
    // Only good.txt counts; the failed file is logged instead of being added to the total.
    EXPECT_EQ(sweep_folder(deps_, root()).reindexed, 1u);
    EXPECT_EQ(log.count("[sweep] reindex failed"), 1u);
    const FileRecord damaged = must(db_.get_file_by_path(p("damaged.docx"))).value();
    EXPECT_EQ(parse_json(damaged.metadata_json.value()).value()["error"], "not a ZIP archive");
    const std::vector<ChunkRecord> chunks = must(db_.get_chunks_by_file(damaged.id));
    // An assertion that ends the test, because the next line reads the first element.
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].text, "File: damaged.docx Location: " + root());

    EXPECT_EQ(sweep_folder(deps_, root()).reindexed, 0u);
    // The capture covers both passes, so a count still at 1 shows that the second one did not try
    // the file again.
    EXPECT_EQ(log.count("[sweep] reindex failed"), 1u);
}

TEST_F(SweepTest, ABusyQueueEndsThePassAtTheNextCheck) {
    // More than the 50 files the pass gets through, so it ends because of the queue and not
    // because it ran out of files.
    for (int i = 0; i < 60; ++i) write_file(root_ / ("f" + std::to_string(i) + ".txt"), "x");
    add_row(p("vanished.txt"));
    // The queue receives a folder while the 30th file is handled.
    deps_.queue.is_empty = [this] { return reindexed().size() < 30; };
    testing::LogCapture log;
    const SweepSummary s = sweep_folder(deps_, root());
    // The queue turns busy at 30 files but the pass goes on to 50: it is asked at intervals, not
    // after each file.
    EXPECT_EQ(s.processed, 50u);
    EXPECT_EQ(s.reindexed, 50u);
    // A pass cut short removes no rows, even for a file that is gone. What it did re-index is
    // still saved, and the folder's mark is cleared.
    EXPECT_EQ(s.deleted, 0u);
    EXPECT_TRUE(has_row(p("vanished.txt")));
    EXPECT_EQ(log.count("yielding mid-sweep — index queue became busy"), 1u);
    EXPECT_TRUE(fs::exists(dir_ / "vectors.bin"));
    EXPECT_FALSE(in_progress());
    EXPECT_EQ(stages(), (std::vector<std::string>{"sweeping", "sweeping", "sweeping", "idle"}));
}

TEST_F(SweepTest, AnUnreachableRootKeepsItsRows) {
    add_row(p("a.txt"));
    add_row(p("sub/b.txt"));
    // With the root gone every row looks like a deleted file, as when a drive is not mounted.
    // Healing here would empty the index of a folder that may come back.
    fs::remove_all(root_);
    testing::LogCapture log;
    const SweepSummary s = sweep_folder(deps_, root());
    EXPECT_EQ(s.deleted, 0u);
    EXPECT_TRUE(has_row(p("a.txt")));
    EXPECT_TRUE(has_row(p("sub/b.txt")));
    EXPECT_EQ(text_vectors(), 2u);
    EXPECT_EQ(log.count("root not accessible; SKIPPING deletion-heal"), 1u);
}

TEST_F(SweepTest, ARemovalTheDatabaseRefusesIsLoggedAndTriedAgainByTheNextPass) {
    add_row(p("gone.txt"));
    // The trigger aborts each delete on the files table, so the removal fails inside the database
    // while reads and other writes go on working.
    must(
        db_.run("CREATE TRIGGER keep_rows BEFORE DELETE ON files "
                "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
    testing::LogCapture log;
    const SweepSummary refused = sweep_folder(deps_, root());
    EXPECT_EQ(refused.deleted, 0u);
    EXPECT_TRUE(has_row(p("gone.txt")));
    EXPECT_EQ(log.count("Could not remove " + p("gone.txt") + " from the index"), 1u);

    must(db_.run("DROP TRIGGER keep_rows"));
    // Nothing has to remember the refused removal: the row is still there without a file, so the
    // next pass finds it afresh.
    const SweepSummary healed = sweep_folder(deps_, root());
    EXPECT_EQ(healed.deleted, 1u);
    EXPECT_FALSE(has_row(p("gone.txt")));
}

TEST_F(SweepTest, AStopDuringTheWalkEndsWithoutAFinalRecord) {
    write_file(root_ / "a.txt", "a");
    // Stored before the call, so the sweep meets the stop before it handles any file.
    control_.state->store(kIndexingStopped);
    const SweepSummary s = sweep_folder(deps_, root());
    EXPECT_FALSE(s.swept);
    // Unlike a pass that yields to a busy queue, a stopped one does not report even the closing
    // idle record.
    EXPECT_TRUE(records_.empty());
    EXPECT_TRUE(reindexed().empty());
    EXPECT_TRUE(in_progress());  // the mark stays until the next run
}

TEST_F(SweepTest, NameOnlyFilesGoToTheNameWriter) {
    scope::WalkHost host = scope::WalkHost::current();
    // Together with the "home" scope set below, naming the root as a volume root makes the walk
    // report remote.pdf as name-only.
    host.volume_roots = {root_};
    deps_.walk_host = host;
    must(db_.set_folder_scope(root(), "home"));
    write_file(root_ / "remote.pdf", "p");
    const SweepSummary s = sweep_folder(deps_, root());
    // The summary counts name-only writes together with full re-indexes; only the fixture's two
    // lists tell them apart.
    EXPECT_EQ(s.reindexed, 1u);
    EXPECT_EQ(named(), std::vector<std::string>{p("remote.pdf")});
    EXPECT_TRUE(reindexed().empty());
}

TEST_F(SweepTest, SweepingAllFoldersTakesOnlyEligibleOnes) {
    const fs::path not_indexed = dir_ / "b-not-indexed";
    const fs::path unwatched = dir_ / "c-unwatched";
    const fs::path queued = dir_ / "d-queued";
    // Each folder fails exactly one condition and holds a file of its own, so a folder swept by
    // mistake would show up in reindexed().
    for (const fs::path& f : {not_indexed, unwatched, queued}) {
        write_file(f / "x.txt", "x");
        must(db_.insert_folder(f.string()));
        if (f != not_indexed) must(db_.mark_folder_fully_indexed(f.string()));
    }
    must(db_.set_folder_watcher_enabled(unwatched.string(), false));
    write_file(root_ / "x.txt", "x");
    deps_.queue.contains = [&](std::string_view path) { return path == queued.string(); };

    // The two global gates are closed one at a time, the mode first and then the watcher setting,
    // so each is shown to stop the sweep alone.
    mode_.exchange(AppMode::Performance);
    sweep_all_watched(deps_);
    EXPECT_TRUE(reindexed().empty());
    mode_.exchange(AppMode::Active);
    must(db_.set_setting(settings::kWatcherEnabled, "false"));
    sweep_all_watched(deps_);
    EXPECT_TRUE(reindexed().empty());
    must(db_.set_setting(settings::kWatcherEnabled, "true"));

    sweep_all_watched(deps_);
    EXPECT_EQ(reindexed(), std::vector<std::string>{p("x.txt")});

    // With the application's queue holding the folder, neither form sweeps it.
    IndexQueue queue(std::make_shared<NullEventSink>());
    // From here a real queue replaces the lambda, and it holds the root, the one folder that was
    // eligible until now.
    queue.enqueue_at(root(), std::nullopt);
    deps_.queue = queue_view(queue);
    write_file(root_ / "y.txt", "y");
    testing::LogCapture log;
    sweep_all_watched(deps_);
    EXPECT_FALSE(sweep_folder(deps_, root()).swept);
    // Still only x.txt from the earlier sweep: y.txt was not picked up by either call.
    EXPECT_EQ(reindexed().size(), 1u);
    EXPECT_EQ(log.count("[sweep] deferred — index queue is busy"), 1u);
    EXPECT_EQ(log.count("skipped — already in index queue"), 1u);
}

}  // namespace
}  // namespace vantorel::discovery
