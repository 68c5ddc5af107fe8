/*
 * Walks a folder tree depth-first with its own stack instead of recursion and returns the regular
 * files that pass the filters. `run` checks the root and pushes the first frame; `loop` takes the
 * next entry of the top frame and either pushes a child folder through `enter_directory` and
 * `push_frame` or hands a file to `consider_file`. They share `path_`, which must hold exactly the
 * folder's path when its frame is pushed, because the frame stores only the length. `count_item`
 * stops a cancelled walk, and the files found until then are still returned.
 */
#include "scope/file_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/folder_paths.h"
#include "core/logging.h"
#include "core/text_case.h"
#include "core/utf8.h"
#include "scope/system_exclusions.h"

namespace vantorel::scope {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileWalkerLogTarget = "app_lib::scope";

// Folders deeper than this many levels are read whole and closed at once, and their entries
// reached by full path, so that a very deep tree cannot use up the process's descriptors.
constexpr size_t kMaxOpenLevels = 128;

// closedir also closes the descriptor under the stream, so a descriptor handed to fdopendir must
// not be closed again.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// One folder being read. While `dir` is open its entries stream from it and its children
// are reached relative to its descriptor; otherwise they come from `buffered`.
struct Frame {
    std::unique_ptr<DIR, DirCloser> dir;
    std::vector<std::pair<std::string, unsigned char>> buffered;
    size_t next = 0;
    int pending_error = 0;  // a read error met while buffering, reported after the entries
    size_t path_len = 0;    // the folder's path is path_[0, path_len)
    // Device and inode identify the folder: `push_frame` compares them with those of a new child
    // to find loops, and the device alone to notice a mount point.
    dev_t dev = 0;
    ino_t ino = 0;
    bool below_volume = false;
};

// "/data/docs" gives "docs"; a text without a slash is returned whole, so the empty base of "/"
// gives an empty name.
std::string_view last_name(std::string_view trimmed_root) {
    const size_t slash = trimmed_root.rfind('/');
    return slash == std::string_view::npos ? trimmed_root : trimmed_root.substr(slash + 1);
}

TimePoint modification_time(const struct stat& st) {
    return TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

class Walk {
  public:
    Walk(const fs::path& root, const std::atomic<bool>* cancel, const ExtensionSet* disabled,
         WalkScope scope, const WalkHost& host)
        : root_(root),
          base_(trim_trailing_slashes(root.native())),
          cancel_(cancel),
          disabled_(disabled != nullptr && !disabled->empty() ? disabled : nullptr),
          scope_(scope),
          whole_pc_(scope == WalkScope::WholePc),
          host_(host),
          home_(host.home ? trim_trailing_slashes(host.home->native()) : std::string()) {}

    std::vector<FileInfo> run() {
        struct stat st {};
        // Follows links, as does the open below: a root that is a link to a folder is walked,
        // while links met inside the tree are not.
        if (::stat(root_.c_str(), &st) != 0) {
            walk_error(root_.native(), errno);
            return std::move(found_);
        }
        const bool root_below_volume = scope_ != WalkScope::Picked && root_is_below_volume();
        path_.assign(base_);
        found_.reserve(1024);
        if (S_ISREG(st.st_mode)) {
            if (count_item())
                consider_file(AT_FDCWD, root_.c_str(), last_name(base_), root_below_volume);
            return std::move(found_);
        }
        if (!S_ISDIR(st.st_mode)) return std::move(found_);
        // Only the ignored names are tested for the root. The hidden-name test of
        // `enter_directory` is not made, so a hidden folder can be walked when it is itself the
        // root.
        if (FileWalker::is_ignored_dir(last_name(base_), true)) return std::move(found_);
        if (!count_item()) return std::move(found_);
        const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            // Saved at once, since `count_item` may log and change errno.
            const int err = errno;
            if (count_item()) walk_error(root_.native(), err);
            return std::move(found_);
        }
        if (!push_frame(fd, root_below_volume)) return std::move(found_);
        loop();
        return std::move(found_);
    }

  private:
    void loop() {
        while (!frames_.empty()) {
            // Valid only until `frames_` changes: a push may reallocate the vector and a cancelled
            // `count_item` clears it, so nothing may use `f` after either.
            Frame& f = frames_.back();
            const char* name = nullptr;
            unsigned char type = DT_UNKNOWN;
            int err = 0;
            if (!next_entry(f, name, type, err)) {
                if (err != 0) {
                    // `path_` may still hold the last child's path; cut back, the log names the
                    // folder whose reading failed. The error ends this folder only, and its parent
                    // goes on.
                    path_.resize(f.path_len);
                    if (!count_item()) return;
                    walk_error(path_, err);
                }
                frames_.pop_back();
                continue;
            }
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            // Drops whatever the previous entry and its subtree left behind: with `path_len` 5,
            // "/data/a/b.txt" becomes "/data" and then "/data/c". For the root "/" the length is
            // 0, so the entry "home" gives "/home".
            path_.resize(f.path_len);
            path_.push_back('/');
            path_.append(name);
            // Children of an open folder are reached relative to its descriptor, so a link
            // swapped in above them cannot redirect the walk.
            const int at = f.dir ? ::dirfd(f.dir.get()) : AT_FDCWD;
            const char* at_name = f.dir ? name : path_.c_str();
            // Some file systems do not report the type with the entry. The stat does not follow
            // links, so a link keeps its own type and is dropped below.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(at, at_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    const int e = errno;
                    if (!count_item()) return;
                    walk_error(path_, e);
                    continue;
                }
                type = IFTODT(st.st_mode);
            }
            if (type == DT_DIR) {
                if (!enter_directory(at, at_name, name)) return;
                continue;
            }
            if (!count_item()) return;
            if (type != DT_REG) continue;  // links, sockets, FIFOs and devices are never listed
            consider_file(at, at_name, name, f.below_volume);
        }
    }

    // The entry filter for a folder, then the folder itself. False once the walk is
    // cancelled.
    bool enter_directory(int at, const char* at_name, std::string_view name) {
        if (FileWalker::is_ignored_dir(name, true)) return true;
        // Hidden folders below the root hold keys, tokens and caches: never entered.
        if (is_hidden_name(name)) return true;
        if (whole_pc_ &&
            is_system_excluded_entry(base_, path_, host_.user_names, home_, /*is_file=*/false))
            return true;
        if (!count_item()) return false;
        // The entry may have been replaced since it was read: O_NOFOLLOW makes the open fail on a
        // link in the last path component, and O_DIRECTORY on anything that is not a folder.
        const int fd = ::openat(at, at_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (!count_item()) return false;
            walk_error(path_, err);
            return true;
        }
        // Inherited downwards: once a folder lies below a volume root, its whole subtree does and
        // the paths are not tested again.
        const bool below_volume =
            frames_.back().below_volume ||
            (scope_ != WalkScope::Picked && is_below_volume_root(path_, host_.volume_roots));
        return push_frame(fd, below_volume);
    }

    // Takes `fd` (an opened folder whose path is path_) and makes it the folder being read.
    // False once the walk is cancelled.
    bool push_frame(int fd, bool below_volume) {
        // Until fdopendir succeeds, each early exit has to close `fd` itself; afterwards the
        // stream owns it. True means that the walk goes on, not that a frame was pushed: a folder
        // that is skipped also gives true.
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            if (!count_item()) return false;
            walk_error(path_, err);
            return true;
        }
        // Only the folders on the way down from the root are compared, so one folder mounted at
        // two places side by side is read at both.
        for (const Frame& f : frames_) {
            // A bind mount of a folder inside itself would recurse for ever.
            if (f.dev == st.st_dev && f.ino == st.st_ino) {
                ::close(fd);
                if (!count_item()) return false;
                VLOG_DEBUG(kFileWalkerLogTarget, "Walk error: {}: file system loop",
                           log_escape(path_));
                return true;
            }
        }
        // The file system type is asked for only where the device changes from parent to child.
        // The root has no parent frame and so is not refused here; if fstatfs fails, the folder is
        // read as usual.
        if (whole_pc_ && !frames_.empty() && st.st_dev != frames_.back().dev) {
            struct statfs sfs {};
            if (::fstatfs(fd, &sfs) == 0 && is_pseudo_file_system(sfs.f_type)) {
                ::close(fd);
                return true;
            }
        }
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            const int err = errno;
            ::close(fd);
            if (!count_item()) return false;
            walk_error(path_, err);
            return true;
        }
        Frame f;
        f.dir.reset(dir);
        f.path_len = path_.size();
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        f.below_volume = below_volume;
        // The size is taken before the push: levels 1 to 128 keep their descriptors, and the 129th
        // finds 128 frames and is buffered.
        if (frames_.size() >= kMaxOpenLevels) {
            for (;;) {
                // readdir returns null both at the end and on an error; only an errno cleared
                // beforehand tells the two apart.
                errno = 0;
                const dirent* d = ::readdir(dir);
                if (d == nullptr) {
                    f.pending_error = errno;
                    break;
                }
                f.buffered.emplace_back(d->d_name, d->d_type);
            }
            // A null `dir` is also the switch that makes `next_entry` read the buffer and `loop`
            // use full paths.
            f.dir.reset();
        }
        frames_.push_back(std::move(f));
        return true;
    }

    static bool next_entry(Frame& f, const char*& name, unsigned char& type, int& err) {
        if (f.dir) {
            errno = 0;
            const dirent* d = ::readdir(f.dir.get());
            if (d == nullptr) {
                err = errno;
                return false;
            }
            // Points into the stream's own buffer, which the next readdir on this folder may
            // overwrite, so the name must be used or copied before then.
            name = d->d_name;
            type = d->d_type;
            return true;
        }
        if (f.next < f.buffered.size()) {
            name = f.buffered[f.next].first.c_str();
            type = f.buffered[f.next].second;
            ++f.next;
            return true;
        }
        err = f.pending_error;
        return false;
    }

    // The tests by name come before the stat, so a file they reject costs no fstatat call.
    void consider_file(int at, const char* at_name, std::string_view name, bool below_volume) {
        const std::string ext = lower_extension(name);
        if (disabled_ != nullptr && !ext.empty() && disabled_->count(ext) != 0) return;
        if (is_credential_file_name(name)) return;
        // What is neither a supported extension nor a known extensionless name passes only in the
        // picked scope, with some extension, and when "node_modules" occurs nowhere in the path,
        // not even within a longer name.
        if (!is_supported_extension(ext) && !is_extensionless_name(to_lower(name))) {
            if (ext.empty()) return;
            if (path_.find("node_modules") != std::string::npos) return;
            if (scope_ != WalkScope::Picked) return;
        }
        // Files directly in a folder on the way down to a user's folders (/run, /run/media,
        // the way to $HOME) are system files.
        if (whole_pc_ &&
            is_system_excluded_entry(base_, path_, host_.user_names, home_, /*is_file=*/true))
            return;
        struct stat st {};
        if (::fstatat(at, at_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        // Checked again on fresh data, because the type read with the entry may be out of date by
        // now.
        if (!S_ISREG(st.st_mode)) return;
        const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
        // Both limits are inclusive: 1 byte and exactly MAX_WALK_FILE_BYTES are kept. Empty files,
        // and negative sizes turned into 0 above, are dropped.
        if (size < 1 || size > MAX_WALK_FILE_BYTES) return;
        FileInfo info;
        info.path = path_;
        info.modified = modification_time(st);
        info.size = size;
        // Such a file is still listed, only marked; in the picked scope the mark stays false
        // wherever the file lies.
        info.name_only = scope_ != WalkScope::Picked && (below_volume || host_.is_dataless(st));
        found_.push_back(std::move(info));
    }

    // Advances the item counter; false when the walk stops here because it was cancelled.
    bool count_item() {
        // The flag is read only when the count reaches a multiple of the interval, so a
        // cancellation takes effect up to that many items later. Relaxed order is enough, as no
        // other data is read on the strength of the flag.
        ++items_;
        if (items_ % WALK_CANCEL_INTERVAL != 0 || cancel_ == nullptr ||
            !cancel_->load(std::memory_order_relaxed))
            return true;
        VLOG_INFO(kFileWalkerLogTarget,
                  "FileWalker: cancelled during discovery at {} files (under {})", found_.size(),
                  log_escape(root_.native()));
        // Closes the open folders and ends the references to their frames; callers must return at
        // once on false.
        frames_.clear();
        return false;
    }

    void walk_error(std::string_view path, int err) {
        VLOG_DEBUG(kFileWalkerLogTarget, "Walk error: {}: {}", log_escape(path),
                   std::strerror(err));
    }

    bool root_is_below_volume() const {
        // The path is tested as given first, then with links resolved, so a root that links into a
        // volume is recognised too. If it cannot be resolved, it counts as outside.
        if (is_below_volume_root(base_.empty() ? "/" : base_, host_.volume_roots)) return true;
        std::unique_ptr<char, decltype(&::free)> real(::realpath(root_.c_str(), nullptr), &::free);
        return real && is_below_volume_root(real.get(), host_.volume_roots);
    }

    // Held by reference, like `host_`; both must outlive the walk.
    const fs::path& root_;
    const std::string base_;  // the root without trailing slashes ("" for "/")
    const std::atomic<bool>* cancel_;
    const ExtensionSet* disabled_;  // null when nothing is disabled
    const WalkScope scope_;
    const bool whole_pc_;
    const WalkHost& host_;
    const std::string home_;

    std::vector<Frame> frames_;
    std::string path_;  // the path of the entry in hand
    uint64_t items_ = 0;
    std::vector<FileInfo> found_;
};

}  // namespace

