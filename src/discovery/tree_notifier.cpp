/*
 * Turns inotify events from directory trees into path notices for a sink. inotify watches single
 * directories, so every accepted directory below a root gets its own watch, found by descriptor in
 * watches_ and by path in by_path_; the two maps and trees_ change together under mutex_. One
 * reader thread waits on the inotify descriptor and an eventfd, splits what it reads into events,
 * and adds, renames or drops watches as directories appear, move and vanish. Trees are added and
 * removed by callers on their own threads. The sink runs on the reader thread with no lock held,
 * and the half-finished move in pending_move_ belongs to that thread alone.
 */
#include "discovery/tree_notifier.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/logging.h"

namespace vantorel::discovery {
namespace {

constexpr const char* kTreeNotifierLogTarget = "app_lib::watcher";

// Events that can still pair with a move away wait this long for their partner.
constexpr int kMovePairWaitMs = 10;

// Adds a slash only where one is missing, so "/" and "a" give "/a" rather than "//a".
std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// A plain prefix test is not enough: "/a/bc" starts with "/a/b" but is not below it, so the next
// character must be a slash. The root "/" is its own case because its slash is already part of the
// prefix.
bool is_same_or_below(std::string_view path, std::string_view dir) {
    if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
    return path.size() == dir.size() || path[dir.size()] == '/' || dir == "/";
}

std::string watch_limit_text() {
    const std::optional<uint64_t> limit = max_user_watches();
    return limit ? std::to_string(*limit) : std::string("unknown");
}

}  // namespace

// IN_ONLYDIR makes the call fail for anything but a directory, which covers a path replaced
// between listing and watching. IN_DONT_FOLLOW keeps links from leading the watches out of the
// tree or into a loop. IN_EXCL_UNLINK ends reports about files that were unlinked but are still
// open.
uint32_t tree_watch_mask() {
    return IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
}

// Empty when the file cannot be opened or does not start with a number. The value is used only in
// messages.
std::optional<uint64_t> max_user_watches() {
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    uint64_t value = 0;
    if (in >> value) return value;
    return std::nullopt;
}

Result<std::unique_ptr<TreeNotifier>> TreeNotifier::create(NoticeSink sink, NotifierCalls calls) {
    // Non-blocking, because the reader drains the descriptor until a read finds nothing. A
    // blocking read there would keep it from ever returning to the poll and seeing the wake.
    UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify.valid()) return make_error("inotify_init1: {}", std::strerror(errno));
    UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake.valid()) return make_error("eventfd: {}", std::strerror(errno));
    std::unique_ptr<TreeNotifier> notifier(
        new TreeNotifier(std::move(inotify), std::move(wake), std::move(sink), std::move(calls)));
    // Started last, when the object is complete. The raw pointer stays valid when the unique_ptr
    // is moved, and the destructor joins the thread before any member goes.
    notifier->reader_ = std::jthread([raw = notifier.get()] { raw->run(); });
    return notifier;
}

TreeNotifier::TreeNotifier(UniqueFd inotify, UniqueFd wake, NoticeSink sink, NotifierCalls calls)
    : inotify_(std::move(inotify)),
      wake_(std::move(wake)),
      sink_(std::move(sink)),
      calls_(std::move(calls)) {}

// The reader can sleep in poll without a time limit and does not look at the jthread's stop token,
// so the write to the eventfd is what ends it; without it the join would hang. The notifier must
// not be destroyed from inside the sink, since the reader would then have to join itself.
TreeNotifier::~TreeNotifier() {
    const uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
        // The eventfd counter cannot overflow from one write; nothing else can fail here.
    }
    if (reader_.joinable()) reader_.join();
}

// A replacement call must behave like inotify_add_watch, returning a negative value and setting
// errno on failure, because watch_subtree reads errno right afterwards.
int TreeNotifier::add_watch(const char* path) {
    if (calls_.add_watch) return calls_.add_watch(inotify_.get(), path, tree_watch_mask());
    return inotify_add_watch(inotify_.get(), path, tree_watch_mask());
}

