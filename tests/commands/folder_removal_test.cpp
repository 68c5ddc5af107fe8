// remove_folder: the quick half (queue, stop, row) and the detached cleanup (rows, vectors,
// caches), over nested folders, rows without a folder id and names with LIKE's special
// characters; a folder whose run is in progress; a failing delete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "commands/command_harness.h"
#include "fakes/fake_models.h"

namespace vantorel {
namespace {

using testing::CommandHarness;

// A file row with one chunk and a vector in each store; `folder_id` false leaves it without
// one (written before any folder owned it).
int64_t folder_removal_add_file(const CommandHarness& h, const std::string& path,
                                bool folder_id = true) {
    FileRecord f;
    f.path = path;
    f.filename = path.substr(path.rfind('/') + 1);
    f.extension = "txt";
    f.indexed_at = f.modified_at = "2024-01-01T00:00:00Z";
    ChunkRecord c;
    c.text = "words of " + f.filename;
    c.created_at = f.indexed_at;
    auto id = h.db().insert_file_with_chunks(f, {c});
    EXPECT_TRUE(id.ok()) << path;
    if (!folder_id) {
        EXPECT_TRUE(h.db().execute("UPDATE files SET folder_id = NULL WHERE id = ?", {*id}));
    }
    for (const auto* store : {&*h.state().vector_store, &*h.state().clip_vector_store})
        store->lock()->entries.push_back(ml::VectorEntry{0, *id, {1, 0, 0, 0}});
    return *id;
}

std::set<std::string> file_paths(const CommandHarness& h) {
    std::set<std::string> out;
    const std::vector<FileRecord> files = h.db().get_all_files().value();
    for (const FileRecord& f : files) out.insert(f.path);
    return out;
}

std::set<int64_t> vector_ids(const ml::SharedVectorStore& store) {
    std::set<int64_t> out;
    for (const ml::VectorEntry& e : store.lock()->entries) out.insert(e.file_id);
    return out;
}

std::optional<Json> remove_and_wait(CommandHarness& h, const std::string& path) {
    const size_t from = h.events().size();
    const std::string answer = h.text("remove_folder", {{"path", path}});
    EXPECT_EQ(answer, "null") << path;
    return h.wait_event("folder-cleanup-complete", from);
}

TEST(FolderRemoval, RemovesExactlyTheFolderFilesThatNoOtherFolderOwns) {
    struct Case {
        const char* remove;
        std::set<std::string> gone;
        const char* why;
    };
    const std::vector<Case> cases = {
        // The outer folder still contains the inner one's files: they take its id and stay.
        {"/r/outer/inner", {}, "inner folder inside a registered one"},
        {"/r/outer", {"/r/outer/x.txt"}, "outer folder: the inner one keeps its files"},
        {"/r/a%_!b", {"/r/a%_!b/f.txt"}, "LIKE's special characters are plain bytes"},
        {"/r/Photos", {"/r/Photos/P.jpg"}, "another case is another folder"},
        {"/r/orphan", {"/r/orphan/o.txt", "/r/orphan/deep/q.txt"}, "no row: the path decides"},
        {"/r/orphan/", {"/r/orphan/o.txt", "/r/orphan/deep/q.txt"}, "trailing separator"},
        {"/r/orph", {}, "a prefix of a name is not its folder"},
    };
    const std::set<std::string> all = {
        "/r/outer/x.txt",       "/r/outer/inner/y.txt", "/r/outer/inner/z.txt", "/r/a%_!b/f.txt",
        "/r/aXYZb/g.txt",       "/r/photos/p.jpg",      "/r/Photos/P.jpg",      "/r/orphan/o.txt",
        "/r/orphan/deep/q.txt", "/r/orphanage/n.txt"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.remove) + ": " + c.why);
        CommandHarness h;
        for (const char* folder : {"/r/outer", "/r/outer/inner", "/r/a%_!b", "/r/Photos"})
            ASSERT_TRUE(h.db().insert_folder(folder));
        std::map<std::string, int64_t> ids;
        for (const std::string& p : all) {
            // Rows without an id: the orphans, one file of the inner folder and the look-alikes.
            const bool bare = p.starts_with("/r/orph") || p.ends_with("z.txt") ||
                              p == "/r/aXYZb/g.txt" || p == "/r/photos/p.jpg";
            ids[p] = folder_removal_add_file(h, p, !bare);
        }
        int resets = 0;
        h.state().reset_summary_counts = [&resets](const AppHandle&) { ++resets; };
        auto done = remove_and_wait(h, c.remove);
        ASSERT_TRUE(done);
        EXPECT_EQ(dump_json(*done), dump_json(Json{{"path", c.remove}, {"error", nullptr}}));
        EXPECT_EQ(resets, 1);
        std::set<std::string> kept = all;
        std::set<int64_t> kept_ids;
        for (const std::string& g : c.gone) kept.erase(g);
        for (const std::string& k : kept) kept_ids.insert(ids[k]);
        EXPECT_EQ(file_paths(h), kept);
        EXPECT_EQ(vector_ids(*h.state().vector_store), kept_ids);
        EXPECT_EQ(vector_ids(*h.state().clip_vector_store), kept_ids);
        // Saved only when rows went.
        EXPECT_EQ(std::filesystem::exists(h.data_dir() / "vectors.bin"), !c.gone.empty());
        const std::vector<FolderRecord> folders = h.db().get_folders().value();
        for (const FolderRecord& f : folders) EXPECT_NE(f.path, c.remove);
        // Every kept row inside a registered folder carries an id.
        auto bare = h.db().query_list<std::string>(
            "SELECT path FROM files WHERE folder_id IS NULL AND path LIKE '/r/outer/%'", {},
            [](RowReader& r) { return r.text(); });
        EXPECT_THAT(*bare, ::testing::IsEmpty());
    }
}

