// `TreeNotifier`: recursive file-system notifications over inotify(7). It keeps one watch per
// directory of each watched tree, adds the watches of directories created or moved in as
// they appear (reporting the files already inside them), keeps the watches of a directory
// moved within a tree under their new paths, and hands every changed path to its sink.
//
// One reader thread, started by `create`, polls the inotify descriptor and an eventfd that
// ends it; the sink runs on that thread and must not block (the watcher pushes into an
// unbounded channel). `add_tree`, `remove_tree` and the queries may be called from any thread;
// the watch tables are guarded by one short-held lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace vantorel::discovery {

// What the notifier reports: a path that changed (created, written, removed, moved away or
// in), or that events were lost because the kernel's queue overflowed.
struct Notice {
    enum class Kind { Path, Overflow };
    Kind kind = Kind::Path;
    std::string path;

    bool operator==(const Notice&) const = default;
};
using NoticeSink = std::function<void(Notice)>;

// Whether a directory below a tree's root gets a watch (its path); the root is always watched.
using DirFilter = std::function<bool(std::string_view dir_path)>;

// The system calls the notifier makes, replaceable by tests: adding a watch (returns the
// watch descriptor, or -1 with errno set) and reading the event buffer.
struct NotifierCalls {
    std::function<int(int fd, const char* path, uint32_t mask)> add_watch;  // empty: the kernel's
    std::function<ssize_t(int fd, void* buf, size_t len)> read_events;      // empty: read(2)
};

// The mask of every directory watch.
uint32_t tree_watch_mask();

// The kernel's per-user watch limit (/proc/sys/fs/inotify/max_user_watches); none when it
// cannot be read.
std::optional<uint64_t> max_user_watches();

class TreeNotifier {
  public:
    // Opens the inotify instance and starts the reader thread.
    static Result<std::unique_ptr<TreeNotifier>> create(NoticeSink sink, NotifierCalls calls = {});
    ~TreeNotifier();  // ends the reader thread and removes every watch
    TreeNotifier(const TreeNotifier&) = delete;
    TreeNotifier& operator=(const TreeNotifier&) = delete;

    // Watches `root` and every directory below it that `filter` accepts (links are not
    // followed). An error when the root itself cannot be watched. When the watch limit is
    // reached below the root, the tree is listed as partly watched and a warning is logged
    // once for it; the rest of the tree stays unwatched. Existing files are not reported.
    Status add_tree(const std::string& root, DirFilter filter);
    // Removes the watches that only this tree holds; errors are ignored.
    void remove_tree(const std::string& root);

    // Trees below which the watch limit left directories unwatched, by root path.
    std::vector<std::string> partly_watched() const;
    // The number of watched directories.
    size_t watch_count() const;
    // The watched directory paths of a tree (for tests and the dev tool).
    std::vector<std::string> watched_dirs(const std::string& root) const;

  private:
    struct Tree {
        DirFilter filter;
        bool partly = false;  // the watch limit was met below this root
    };
    struct Watch {
        std::string path;
        std::set<std::string> roots;  // the trees this directory belongs to
    };
    struct PendingMove {
        uint32_t cookie = 0;
        std::string path;
        bool is_dir = false;
    };

    TreeNotifier(UniqueFd inotify, UniqueFd wake, NoticeSink sink, NotifierCalls calls);

    void run();
    void handle_buffer(const char* data, size_t len);
    void handle_event(int wd, uint32_t mask, uint32_t cookie, std::string_view name);
    void flush_pending_move();
    // Adds watches on `dir` and below for `root`; with `report`, every file met is reported.
    // Returns false when `dir` itself could not be watched (errno in `error`).
    bool watch_subtree(const std::string& root, const std::string& dir, bool report, int& error);
    void note_watch_limit(const std::string& root);
    // Removes the watches of `dir` and everything below it from the tables, and from the
    // kernel when `kernel` is set.
    void drop_watches_below(const std::string& dir, bool kernel);
    void rename_watches(const std::string& from, const std::string& to);
    // The deepest tree of a watch; empty when none.
    std::string deepest_root(const Watch& w) const;  // needs mutex_

    int add_watch(const char* path);

    UniqueFd inotify_;
    UniqueFd wake_;
    const NoticeSink sink_;
    const NotifierCalls calls_;

    mutable std::mutex mutex_;
    std::map<int, Watch> watches_;        // guarded by mutex_: by watch descriptor
    std::map<std::string, int> by_path_;  // guarded by mutex_: directory path -> descriptor
    std::map<std::string, Tree> trees_;   // guarded by mutex_: by root path

    std::optional<PendingMove> pending_move_;  // reader thread only
    std::jthread reader_;
};

}  // namespace vantorel::discovery