void TreeNotifier::run() {
    // Large enough for many events of maximal name length; aligned for inotify_event.
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        // Only a parked move needs a time limit. Otherwise the thread sleeps until an event or the
        // wake arrives.
        const int timeout = pending_move_ ? kMovePairWaitMs : -1;
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            VLOG_WARN(kTreeNotifierLogTarget, "File notifier: poll failed: {}",
                      std::strerror(errno));
            return;
        }
        // Tested before the events, so destruction is not held up by a full queue. Events still
        // unread are dropped.
        if (fds[1].revents != 0) return;
        // The time ran out with no event, so the other half of the move is not coming from a
        // watched directory.
        if (ready == 0) {
            flush_pending_move();
            continue;
        }
        for (;;) {
            const ssize_t n = calls_.read_events
                                  ? calls_.read_events(inotify_.get(), buf, sizeof buf)
                                  : ::read(inotify_.get(), buf, sizeof buf);
            // Covers an empty queue, which reads as EAGAIN, as well as errors. Both lead back to
            // the poll.
            if (n <= 0) break;
            handle_buffer(buf, static_cast<size_t>(n));
        }
    }
}

void TreeNotifier::handle_buffer(const char* data, size_t len) {
    size_t off = 0;
    while (off + sizeof(struct inotify_event) <= len) {
        struct inotify_event ev;
        std::memcpy(&ev, data + off, sizeof ev);
        const size_t name_at = off + sizeof ev;
        if (name_at + ev.len > len) break;
        // The name is NUL-padded to its length field.
        std::string_view name(data + name_at, ev.len);
        // An event about the watched directory itself has ev.len 0 and gives an empty name.
        name = name.substr(0, name.find('\0'));
        handle_event(ev.wd, ev.mask, ev.cookie, name);
        off = name_at + ev.len;
    }
}

