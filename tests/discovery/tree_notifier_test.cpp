#include "discovery/tree_notifier.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vantorel::discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// Collects what the notifier reports, for waiting on from the test thread.
class Collector {
  public:
    NoticeSink sink() {
        return [this](Notice n) {
            std::lock_guard lock(mutex_);
            if (n.kind == Notice::Kind::Overflow) {
                ++overflows_;
            } else {
                paths_.insert(n.path);
            }
            cv_.notify_all();
        };
    }
    // Waits until every path of `want` was reported (at most 5 s).
    bool wait_paths(const std::set<std::string>& want) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [&] {
            return std::includes(paths_.begin(), paths_.end(), want.begin(), want.end());
        });
    }
    bool wait_overflow() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [&] { return overflows_ > 0; });
    }
    std::set<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        paths_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::set<std::string> paths_;  // guarded by mutex_
    int overflows_ = 0;            // guarded by mutex_
};

using testing::eventually;

class TreeNotifierTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(root_); }
    std::unique_ptr<TreeNotifier> start(NotifierCalls calls = {}) {
        auto n = TreeNotifier::create(collector_.sink(), std::move(calls));
        EXPECT_TRUE(n.ok());
        return std::move(n).value();
    }
    std::string p(const std::string& rel) const { return (root_ / rel).string(); }
    bool watched(const TreeNotifier& n, const std::string& rel) const {
        const auto dirs = n.watched_dirs(root_.string());
        return std::find(dirs.begin(), dirs.end(), p(rel)) != dirs.end();
    }

    TempDir dir_;
    fs::path root_ = dir_ / "root";
    Collector collector_;
};

TEST_F(TreeNotifierTest, NestedFoldersCreatedAtOnceAreWatchedAndTheirFilesReported) {
    fs::create_directories(root_ / "old");
    auto n = start();
    ASSERT_TRUE(n->add_tree(root_.string(), {}).ok());
    EXPECT_EQ(n->watch_count(), 2u);

    // Files written into folders the notifier has not seen yet: the scan of a new folder
    // reports what its watch was too late for.
    fs::create_directories(root_ / "a/b/c");
    write_file(root_ / "a/one.txt", "1");
    write_file(root_ / "a/b/two.txt", "2");
    write_file(root_ / "a/b/c/three.txt", "3");
    write_file(root_ / "old/four.txt", "4");
    EXPECT_TRUE(collector_.wait_paths(
        {p("a"), p("a/one.txt"), p("a/b/two.txt"), p("a/b/c/three.txt"), p("old/four.txt")}));
    EXPECT_TRUE(eventually([&] { return watched(*n, "a/b/c"); }));

    collector_.clear();
    write_file(root_ / "a/b/c/five.txt", "5");
    EXPECT_TRUE(collector_.wait_paths({p("a/b/c/five.txt")}));
}

TEST_F(TreeNotifierTest, MovesAndRemovalsKeepTheWatchTablesTrue) {
    fs::create_directories(root_ / "inner/deep");
    fs::create_directories(dir_ / "outside/sub");
    write_file(dir_ / "outside/sub/x.txt", "x");
    write_file(root_ / "f.txt", "f");
    auto n = start();
    ASSERT_TRUE(n->add_tree(root_.string(), {}).ok());

    // A file renamed in the tree: both names.
    fs::rename(root_ / "f.txt", root_ / "g.txt");
    EXPECT_TRUE(collector_.wait_paths({p("f.txt"), p("g.txt")}));

    // A folder moved within the tree: its watches carry the new paths.
    fs::rename(root_ / "inner", root_ / "renamed");
    EXPECT_TRUE(collector_.wait_paths({p("inner"), p("renamed")}));
    EXPECT_TRUE(eventually([&] { return watched(*n, "renamed/deep") && !watched(*n, "inner"); }));
    write_file(root_ / "renamed/deep/new.txt", "n");
    EXPECT_TRUE(collector_.wait_paths({p("renamed/deep/new.txt")}));

    // Moved out: reported, and no watch is left on it.
    fs::rename(root_ / "renamed", dir_ / "gone");
    EXPECT_TRUE(collector_.wait_paths({p("renamed")}));
    EXPECT_TRUE(eventually([&] { return n->watch_count() == 1; }));
    collector_.clear();
    write_file(dir_ / "gone/deep/later.txt", "l");

    // Moved in: watched at once, with its files reported.
    fs::rename(dir_ / "outside", root_ / "arrived");
    EXPECT_TRUE(collector_.wait_paths({p("arrived"), p("arrived/sub/x.txt")}));
    EXPECT_TRUE(eventually([&] { return watched(*n, "arrived/sub"); }));

    // Removed with everything below: the folder is reported and its watches go.
    std::error_code ec;
    fs::remove_all(root_ / "arrived", ec);
    EXPECT_TRUE(collector_.wait_paths({p("arrived")}));
    EXPECT_TRUE(eventually([&] { return n->watch_count() == 1; }));
    for (const std::string& path : collector_.paths())
        EXPECT_EQ(path.find("gone"), std::string::npos) << path;
}