TEST(FolderRemoval, TheQuickHalfTouchesOnlyWhatTheFolderHas) {
    CommandHarness h;
    ASSERT_TRUE(h.db().insert_folder("/q/idle"));
    ASSERT_TRUE(h.db().insert_folder("/q/pending"));
    h.queue().enqueue_at("/q/pending", std::nullopt);

    // Neither queued nor indexed: no queue announcement, no progress record.
    const size_t announced = h.payloads("index-queue-state").size();
    ASSERT_TRUE(remove_and_wait(h, "/q/idle"));
    EXPECT_EQ(h.payloads("index-queue-state").size(), announced);
    EXPECT_THAT(h.payloads("indexing-progress"), ::testing::IsEmpty());
    EXPECT_EQ(*h.state().indexing_control.state, kIndexingRunning);

    // A pending folder leaves the queue, announced.
    ASSERT_TRUE(remove_and_wait(h, "/q/pending"));
    EXPECT_TRUE(h.queue().is_empty());
    EXPECT_EQ(h.payloads("index-queue-state").size(), announced + 1);
    EXPECT_THAT(h.payloads("indexing-progress"), ::testing::IsEmpty());
    EXPECT_EQ(h.text("get_folders"), "[]");
    // No file rows: nothing saved.
    EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "vectors.bin"));

    // A path no folder command would take is refused before anything changes.
    ASSERT_TRUE(h.db().insert_folder("/q/kept"));
    EXPECT_EQ(h.text("remove_folder", {{"path", "q/kept"}}),
              "error: not an absolute folder path: q/kept");
    EXPECT_EQ(h.db().get_folders()->size(), 1u);
}

