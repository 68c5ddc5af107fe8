#include "discovery/file_watcher.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "discovery/index_calls.h"
#include "discovery_fixture.h"
#include "fakes/fake_models.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace vantorel::discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;

using testing::eventually;

class WatcherTest : public DiscoveryFixture {
  protected:
    // Before the members its loop reports to, also when a test ended early.
    void TearDown() override { watcher_.reset(); }

    void start(std::chrono::milliseconds window = 300ms, NotifierCalls calls = {},
               ReindexFile real = {}, std::optional<scope::WalkHost> walk_host = {}) {
        WatcherDeps deps;
        deps.walk_host = std::move(walk_host);
        deps.pipeline = &pipeline_;
        deps.runtime = &runtime_;
        deps.events = events_;
        deps.reindex = real ? std::move(real) : reindex();
        deps.window = window;
        deps.clock = clock_;
        window_ = window;
        deps.notifier_calls = std::move(calls);
        deps.on_notice = [this](const Notice& n) {
            std::lock_guard lock(mutex_);
            noticed_.push_back(n.path);
            window_open_ = true;
            last_notice_ = std::chrono::steady_clock::now();
        };
        deps.on_window_closed = [this] {
            std::lock_guard lock(mutex_);
            window_open_ = false;
        };
        deps.sweep_folder = [this](const std::string& f) {
            std::lock_guard lock(mutex_);
            swept_.push_back(f);
        };
        deps.on_handled = [this](const std::string& path, std::string_view action) {
            std::lock_guard lock(mutex_);
            actions_.emplace_back(path, action);
        };
        watcher_ = std::move(FileWatcher::create(std::move(deps))).value();
    }

    // The payloads of "watcher-event" of one type, in order.
    std::vector<uint64_t> counts(const std::string& type) {
        std::vector<uint64_t> out;
        for (const auto& e : events_->named(kWatcherEventName)) {
            EXPECT_TRUE(e.payload["path"].is_null());
            if (e.payload["event_type"] == type)
                out.push_back(e.payload["files_processed"].get<uint64_t>());
        }
        return out;
    }
    // The batching window runs on the fake clock: it closes only when a test moves the clock.
    // A file's reports can come in more than one read of the kernel's queue, so the clock is
    // moved only once no report came for a moment.
    bool quiet() {
        std::lock_guard lock(mutex_);
        return std::chrono::steady_clock::now() - last_notice_ > 30ms;
    }
    bool window_open() {
        std::lock_guard lock(mutex_);
        return window_open_;
    }
    // Waits for `done`, closing each window once its reports have come.
    bool eventually_closing(const std::function<bool()>& done) {
        return eventually([&] {
            if (done()) return true;
            if (window_open() && quiet()) clock_->advance(window_);
            return false;
        });
    }
    bool wait_reindexed(size_t n) {
        return eventually_closing([&] { return counts("reindexed").size() >= n; });
    }
    // Waits until the loop has taken a report of `path` and no other came for a moment.
    bool wait_noticed(const fs::path& path) {
        return eventually([&] {
            std::lock_guard lock(mutex_);
            return std::find(noticed_.begin(), noticed_.end(), path.string()) != noticed_.end() &&
                   std::chrono::steady_clock::now() - last_notice_ > 30ms;
        });
    }
    // Once reports stop, closes the open window (if any) and waits until the loop is done
    // with it.
    bool close_window() {
        if (!eventually([&] { return quiet(); })) return false;
        if (window_open()) clock_->advance(window_);
        return eventually([&] { return !window_open(); });
    }
    std::vector<std::pair<std::string, std::string>> actions() {
        std::lock_guard lock(mutex_);
        return actions_;
    }
    std::vector<std::string> swept() {
        std::lock_guard lock(mutex_);
        return swept_;
    }

    std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(TimePoint{});
    std::chrono::nanoseconds window_{};
    std::unique_ptr<FileWatcher> watcher_;
    std::mutex mutex_;
    std::vector<std::string> noticed_;                          // guarded by mutex_
    bool window_open_ = false;                                  // guarded by mutex_
    std::chrono::steady_clock::time_point last_notice_;         // guarded by mutex_
    std::vector<std::pair<std::string, std::string>> actions_;  // guarded by mutex_
    std::vector<std::string> swept_;                            // guarded by mutex_
};