TEST_F(TreeNotifierTest, FilteredFoldersGetNoWatch) {
    fs::create_directories(root_ / "node_modules/pkg");
    fs::create_directories(root_ / "src");
    auto n = start();
    const DirFilter filter = [](std::string_view d) {
        return fs::path(d).filename() != "node_modules";
    };
    ASSERT_TRUE(n->add_tree(root_.string(), filter).ok());
    EXPECT_TRUE(watched(*n, "src"));
    EXPECT_FALSE(watched(*n, "node_modules"));
    write_file(root_ / "node_modules/pkg/index.js", "x");
    write_file(root_ / "src/main.c", "y");
    EXPECT_TRUE(collector_.wait_paths({p("src/main.c")}));
    EXPECT_FALSE(collector_.paths().contains(p("node_modules/pkg/index.js")));
}

TEST_F(TreeNotifierTest, TheWatchLimitIsLoggedOnceAndListed) {
    for (const char* d : {"a", "b", "c", "d"}) fs::create_directories(root_ / d);
    testing::LogCapture log;
    std::atomic<int> calls{0};
    NotifierCalls limited;
    limited.add_watch = [&](int fd, const char* path, uint32_t mask) {
        if (++calls > 2) {
            errno = ENOSPC;
            return -1;
        }
        return inotify_add_watch(fd, path, mask);
    };
    auto n = start(limited);
    ASSERT_TRUE(n->add_tree(root_.string(), {}).ok());
    EXPECT_EQ(n->watch_count(), 2u);
    EXPECT_EQ(n->partly_watched(), std::vector<std::string>{root_.string()});
    // A second folder created later meets the limit again: still one warning.
    fs::create_directories(root_ / "e");
    EXPECT_TRUE(collector_.wait_paths({p("e")}));
    EXPECT_EQ(log.count("only partly watched"), 1u);
    EXPECT_EQ(log.count("max_user_watches"), 1u);

    // A root that cannot be watched at all is an error naming the limit.
    const fs::path other = dir_ / "other";
    fs::create_directories(other);
    Status st = n->add_tree(other.string(), {});
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("max_user_watches"), std::string::npos);
    EXPECT_EQ(n->partly_watched().size(), 1u);
}

TEST_F(TreeNotifierTest, AQueueOverflowIsReported) {
    std::atomic<bool> inject{false};
    NotifierCalls calls;
    calls.read_events = [&](int fd, void* buf, size_t len) -> ssize_t {
        if (inject.exchange(false)) {
            inotify_event ev{};
            ev.wd = -1;
            ev.mask = IN_Q_OVERFLOW;
            std::memcpy(buf, &ev, sizeof ev);
            // Drain the real event that woke the reader, so it does not spin.
            char scratch[4096];
            while (::read(fd, scratch, sizeof scratch) > 0) {
            }
            return sizeof ev;
        }
        return ::read(fd, buf, len);
    };
    auto n = start(calls);
    ASSERT_TRUE(n->add_tree(root_.string(), {}).ok());
    inject = true;
    write_file(root_ / "wake.txt", "w");
    EXPECT_TRUE(collector_.wait_overflow());
}

}  // namespace
}  // namespace vantorel::discovery