void TreeNotifier::handle_event(int wd, uint32_t mask, uint32_t cookie, std::string_view name) {
    // Has to come before the lookup, because an overflow belongs to no watch and carries the
    // descriptor -1. The notice has no path: the lost events could have been anywhere in any tree.
    if ((mask & IN_Q_OVERFLOW) != 0) {
        flush_pending_move();
        sink_({Notice::Kind::Overflow, {}});
        return;
    }
    const bool is_dir = (mask & IN_ISDIR) != 0;
    // Only a folder's creation or arrival needs its tree and filter; a file's report needs its
    // folder's path alone, so the common path copies nothing else.
    const bool needs_tree = is_dir && (mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    std::string dir;
    std::string root;
    DirFilter filter;
    bool dir_is_root = false;
    {
        // Everything needed later is copied out under the lock, because the sink, the filter and
        // the watch functions run after it is released, and those functions lock mutex_
        // themselves.
        std::lock_guard lock(mutex_);
        auto it = watches_.find(wd);
        // Events can still be queued for a watch that was already dropped, and they are ignored
        // here.
        if (it == watches_.end()) return;
        dir = it->second.path;
        // The kernel has ended this watch, after a deletion for instance. The path entry goes only
        // if it still points to this descriptor, since the same path may by now be watched under a
        // newer one.
        if ((mask & IN_IGNORED) != 0) {
            auto p = by_path_.find(dir);
            if (p != by_path_.end() && p->second == wd) by_path_.erase(p);
            watches_.erase(it);
            return;
        }
        if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) dir_is_root = trees_.contains(dir);
        if (needs_tree) {
            root = deepest_root(it->second);
            if (auto t = trees_.find(root); t != trees_.end()) filter = t->second.filter;
        }
    }
    // The kernel removes these watches itself, so only the maps are cleaned.
    if ((mask & IN_UNMOUNT) != 0) {
        // The file system went away: its watches go, and nothing is reported as removed.
        drop_watches_below(dir, false);
        return;
    }
    if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        // Directories below a root were reported by their parent's event already.
        if (dir_is_root) {
            flush_pending_move();
            // A deleted root needs no cleanup here: the kernel follows the deletion with
            // IN_IGNORED, which removes the entry above.
            sink_({Notice::Kind::Path, dir});
            // A moved root would report the new place under the old paths.
            if ((mask & IN_MOVE_SELF) != 0) drop_watches_below(dir, true);
        }
        return;
    }
    const std::string full = name.empty() ? dir : join(dir, name);
    // The kernel gives both halves of one rename the same cookie. Any other event arriving first
    // settles the parked move as one that left the trees, before the new event is handled.
    const bool pairs =
        (mask & IN_MOVED_TO) != 0 && pending_move_ && pending_move_->cookie == cookie;
    if (!pairs) flush_pending_move();
    const auto accepted = [&](const std::string& d) { return !filter || filter(d); };

    if ((mask & IN_MOVED_FROM) != 0) {
        // The old path is reported at once, whether or not a partner follows. The move is then
        // parked, because only the partner tells whether the watches below should be renamed or
        // dropped.
        sink_({Notice::Kind::Path, full});
        pending_move_ = PendingMove{cookie, full, is_dir};
        return;
    }
    if ((mask & IN_MOVED_TO) != 0 && is_dir) {
        int error = 0;
        if (pairs) {
            const PendingMove from = *pending_move_;
            pending_move_.reset();
            // For a rename from /r/a to /r/b the existing watches keep their descriptors and only
            // change paths, so no rescan is needed. The sink then gets the two directory paths,
            // without notices for the files inside.
            rename_watches(from.path, full);
            bool watched = false;
            {
                // The old directory may have had no watch, for example because the filter had
                // refused its old name. It then has to be scanned like a new one.
                std::lock_guard lock(mutex_);
                watched = by_path_.contains(full);
            }
            // The filter judges the new name, which it may refuse although it took the old one.
            if (!accepted(full)) {
                drop_watches_below(full, true);
            } else if (!watched) {
                watch_subtree(root, full, true, error);
            }
        } else if (accepted(full)) {
            // Arrived from outside the watched trees, so it is watched and the files it brought
            // along are reported.
            watch_subtree(root, full, true, error);
        }
        sink_({Notice::Kind::Path, full});
        return;
    }
    // A file moved between watched directories has no watches to carry over. Its old path was
    // reported with the first half, and the new one is reported at the end.
    if (pairs) pending_move_.reset();
    if ((mask & IN_CREATE) != 0 && is_dir) {
        // Reported before its files, which the scan below reports as it meets them.
        sink_({Notice::Kind::Path, full});
        int error = 0;
        if (accepted(full)) watch_subtree(root, full, true, error);
        return;
    }
    // What remains are file events and the deletion of directories, whose own watches end through
    // IN_IGNORED.
    sink_({Notice::Kind::Path, full});
}

// Settles a move whose partner did not come: after the wait, before an unrelated event, or on
// overflow. The record is cleared first, and a moved file has no watch to drop.
void TreeNotifier::flush_pending_move() {
    if (!pending_move_) return;
    const PendingMove from = *pending_move_;
    pending_move_.reset();
    // Moved out of every watched tree: its watches would report the new place under old paths.
    if (from.is_dir) drop_watches_below(from.path, true);
}