TEST_F(WatcherTest, BurstsBecomeOneBatchAndDeletionsWin) {
    start();
    ASSERT_TRUE(watcher_->watch(root()).ok());
    for (int i = 0; i < 10; ++i) write_file(root_ / "notes.txt", "version " + std::to_string(i));
    // Created and removed inside the window: its last report found nothing, so a deletion.
    write_file(root_ / "brief.txt", "x");
    fs::remove(root_ / "brief.txt");
    ASSERT_TRUE(wait_reindexed(1));
    EXPECT_EQ(reindexed(), std::vector<std::string>{p("notes.txt")});
    EXPECT_EQ(counts("reindexing"), std::vector<uint64_t>{2});
    EXPECT_EQ(counts("reindexed"), std::vector<uint64_t>{2});
    const auto a = actions();
    EXPECT_NE(std::find(a.begin(), a.end(),
                        std::pair<std::string, std::string>{p("brief.txt"), "deleted"}),
              a.end());
    // Both files were written after the batch, the empty image store too.
    EXPECT_TRUE(fs::exists(dir_ / "vectors.bin"));
    EXPECT_TRUE(fs::exists(dir_ / "clip_vectors.bin"));
}

TEST_F(WatcherTest, WithTheRealReindexAFileIsIndexedChangedAndRemoved) {
    testing::must(db_.insert_folder(root()));
    start(200ms, {}, reindex_through(pipeline_, runtime_));
    ASSERT_TRUE(watcher_->watch(root()).ok());
    write_file(root_ / "memo.txt", "first words");
    ASSERT_TRUE(wait_reindexed(1));
    const auto chunk_text = [&] {
        const FileRecord f = testing::must(db_.get_file_by_path(p("memo.txt"))).value();
        const auto chunks = testing::must(db_.get_chunks_by_file(f.id));
        return chunks.empty() ? std::string() : chunks.front().text;
    };
    EXPECT_NE(chunk_text().find("first words"), std::string::npos);
    write_file(root_ / "memo.txt", "second words");
    ASSERT_TRUE(wait_reindexed(2));
    EXPECT_NE(chunk_text().find("second words"), std::string::npos);
    fs::remove(root_ / "memo.txt");
    ASSERT_TRUE(wait_reindexed(3));
    EXPECT_FALSE(has_row(p("memo.txt")));
}

TEST_F(WatcherTest, KnowsTheWholeComputerRootsOfItsOwnIndex) {
    testing::must(db_.insert_folder("/pc"));
    testing::must(db_.set_folder_scope("/pc", "whole_pc"));
    testing::must(db_.insert_folder(root()));
    start();
    EXPECT_TRUE(watcher_->whole_pc_roots().contains("/pc"));
    EXPECT_FALSE(watcher_->whole_pc_roots().contains(root()));
    // A plain folder is watched whole.
    ASSERT_TRUE(watcher_->watch(root()).ok());
    EXPECT_EQ(watcher_->watch_map().at(root()), (WatchEntry{root(), false}));
}

TEST_F(WatcherTest, TheWindowRunsFromTheFirstReport) {
    start(600ms);
    ASSERT_TRUE(watcher_->watch(root()).ok());
    write_file(root_ / "a.txt", "a");
    ASSERT_TRUE(wait_noticed(root_ / "a.txt"));
    clock_->advance(300ms);
    write_file(root_ / "b.txt", "b");  // joins the first batch
    ASSERT_TRUE(wait_noticed(root_ / "b.txt"));
    clock_->advance(300ms);  // the first report's deadline
    ASSERT_TRUE(eventually([&] { return !window_open(); }));
    clock_->advance(300ms);
    // 900 ms after the first report: past its deadline, though within 600 ms of the second.
    write_file(root_ / "c.txt", "c");
    ASSERT_TRUE(wait_reindexed(2));
    EXPECT_EQ(counts("reindexing"), (std::vector<uint64_t>{2, 1}));
    EXPECT_EQ(watcher_->batches(), 2u);
}

TEST_F(WatcherTest, AQuitWithABatchOpenEndsWithoutWaitingForTheWindow) {
    start(600ms);
    ASSERT_TRUE(watcher_->watch(root()).ok());
    write_file(root_ / "a.txt", "a");
    ASSERT_TRUE(wait_noticed(root_ / "a.txt"));
    // The clock stands still: a quit that waited for the window to close would never end.
    std::atomic<bool> gone{false};
    std::thread quit([this, &gone] {
        watcher_.reset();
        gone = true;
    });
    const bool ended = eventually([&gone] { return gone.load(); }, 5s);
    if (!ended) clock_->advance(1h);  // lets a waiting loop go, so the test can end
    quit.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(reindexed().empty());
}

