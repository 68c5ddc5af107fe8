// clear_index and clear_all_data: what each removes and keeps, their refusals and failures,
// and the wipe that waits for the writers it stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/command_harness.h"
#include "fakes/fake_models.h"

namespace vantorel {
namespace {

using testing::CommandHarness;
namespace fs = std::filesystem;

// Returns the first row's integer from a query. A result without rows gives -1, a value COUNT(*)
// cannot yield, so it is never mistaken for an empty table.
int64_t count(const CommandHarness& h, const std::string& sql) {
    auto n = h.db().query_list<int64_t>(sql, {}, [](RowReader& r) { return r.i64(); });
    EXPECT_TRUE(n.ok()) << sql;
    return n->empty() ? -1 : n->front();
}

// Two folders with files, chunks and vectors in both stores, both vector files on disk, and
// the rows a wipe must keep or drop.
void fill(const CommandHarness& h) {
    // The folders go in first because the updates and file rows that follow name them. Only /c/b
    // gets a scope and a priority, and only /c/a gets stats and an indexed mark, so the two rows
    // differ in the columns a clear must keep.
    for (const char* folder : {"/c/a", "/c/b"}) ASSERT_TRUE(h.db().insert_folder(folder));
    ASSERT_TRUE(h.db().set_folder_scope("/c/b", "home"));
    ASSERT_TRUE(h.db().update_folder_priority("/c/b", 7));
    // The 2 is a stored figure, not a count of rows: the loop below gives /c/a a single file.
    // ClearIndex later searches the folder's text for this exact count and date.
    ASSERT_TRUE(h.db().update_folder_stats("/c/a", 2, "2025-01-01T00:00:00+00:00"));
    ASSERT_TRUE(h.db().mark_folder_fully_indexed("/c/a"));
    for (const char* path : {"/c/a/one.txt", "/c/b/two.txt"}) {
        FileRecord f;
        f.path = path;
        f.filename = fs::path(path).filename();
        f.indexed_at = f.modified_at = "2024-01-01T00:00:00Z";
        ChunkRecord c;
        c.text = "private words";
        c.created_at = f.indexed_at;
        auto id = h.db().insert_file_with_chunks(f, {c});
        ASSERT_TRUE(id.ok());
        // Each store gets one vector per file under that file's row id, so both end with two
        // entries, the 2u that later tests look for in vector_store.
        for (const auto* store : {&*h.state().vector_store, &*h.state().clip_vector_store})
            store->lock()->entries.push_back(ml::VectorEntry{0, *id, {1, 0, 0, 0}});
    }
    // Pushing entries changes memory only. Saving puts the files on disk, without which the later
    // checks that they are gone would prove nothing.
    for (const auto* store : {&*h.state().vector_store, &*h.state().clip_vector_store})
        ASSERT_TRUE(store->save(h.headless().key()));
    ASSERT_TRUE(h.db().set_setting("theme", "dark"));
    ASSERT_TRUE(h.db().save_view("v", "{}"));
    ASSERT_TRUE(h.db().add_search_history("private", "keyword", 1, 1));
    ChatJobRecord job;
    job.job_id = "j";
    job.conversation_id = "c";
    job.question = "q";
    job.status = "done";
    job.answer = "it quotes private words";
    job.created_at = "t";
    ASSERT_TRUE(h.db().upsert_chat_job(job));
}

size_t entries(const ml::SharedVectorStore& store) {
    return store.lock()->entries.size();
}

// Gives one line per folder, sorted by path, so that two calls can be compared as plain text.
// COALESCE turns NULL into '-', because joining a NULL with || would make the whole line NULL. The
// line for /c/b starts "/c/b home 7".
std::string folder_columns(const CommandHarness& h) {
    std::string out;
    auto rows = h.db().query_list<std::string>(
        "SELECT path || ' ' || COALESCE(scope, '-') || ' ' || priority || ' ' || "
        "COALESCE(fully_indexed_at, '-') || ' ' || file_count || ' ' || "
        "COALESCE(last_scan, '-') FROM folders ORDER BY path",
        {}, [](RowReader& r) { return r.text(); });
    for (const std::string& r : *rows) out += r + "\n";
    return out;
}

TEST(ClearIndex, EmptiesFilesChunksAndBothStoresAndKeepsTheFolders) {
    CommandHarness h;
    fill(h);
    const std::string before = folder_columns(h);
    // Lowered beforehand, so that finding it raised after the call shows that the command did it.
    h.state().indexing_control.backfill_cancel->store(false);
    EXPECT_EQ(h.text("clear_index"), "null");
    EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files"), 0);
    EXPECT_EQ(count(h, "SELECT COUNT(*) FROM chunks"), 0);
    // Every folder kept with no files and no scan; its other columns as they were.
    EXPECT_EQ(count(h, "SELECT COUNT(*) FROM folders WHERE file_count = 0 AND last_scan IS NULL"),
              2);
    // Only the count and scan date of /c/a may change: " 2 2025-01-01T00:00:00+00:00" becomes " 0
    // -". A change to scope, priority or the indexed mark of either folder fails the comparison.
    // If the text were missing, replace would throw for the npos position.
    std::string expected = before;
    expected.replace(expected.find(" 2 2025-01-01T00:00:00+00:00"),
                     std::string(" 2 2025-01-01T00:00:00+00:00").size(), " 0 -");
    EXPECT_EQ(folder_columns(h), expected);
    for (const auto* store : {&*h.state().vector_store, &*h.state().clip_vector_store}) {
        EXPECT_EQ(entries(*store), 0u);
        EXPECT_FALSE(fs::exists(store->path())) << store->path();
    }
    EXPECT_EQ(count(h, "SELECT COUNT(*) FROM search_history"), 1);
    EXPECT_EQ(count(h, "SELECT COUNT(*) FROM chat_jobs"), 1);
    EXPECT_TRUE(h.state().indexing_control.backfill_cancel->load());
    // Clearing the index alone announces nothing, whereas clear_all_data sends three events.
    EXPECT_EQ(h.events().size(), 0u);
    // Again, with nothing on disk and no watcher: still fine.
    EXPECT_EQ(h.text("clear_index"), "null");
    h.state().indexing_control.backfill_cancel->store(false);
}

TEST(ClearIndex, IsRefusedWhileARunOrASlotJobCouldWriteIntoIt) {
    CommandHarness h;
    fill(h);
    // The activity flag is enough for a refusal by itself, as nothing is queued yet.
    h.state().summary_activity->store(true);
    EXPECT_EQ(h.text("clear_index"), "error: indexing_in_progress");
    h.state().summary_activity->store(false);
    ASSERT_TRUE(h.db().insert_folder("/c/run"));
    // The queue was empty, so front() is the entry just added. This test starts no worker, so the
    // entry is marked Active by hand to look like a run in progress.
    h.queue().enqueue_at("/c/run", std::nullopt);
    h.queue().lock()->front().status = QueueStatus::Active;
    EXPECT_EQ(h.text("clear_index"), "error: indexing_in_progress");
    h.queue().drop_active("/c/run");
    {
        // The lease occupies the background slot while the command is tried. The error names the
        // holder after the colon, which tells a slot job apart from an indexing run.
        auto lease =
            tasks::acquire(h.state().background_task, h.app().events, TaskKey::ScrubBlipArtifacts);
        ASSERT_TRUE(lease.ok());
        EXPECT_EQ(h.text("clear_index"), "error: task_already_running:scrub_blip_artifacts");
    }
    // The refusals must come before the first side effect: rows, vectors and even the backfill
    // flag are as they were.
    EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files"), 2);
    EXPECT_EQ(entries(*h.state().vector_store), 2u);
    EXPECT_FALSE(h.state().indexing_control.backfill_cancel->load());
}

TEST(ClearAllData, WipesEverythingButTheSettingsAndViewsAndSaysSo) {
    CommandHarness h;
    fill(h);
    int resets = 0;
    h.state().reset_summary_counts = [&resets](const AppHandle&) { ++resets; };
    // The state is given this cancel as the current search's. The test keeps its own object,
    // through which it later sees the raise, while the state's slot ends up empty.
    search::SearchCancel in_flight;
    h.state().search_cancel.set(in_flight);
    for (const char* p : {"/c/a", "/c/b"}) h.queue().enqueue_at(p, std::nullopt);
    h.state().indexing_control.ended_by_active_hours->store(1);
    // Taken after the queue was filled, so that events from the setup stay out of the list
    // compared below.
    const size_t from = h.events().size();
    EXPECT_EQ(h.text("clear_all_data"), "null");
    for (const char* table : {"files", "chunks", "folders", "search_history", "chat_jobs"})
        EXPECT_EQ(count(h, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    EXPECT_EQ(*h.db().get_setting("theme"), "dark");
    EXPECT_EQ(h.db().list_views()->size(), 1u);
    for (const auto* store : {&*h.state().vector_store, &*h.state().clip_vector_store}) {
        EXPECT_EQ(entries(*store), 0u);
        EXPECT_FALSE(fs::exists(store->path()));
    }
    EXPECT_TRUE(h.queue().is_empty());
    EXPECT_TRUE(in_flight.is_raised());
    EXPECT_EQ(h.state().search_cancel.get(), std::nullopt);
    // The wipe stops indexing while it works. Once it has succeeded with no run left over, the
    // state is back to Running and the active-hours mark is 0.
    EXPECT_EQ(*h.state().indexing_control.state, kIndexingRunning);
    EXPECT_EQ(*h.state().indexing_control.ended_by_active_hours, 0);
    EXPECT_TRUE(h.state().indexing_control.backfill_cancel->load());
    EXPECT_EQ(resets, 1);
    std::vector<std::string> names;
    const auto& recorded = h.events().recorded().events();
    for (size_t i = from; i < recorded.size(); ++i) names.push_back(recorded[i].name);
    // ElementsAre fixes order and number, so a repeated or extra event fails as well. The
    // data-cleared event has to come last, after the queue and the progress have been reported as
    // empty.
    EXPECT_THAT(names,
                ::testing::ElementsAre("index-queue-state", "indexing-progress", "data-cleared"));
    EXPECT_EQ(dump_json(h.payloads("indexing-progress").back()),
              R"({"current_file":null,"estimated_remaining_secs":0,"files_processed":0,)"
              R"("files_total":0,"progress_percent":0.0,"stage":"idle"})");
    EXPECT_EQ(h.payloads("data-cleared").back(), nullptr);
    EXPECT_EQ(h.payloads("index-queue-state").back(), Json::array());
    h.state().indexing_control.backfill_cancel->store(false);
}

TEST(ClearAllData, AFailingStatementLeavesEveryRowAndSaysNothing) {
    CommandHarness h;
    fill(h);
    // The trigger fires per deleted row, so it depends on the folders that fill inserted; with an
    // empty table the delete would succeed.
    h.fail_statements("no_folder_delete", "DELETE", "folders");
    const size_t from = h.events().size();
    const std::string answer = h.text("clear_all_data");
    EXPECT_THAT(answer, ::testing::StartsWith("error: "));
    EXPECT_THAT(answer, ::testing::HasSubstr("refused by test"));
    // Files and chunks must survive although the refused statement is the one on folders. The
    // deletes stand or fall together, whatever their order.
    for (const char* table : {"files", "chunks", "folders"})
        EXPECT_GT(count(h, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    EXPECT_EQ(count(h, "SELECT COUNT(*) FROM chat_jobs"), 1);
    // The vectors must stay too, in memory and on disk, or the surviving file rows would be left
    // without them.
    EXPECT_EQ(entries(*h.state().vector_store), 2u);
    EXPECT_TRUE(fs::exists(h.state().vector_store->path()));
    EXPECT_THAT(h.payloads("data-cleared"), ::testing::IsEmpty());
    EXPECT_THAT(h.payloads("indexing-progress"), ::testing::IsEmpty());
    EXPECT_EQ(h.events().size(), from + 1);  // the queue's own announcement
    // A failed wipe leaves indexing stopped, where a completed one ends in Running.
    EXPECT_EQ(*h.state().indexing_control.state, kIndexingStopped);
    h.state().indexing_control.backfill_cancel->store(false);
}

// A run that sees the stop late and writes one more row before it ends.
struct SlowToStopRun {
    // Both flags are atomic because the run sets them on the worker's thread while the test's
    // thread reads them.
    std::atomic<bool> started{false};
    std::atomic<bool> wrote_late{false};

    // The returned callable holds this object and the harness by reference, so both must outlive
    // any run that uses it.
    indexer::FolderRun run(const CommandHarness& h) {
        return [this, &h](const std::string& root, const IndexingControl& control,
                          const indexer::ProgressCallback&, std::stop_token stop) -> Status {
            started = true;
            while (control.state->load() != kIndexingStopped && !stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // The delay puts the insert well after the stop. A wipe that did not wait would delete
            // first, and late.txt would remain as one row in files.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            FileRecord f;
            f.path = root + "/late.txt";
            f.filename = "late.txt";
            f.indexed_at = f.modified_at = "2024-01-01T00:00:00Z";
            wrote_late = h.db().insert_file(f).ok();
            return {};
        };
    }
};

TEST(ClearAllData, WaitsForTheRunAndTheSlotJobItStopped) {
    CommandHarness h;
    fill(h);
    SlowToStopRun run;
    h.state().model_slots.set_embedder(std::make_shared<testing::FakeTextEmbedder>());
    h.headless().start_queue_worker([&](indexer::IndexQueueDeps& deps) {
        deps.run = run.run(h);
        deps.periods.embedder_poll = std::chrono::milliseconds(5);
        deps.diagnostics = [](std::string_view) {};
    });
    ASSERT_EQ(h.text("index_directory", {{"path", "/c/a"}}), "1");
    // Clearing before the run has begun would leave no writer to wait for, so the test goes on
    // only once the callback has been entered.
    ASSERT_TRUE(testing::eventually([&] { return run.started.load(); }));
    // A slot job that notices its cancel only a little later.
    auto lease =
        tasks::acquire(h.state().background_task, h.app().events, TaskKey::ReindexScannedPdfs);
    ASSERT_TRUE(lease.ok());
    std::atomic<bool> job_ended{false};
    // The job lets go of the slot about 100 ms after its cancel is raised, and the run needs about
    // 150 ms after its stop, so the command has two writers to outlast.
    std::thread job([&] {
        while (!h.state().background_task.task_cancel().load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        job_ended = true;
        lease->release();
    });
    EXPECT_EQ(h.text("clear_all_data"), "null");
    job.join();
    // This gives the zero count below its meaning: the late insert did succeed, so the row existed
    // and the wipe came after it.
    EXPECT_TRUE(run.wrote_late.load());
    EXPECT_TRUE(job_ended.load());
    EXPECT_EQ(count(h, "SELECT COUNT(*) FROM files"), 0);
    EXPECT_TRUE(h.queue().is_empty());
    EXPECT_EQ(*h.state().indexing_control.state, kIndexingRunning);
    EXPECT_FALSE(h.state().summary_activity->load());
    h.state().indexing_control.backfill_cancel->store(false);
}

TEST(ClearAllData, ARunThatNeverHandsBackKeepsItsStop) {
    CommandHarness h;
    // With no worker to finish the Active entry, the wait can only time out, and a short limit
    // keeps the test quick.
    h.state().hand_back_limit = std::chrono::milliseconds(20);
    ASSERT_TRUE(h.db().insert_folder("/c/stuck"));
    h.queue().enqueue_at("/c/stuck", std::nullopt);
    h.queue().lock()->front().status = QueueStatus::Active;
    h.state().summary_activity->store(true);
    // The same state makes clear_index refuse, but this command gives up waiting after the limit
    // and wipes anyway.
    EXPECT_EQ(h.text("clear_all_data"), "null");
    // The Active entry, the stop and the activity flag all stay, since the run may still be going.
    // Returning to Running here would let it carry on writing into the emptied database.
    EXPECT_EQ(h.queue().snapshot().size(), 1u);
    EXPECT_EQ(*h.state().indexing_control.state, kIndexingStopped);
    EXPECT_TRUE(h.state().summary_activity->load());
    EXPECT_EQ(h.payloads("data-cleared").size(), 1u);
    h.queue().drop_active("/c/stuck");
    h.state().summary_activity->store(false);
    h.state().indexing_control.backfill_cancel->store(false);
}

}  // namespace
}  // namespace vantorel