TEST(FolderRemoval, AFailingDeleteIsTheCommandsErrorOrTheEventsError) {
    CommandHarness h;
    ASSERT_TRUE(h.db().insert_folder("/f/a"));
    folder_removal_add_file(h, "/f/a/one.txt");
    h.fail_statements("no_folder_delete", "DELETE", "folders");
    const std::string refused = h.text("remove_folder", {{"path", "/f/a"}});
    EXPECT_THAT(refused, ::testing::StartsWith("error: "));
    EXPECT_THAT(refused, ::testing::HasSubstr("refused by test"));
    EXPECT_THAT(h.payloads("folder-cleanup-complete"), ::testing::IsEmpty());
    h.drop_trigger("no_folder_delete");

    h.fail_statements("no_file_delete", "DELETE", "files");
    auto done = remove_and_wait(h, "/f/a");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["path"], "/f/a");
    ASSERT_TRUE((*done)["error"].is_string()) << *done;
    EXPECT_THAT((*done)["error"].get<std::string>(), ::testing::HasSubstr("refused by test"));
    EXPECT_EQ(file_paths(h), std::set<std::string>{"/f/a/one.txt"});
    EXPECT_EQ(vector_ids(*h.state().vector_store).size(), 1u);
}

// A folder run that writes one row, then holds (deaf to the stop) until let go, then writes a
// late row and ends.
struct WritingRun {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> saw_stop{false};

    indexer::FolderRun run(const CommandHarness& h) {
        return [this, &h](const std::string& root, const IndexingControl& control,
                          const indexer::ProgressCallback&, std::stop_token stop) -> Status {
            folder_removal_add_file(h, root + "/early.txt");
            started = true;
            while (!release && !stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            saw_stop = control.state->load() == kIndexingStopped;
            folder_removal_add_file(h, root + "/late.txt");
            return {};
        };
    }
};

void start_worker(CommandHarness& h, WritingRun& run) {
    h.state().model_slots.set_embedder(std::make_shared<testing::FakeTextEmbedder>());
    h.headless().start_queue_worker([&](indexer::IndexQueueDeps& deps) {
        deps.run = run.run(h);
        deps.periods.embedder_poll = std::chrono::milliseconds(5);
        deps.diagnostics = [](std::string_view) {};
    });
}

TEST(FolderRemoval, AFolderBeingIndexedIsCleanedAfterItsRunHandsBack) {
    CommandHarness h;
    WritingRun run;
    start_worker(h, run);
    ASSERT_EQ(h.text("add_folder", {{"path", "/i/a"}}), "1");
    ASSERT_TRUE(testing::eventually([&] { return run.started.load(); }));
    ASSERT_TRUE(h.db().set_folder_indexing_in_progress("/i/a", true));
    const size_t from = h.events().size();
    EXPECT_EQ(h.text("remove_folder", {{"path", "/i/a"}}), "null");
    EXPECT_EQ(*h.state().indexing_control.state, kIndexingStopped);
    EXPECT_EQ(h.payloads("indexing-progress").back()["stage"], "stopped");
    // The row is gone at once; its files wait for the run.
    EXPECT_EQ(h.text("get_folders"), "[]");
    EXPECT_FALSE(h.wait_event("folder-cleanup-complete", from, std::chrono::milliseconds(200)));
    EXPECT_EQ(file_paths(h).size(), 1u);
    run.release = true;
    ASSERT_TRUE(h.wait_event("folder-cleanup-complete", from));
    EXPECT_TRUE(run.saw_stop.load());
    EXPECT_THAT(file_paths(h), ::testing::IsEmpty());
    EXPECT_THAT(vector_ids(*h.state().vector_store), ::testing::IsEmpty());
}

TEST(FolderRemoval, PastTheWaitASecondPassTakesTheRowsTheRunWroteLate) {
    CommandHarness h;
    h.state().hand_back_limit = std::chrono::milliseconds(30);
    WritingRun run;
    start_worker(h, run);
    ASSERT_EQ(h.text("add_folder", {{"path", "/i/b"}}), "1");
    ASSERT_TRUE(testing::eventually([&] { return run.started.load(); }));
    auto done = remove_and_wait(h, "/i/b");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["error"], nullptr);
    EXPECT_THAT(file_paths(h), ::testing::IsEmpty());
    run.release = true;
    ASSERT_TRUE(testing::eventually([&] { return h.queue().is_empty(); }));
    // The late row (and its vectors) go once the run has handed its item back.
    EXPECT_TRUE(testing::eventually(
        [&] { return file_paths(h).empty() && vector_ids(*h.state().vector_store).empty(); }));
}

}  // namespace
}  // namespace vantorel