TEST_F(WatcherTest, ReportsWhilePausedAreDropped) {
    start(200ms);
    ASSERT_TRUE(watcher_->watch(root()).ok());
    watcher_->set_paused(true);
    write_file(root_ / "during.txt", "p");
    ASSERT_TRUE(wait_noticed(root_ / "during.txt"));
    ASSERT_TRUE(close_window());
    watcher_->set_paused(false);
    write_file(root_ / "after.txt", "a");
    ASSERT_TRUE(wait_reindexed(1));
    EXPECT_EQ(reindexed(), std::vector<std::string>{p("after.txt")});
}

TEST_F(WatcherTest, FailedReindexesSaveNothingAndEmitNoReindexed) {
    start(200ms);
    ASSERT_TRUE(watcher_->watch(root()).ok());
    fail_on(p("bad.txt"));
    write_file(root_ / "bad.txt", "b");
    ASSERT_TRUE(eventually_closing([&] { return !reindexed().empty(); }));
    ASSERT_TRUE(eventually([&] { return !actions().empty(); }));
    ASSERT_TRUE(close_window());
    EXPECT_EQ(counts("reindexing"), std::vector<uint64_t>{1});
    EXPECT_TRUE(counts("reindexed").empty());
    EXPECT_FALSE(fs::exists(dir_ / "vectors.bin"));
    EXPECT_EQ(actions().front().second, "failed");
}

TEST_F(WatcherTest, EachBatchTakesTheTextEmbedderInItsSlotNow) {
    // After a model change a batch must not write vectors of the old model (maybe of another
    // size).
    auto first = std::make_shared<testing::FakeTextEmbedder>(4);
    auto second = std::make_shared<testing::FakeTextEmbedder>(8);
    slots_.set_embedder(first);
    start(200ms);
    ASSERT_TRUE(watcher_->watch(root()).ok());
    write_file(root_ / "a.txt", "a");
    ASSERT_TRUE(wait_reindexed(1));
    slots_.set_embedder(second);
    write_file(root_ / "b.txt", "b");
    ASSERT_TRUE(wait_reindexed(2));
    EXPECT_EQ(embedders(), (std::vector<const indexer::TextEmbedder*>{first.get(), second.get()}));
}

TEST_F(WatcherTest, NestedFoldersWrittenAtOnceAreAllIndexed) {
    start();
    ASSERT_TRUE(watcher_->watch(root()).ok());
    fs::create_directories(root_ / "a/b/c");
    write_file(root_ / "a/one.txt", "1");
    write_file(root_ / "a/b/two.txt", "2");
    write_file(root_ / "a/b/c/three.txt", "3");
    ASSERT_TRUE(wait_reindexed(1));
    ASSERT_TRUE(eventually_closing([&] {
        return has_row(p("a/one.txt")) && has_row(p("a/b/two.txt")) &&
               has_row(p("a/b/c/three.txt"));
    }));
    // Each file once, although it was reported by its event and by its folder's scan.
    auto r = reindexed();
    std::sort(r.begin(), r.end());
    EXPECT_EQ(std::adjacent_find(r.begin(), r.end()), r.end());
}

TEST_F(WatcherTest, FoldersRemovedOrMovedTakeTheirRowsAlong) {
    fs::create_directories(root_ / "old");
    fs::create_directories(root_ / "kept");
    fs::create_directories(dir_ / "incoming/deeper");
    write_file(dir_ / "incoming/deeper/new.txt", "n");
    for (const char* f : {"old/x.txt", "old/y.txt", "kept/z.txt", "kept/w.txt"}) {
        write_file(root_ / f, "t");
        add_row(p(f));
    }
    add_row(p("old/ghost.txt"));  // no file: only the folder's removal can take it
    add_row(p("renamed.txt"));
    write_file(root_ / "renamed.txt", "r");
    start();
    ASSERT_TRUE(watcher_->watch(root()).ok());

    fs::remove_all(root_ / "old");                              // rm -rf
    fs::rename(root_ / "kept", dir_ / "elsewhere");             // mv out of the tree
    fs::rename(dir_ / "incoming", root_ / "incoming");          // mv into the tree
    fs::rename(root_ / "renamed.txt", root_ / "new-name.txt");  // a move pair
    // Everything happens within one window, so one batch does it all.
    ASSERT_TRUE(wait_reindexed(1));
    for (const char* gone :
         {"old/x.txt", "old/y.txt", "old/ghost.txt", "kept/z.txt", "kept/w.txt", "renamed.txt"})
        EXPECT_FALSE(has_row(p(gone))) << gone;
    EXPECT_TRUE(has_row(p("incoming/deeper/new.txt")));
    EXPECT_TRUE(has_row(p("new-name.txt")));
    // The vectors of the six rows went with them.
    EXPECT_EQ(text_vectors(), 0u);
    EXPECT_EQ(image_vectors(), 0u);
}