// Answers no whatever the stat holds; with this answer, files are marked name-only by their volume
// alone.
bool is_dataless(const struct stat&) {
    return false;
}

WalkHost WalkHost::current() {
    WalkHost host;
    // Read first, because the volume roots are derived from these names.
    host.user_names = current_user_names();
    host.home = current_home_dir();
    host.volume_roots = default_volume_roots(host.user_names);
    return host;
}

std::vector<FileInfo> FileWalker::walk_with_scope(const fs::path& root,
                                                  const std::atomic<bool>* cancel,
                                                  const ExtensionSet* disabled, WalkScope scope) {
    // The host is read anew for each walk, and the temporary lives until the call has returned.
    return walk_with_scope(root, cancel, disabled, scope, WalkHost::current());
}

std::vector<FileInfo> FileWalker::walk_with_scope(const fs::path& root,
                                                  const std::atomic<bool>* cancel,
                                                  const ExtensionSet* disabled, WalkScope scope,
                                                  const WalkHost& host) {
    return Walk(root, cancel, disabled, scope, host).run();
}

bool FileWalker::is_ignored_dir(std::string_view name, bool is_directory) {
    // A file that bears an ignored folder's name is not ignored.
    return is_directory && is_ignored_dir_name(name);
}

}  // namespace vantorel::scope