// Returns false only if the tree is unknown or dir itself cannot be watched; error is set in the
// second case alone. Failures further down leave gaps but still return true. With report set,
// files met on the way go to the sink, as their creation may have come before the watch.
bool TreeNotifier::watch_subtree(const std::string& root, const std::string& dir, bool report,
                                 int& error) {
    DirFilter filter;
    {
        std::lock_guard lock(mutex_);
        auto t = trees_.find(root);
        if (t == trees_.end()) return false;
        filter = t->second.filter;
    }
    bool limit_hit = false;
    // Depth first with an explicit stack, so deep trees cannot exhaust the thread's stack.
    std::vector<std::string> stack{dir};
    bool first = true;
    while (!stack.empty() && !limit_hit) {
        std::string current = std::move(stack.back());
        stack.pop_back();
        // The watch is placed before the directory is listed. An entry created in between then
        // shows up in the listing, in an event or in both; the other order could miss it entirely.
        const int wd = add_watch(current.c_str());
        if (wd < 0) {
            const int e = errno;
            // ENOSPC means the watch limit is reached, so further directories would fail too and
            // the scan ends. Other errors, such as a directory that has just vanished, cost only
            // that directory and what lies below it.
            if (e == ENOSPC) {
                limit_hit = true;
            } else {
                VLOG_DEBUG(kTreeNotifierLogTarget, "File notifier: cannot watch {}: {}", current,
                           std::strerror(e));
            }
            if (first) {
                // The root's own failure is the caller's error; a new folder's is the tree's.
                error = e;
                // When the root itself fails, add_tree turns the error into its own message and
                // forgets the tree, so nothing is noted here.
                if (limit_hit && dir != root) note_watch_limit(root);
                return false;
            }
            continue;
        }
        first = false;
        {
            std::lock_guard lock(mutex_);
            // Adding a watch for a directory that already has one returns the same descriptor. The
            // entry may thus exist already, under another path or for an overlapping tree: the
            // stale path is replaced, and the root joins the set instead of creating a second
            // watch.
            Watch& w = watches_[wd];
            if (w.path != current) {
                if (!w.path.empty()) by_path_.erase(w.path);
                w.path = current;
            }
            w.roots.insert(root);
            by_path_[current] = wd;
        }
        DIR* d = ::opendir(current.c_str());
        // A directory that cannot be listed keeps its watch, but nothing below it is found.
        if (d == nullptr) continue;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            std::string child = join(current, name);
            unsigned char type = e->d_type;
            // Some file systems do not fill in the type. lstat is used so that a link is seen as a
            // link and is neither entered nor reported.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::lstat(child.c_str(), &st) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
            }
            if (type == DT_DIR) {
                // A refused directory is not pushed, which leaves out its whole subtree.
                if (!filter || filter(child)) stack.push_back(std::move(child));
            } else if (report && type != DT_LNK) {
                sink_({Notice::Kind::Path, std::move(child)});
            }
        }
        ::closedir(d);
    }
    if (limit_hit) note_watch_limit(root);
    return true;
}

// Warns once per tree: the partly flag is set under the lock, and later calls return early until
// add_tree registers the root again.
void TreeNotifier::note_watch_limit(const std::string& root) {
    {
        std::lock_guard lock(mutex_);
        auto t = trees_.find(root);
        if (t == trees_.end() || t->second.partly) return;
        t->second.partly = true;
    }
    VLOG_WARN(kTreeNotifierLogTarget,
              "Folder {} is only partly watched: the inotify watch limit (max_user_watches = {}, "
              "/proc/sys/fs/inotify/max_user_watches) is reached; the next sweep catches the "
              "changes missed below it",
              root, watch_limit_text());
}

// The tree is registered before the scan because watch_subtree takes the filter from trees_.
// Existing files are not reported. Reaching the watch limit below the root still counts as
// success, with the tree listed as partly watched; only a failure on the root itself is returned
// as an error.
Status TreeNotifier::add_tree(const std::string& root, DirFilter filter) {
    {
        std::lock_guard lock(mutex_);
        trees_[root] = Tree{std::move(filter), false};
    }
    int error = 0;
    if (watch_subtree(root, root, false, error)) return {};
    {
        std::lock_guard lock(mutex_);
        trees_.erase(root);
    }
    if (error == ENOSPC)
        return make_error(
            "cannot watch {}: the inotify watch limit (max_user_watches = {}, "
            "/proc/sys/fs/inotify/max_user_watches) is reached",
            root, watch_limit_text());
    return make_error("cannot watch {}: {}", root, std::strerror(error));
}