TEST_F(WatcherTest, AQuitDuringTheWalkOfAMovedInTreeEndsTheWalk) {
    // A large tree moved in under a home-scoped folder, walked by a host whose per-file test
    // is slow, as on a network or cloud-backed disk: the walk alone would take about a minute.
    const fs::path incoming = dir_ / "incoming";
    for (int d = 0; d < 50; ++d) {
        const fs::path sub = incoming / ("d" + std::to_string(d));
        fs::create_directories(sub);
        for (int f = 0; f < 1000; ++f)
            std::ofstream(sub / ("f" + std::to_string(f) + ".txt")) << 'x';
    }
    testing::must(db_.insert_folder(root()));
    testing::must(db_.set_folder_scope(root(), "home"));
    std::atomic<int> tested{0};
    scope::WalkHost host = scope::WalkHost::current();
    host.is_dataless = [&tested](const struct stat&) {
        tested.fetch_add(1);
        std::this_thread::sleep_for(1ms);
        return false;
    };
    // The folder's own report joins its files' reports: the window is closed only after it.
    start(5s, {}, {}, host);
    ASSERT_TRUE(watcher_->watch(root()).ok());
    fs::rename(incoming, root_ / "incoming");
    // The folder's own report comes after those of the files its arrival scan met.
    ASSERT_TRUE(wait_noticed(root_ / "incoming"));
    ASSERT_TRUE(eventually_closing([&] { return tested.load() > 0; }));

    const auto quit = std::chrono::steady_clock::now();
    watcher_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - quit, 1s);
    EXPECT_LT(tested.load(), 50000);
    EXPECT_TRUE(reindexed().empty());
}

TEST_F(WatcherTest, AFolderWithoutRowsOfItsOwnKeepsThemWhenTheRootIsGone) {
    // Rows below a folder whose files are not on disk: only the folder's own report can
    // remove them.
    fs::create_directories(root_ / "sub");
    add_row(p("sub/a.txt"));
    start(200ms);
    ASSERT_TRUE(watcher_->watch(root()).ok());
    // Like a drive that went away: the folder goes with its root.
    fs::remove_all(root_);
    ASSERT_TRUE(wait_reindexed(1));
    EXPECT_TRUE(has_row(p("sub/a.txt")));
    EXPECT_EQ(text_vectors(), 1u);
}

TEST_F(WatcherTest, ALateReportForAnUnwatchedFolderIsDropped) {
    start(300ms);
    ASSERT_TRUE(watcher_->watch(root()).ok());
    write_file(root_ / "late.txt", "l");
    watcher_->unwatch(root());
    ASSERT_TRUE(close_window());
    EXPECT_TRUE(reindexed().empty());
    EXPECT_EQ(watcher_->batches(), 0u);
    EXPECT_TRUE(watcher_->watched_paths().empty());
}

TEST_F(WatcherTest, AnOverflowSweepsEveryWatchedFolder) {
    std::atomic<bool> inject{false};
    NotifierCalls calls;
    calls.read_events = [&](int fd, void* buf, size_t len) -> ssize_t {
        const ssize_t n = ::read(fd, buf, len);
        if (n > 0 && inject.exchange(false)) {
            inotify_event ev{};
            ev.wd = -1;
            ev.mask = IN_Q_OVERFLOW;
            std::memcpy(buf, &ev, sizeof ev);
            return sizeof ev;
        }
        return n;
    };
    testing::LogCapture log;
    start(200ms, calls);
    const fs::path second = dir_ / "second";
    fs::create_directories(second);
    ASSERT_TRUE(watcher_->watch(root()).ok());
    ASSERT_TRUE(watcher_->watch(second.string()).ok());
    inject = true;
    write_file(root_ / "lost.txt", "l");
    ASSERT_TRUE(eventually_closing([&] { return swept().size() == 2; }));
    auto s = swept();
    std::sort(s.begin(), s.end());
    EXPECT_EQ(s, (std::vector<std::string>{root(), second.string()}));
    EXPECT_EQ(log.count("overflowed"), 1u);
}