// A watch shared by overlapping trees survives until its last root is gone: with /a and /a/b both
// added, removing /a keeps a watch whose roots still contain /a/b.
void TreeNotifier::remove_tree(const std::string& root) {
    std::vector<int> removed;
    {
        std::lock_guard lock(mutex_);
        trees_.erase(root);
        for (auto it = watches_.begin(); it != watches_.end();) {
            Watch& w = it->second;
            if (w.roots.erase(root) > 0 && w.roots.empty()) {
                auto p = by_path_.find(w.path);
                if (p != by_path_.end() && p->second == it->first) by_path_.erase(p);
                removed.push_back(it->first);
                it = watches_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Done after the lock is released. The IN_IGNORED events this causes find no entry and are
    // ignored.
    for (int wd : removed) inotify_rm_watch(inotify_.get(), wd);
}

// With kernel false only the maps are cleaned, for watches the kernel has already ended.
void TreeNotifier::drop_watches_below(const std::string& dir, bool kernel) {
    std::vector<int> removed;
    {
        std::lock_guard lock(mutex_);
        // Paths sharing the prefix lie next to each other in the sorted map, but not all of them
        // are below dir: "/a/b-x" sorts between "/a/b" and "/a/b/c". Such neighbours are stepped
        // over, because stopping there would miss the rest.
        for (auto it = by_path_.lower_bound(dir);
             it != by_path_.end() && it->first.compare(0, dir.size(), dir) == 0;) {
            if (!is_same_or_below(it->first, dir)) {
                ++it;
                continue;
            }
            removed.push_back(it->second);
            watches_.erase(it->second);
            it = by_path_.erase(it);
        }
    }
    if (kernel)
        for (int wd : removed) inotify_rm_watch(inotify_.get(), wd);
}

void TreeNotifier::rename_watches(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    // The moved directories now belong to the trees of their new parent.
    std::set<std::string> roots;
    // For a target directly under the root, such as "/b", this gives an empty string, which the
    // lookup replaces with "/".
    const std::string parent = to.substr(0, to.rfind('/'));
    if (auto p = by_path_.find(parent.empty() ? "/" : parent); p != by_path_.end())
        roots = watches_[p->second].roots;
    // The old entries are all taken out before the new ones go in, so the loop does not meet paths
    // it has just added.
    std::vector<std::pair<std::string, int>> moved;
    for (auto it = by_path_.lower_bound(from);
         it != by_path_.end() && it->first.compare(0, from.size(), from) == 0;) {
        if (!is_same_or_below(it->first, from)) {
            ++it;
            continue;
        }
        // From /r/a to /r/b, the entry /r/a/x keeps its tail "/x" and becomes /r/b/x. The moved
        // directory itself has an empty tail.
        moved.emplace_back(to + it->first.substr(from.size()), it->second);
        it = by_path_.erase(it);
    }
    for (auto& [path, wd] : moved) {
        Watch& w = watches_[wd];
        w.path = path;
        // If the new parent has no watch, its roots are unknown and the old ones are kept.
        if (!roots.empty()) w.roots = roots;
        by_path_[path] = wd;
    }
}

// The caller must hold mutex_. With the roots /a and /a/b the longer /a/b is chosen, so the
// innermost tree's filter decides about new directories. No roots give an empty string.
std::string TreeNotifier::deepest_root(const Watch& w) const {
    std::string best;
    for (const std::string& r : w.roots)
        if (r.size() > best.size()) best = r;
    return best;
}

std::vector<std::string> TreeNotifier::partly_watched() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [root, tree] : trees_)
        if (tree.partly) out.push_back(root);
    return out;
}

// Counts descriptors, so a directory shared by two trees counts once.
size_t TreeNotifier::watch_count() const {
    std::lock_guard lock(mutex_);
    return watches_.size();
}

// Lists in path order the directories whose watch carries exactly this root.
std::vector<std::string> TreeNotifier::watched_dirs(const std::string& root) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [path, wd] : by_path_)
        if (auto w = watches_.find(wd); w != watches_.end() && w->second.roots.contains(root))
            out.push_back(path);
    return out;
}

}  // namespace vantorel::discovery