TEST_F(WatcherTest, TheWatchLimitIsListedNotDropped) {
    fs::create_directories(root_ / "one");
    fs::create_directories(root_ / "two");
    NotifierCalls calls;
    std::atomic<int> made{0};
    calls.add_watch = [&](int fd, const char* path, uint32_t mask) {
        if (++made > 1) {
            errno = ENOSPC;
            return -1;
        }
        return inotify_add_watch(fd, path, mask);
    };
    start(200ms, calls);
    ASSERT_TRUE(watcher_->watch(root()).ok());
    EXPECT_EQ(watcher_->partly_watched(), std::vector<std::string>{root()});
    EXPECT_EQ(watcher_->watched_paths(), std::set<std::string>{root()});
}

TEST_F(WatcherTest, RegisteringAgainKeepsOneWatchAndCanMakeItExplicit) {
    testing::LogCapture log;
    start();
    ASSERT_TRUE(watcher_->register_watch(root(), {"/", true}).ok());
    ASSERT_TRUE(watcher_->register_watch(root(), {"/", true}).ok());
    EXPECT_EQ(watcher_->watch_map().at(root()), (WatchEntry{"/", true}));
    ASSERT_TRUE(watcher_->register_watch(root(), {root(), false}).ok());
    EXPECT_EQ(watcher_->watch_map().at(root()), (WatchEntry{root(), false}));
    EXPECT_EQ(watcher_->watch_map().size(), 1u);
    EXPECT_EQ(log.count("Watching folder: "), 1u);
    EXPECT_EQ(log.count("is now explicit (was a whole-PC everyday root)"), 1u);
}

TEST_F(WatcherTest, UnwatchingAWholeComputerRootRemovesItsEverydayFolders) {
    for (const char* d : {"docs", "photos", "usr", "proc"}) fs::create_directories(root_ / d);
    start();
    ASSERT_TRUE(watcher_->watch_scoped(root(), true).ok());
    const WatchMap map = watcher_->watch_map();
    EXPECT_EQ(map.size(), 2u);  // usr and proc are system folders
    EXPECT_TRUE(map.contains(p("docs")));
    EXPECT_EQ(map.at(p("photos")), (WatchEntry{root(), true}));
    EXPECT_EQ(watcher_->watched_paths(), std::set<std::string>{root()});
    watcher_->unwatch(root());
    EXPECT_TRUE(watcher_->watch_map().empty());
    EXPECT_TRUE(watcher_->watched_paths().empty());
}

TEST(WatcherFilter, WhichReportedPathsAreHandled) {
    const WatchMap map = {
        {"/w", {"/w", false}}, {"/pc/docs", {"/pc", true}}, {"/w/inner", {"/w/inner", false}}};
    const std::vector<std::string> users = {"me"};
    const std::optional<fs::path> home = fs::path("/home/me");
    struct Case {
        const char* path;
        bool dir;
        bool indexable;
    } cases[] = {
        {"/w/report.txt", false, true},
        {"/w/.draft.txt", false, false},
        {"/w/~lock.docx", false, false},
        {"/w/node_modules.txt", false, true},
        {"/w/sub/NODE_MODULES/x.js", false, false},
        {"/w/sub/Build/x.c", false, false},
        {"/w/.hidden/x.txt", false, false},
        {"/w/keys/id.pem", false, false},
        {"/w/photos", true, true},
        {"/w", true, true},
        {"/elsewhere/x.txt", false, false},  // no watched root holds it
        {"/w2/x.txt", false, false},
        {"/pc/docs/letter.txt", false, true},
        {"/pc/docs/blob.xyz", false, false},  // unsupported type under an everyday folder
        {"/pc/docs/README", false, true},
        {"/w/blob.xyz", false, true},  // explicit folders take every type here
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_indexable_path(c.path, c.dir, map, users, home), c.indexable) << c.path;
}

TEST(WatcherFilter, WholeComputerRootsAndChangeKinds) {
    WholePcRoots roots;
    roots.set({"/a", "/b"});
    EXPECT_TRUE(roots.contains("/a"));
    roots.note_folder_scope("/a", false);
    roots.note_folder_scope("/c", true);
    EXPECT_FALSE(roots.contains("/a"));
    EXPECT_TRUE(roots.contains("/c"));
    EXPECT_FALSE(roots.contains("/b/"));

    testing::TempDir dir;
    write_file(dir / "x", "x");
    PendingBatch batch;
    classify_change((dir / "x").string(), batch);
    classify_change((dir / "missing").string(), batch);
    EXPECT_EQ(batch.at((dir / "x").string()), ChangeType::Changed);
    EXPECT_EQ(batch.at((dir / "missing").string()), ChangeType::Deleted);
    fs::remove(dir / "x");
    classify_change((dir / "x").string(), batch);
    EXPECT_EQ(batch.at((dir / "x").string()), ChangeType::Deleted);
}

}  // namespace
}  // namespace vantorel::discovery
