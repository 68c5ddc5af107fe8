#include "scope/scope_estimate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/folder_paths.h"
#include "core/utf8.h"
#include "scope/system_exclusions.h"

namespace vantorel::scope {

namespace fs = std::filesystem;

namespace {

// One folder's entries, read whole when it is entered (its descriptor is closed at once, so a
// deep tree holds no descriptors), and where the walk stands in them.
struct EstimateFrame {
    std::vector<std::pair<std::string, unsigned char>> entries;
    size_t next = 0;
    size_t path_len = 0;  // the folder's path is path_[0, path_len)
    dev_t dev = 0;
    ino_t ino = 0;
};

class EstimateWalk {
  public:
    EstimateWalk(const fs::path& root, const ExtensionSet& disabled, const EstimateHost& host,
                 std::chrono::steady_clock::time_point started, ScopeEstimate& out)
        : base_(trim_trailing_slashes(root.native())),
          disabled_(disabled),
          host_(host),
          home_(host.home ? trim_trailing_slashes(host.home->native()) : std::string()),
          started_(started),
          out_(out) {}

    // False when the budget ran out.
    bool run() {
        path_.assign(base_);
        if (!yield()) return false;
        if (!read_folder(base_.empty() ? "/" : path_)) return false;
        while (!frames_.empty()) {
            EstimateFrame& f = frames_.back();
            if (f.next == f.entries.size()) {
                frames_.pop_back();
                continue;
            }
            auto& [name, type] = f.entries[f.next++];
            path_.resize(f.path_len);
            path_.push_back('/');
            path_.append(name);
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::lstat(path_.c_str(), &st) != 0) {
                    if (!yield()) return false;  // an error item
                    continue;
                }
                type = IFTODT(st.st_mode);
            }
            if (type != DT_DIR) {
                if (!yield()) return false;
                count_file(name);
                continue;
            }
            if (is_ignored_dir_name(name)) continue;
            if (is_system_excluded_entry(base_, path_, host_.user_names, home_,
                                         /*is_file=*/false))
                continue;
            if (!yield()) return false;
            if (!read_folder(path_)) return false;
        }
        return true;
    }

  private:
    // Counts one walk item; false (and capped) when this item is a check point past the
    // budget, in which case the item is not examined.
    bool yield() {
        ++items_;
        if (items_ % ESTIMATE_CHECK_INTERVAL != 0) return true;
        if (host_.now() - started_ <= host_.budget) return true;
        out_.capped = true;
        return false;
    }

    // Reads a folder that has been yielded and makes it the one being walked; a folder that
    // cannot be read is one more (error) item. False when the walk stops at that item.
    bool read_folder(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return yield();
        EstimateFrame frame;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return yield();
        }
        for (const EstimateFrame& f : frames_) {
            // A bind mount of a folder inside itself would recurse for ever.
            if (f.dev == st.st_dev && f.ino == st.st_ino) {
                ::close(fd);
                return yield();
            }
        }
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return yield();
        }
        for (;;) {
            errno = 0;
            const dirent* d = ::readdir(dir);
            if (d == nullptr) break;
            if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
            frame.entries.emplace_back(d->d_name, d->d_type);
        }
        const bool read_failed = errno != 0;
        ::closedir(dir);
        frame.path_len = path_.size();
        frame.dev = st.st_dev;
        frame.ino = st.st_ino;
        frames_.push_back(std::move(frame));
        return read_failed ? yield() : true;
    }

    void count_file(std::string_view name) {
        const std::string ext = lower_extension(name);
        if (ext.empty() || !is_supported_extension(ext) || disabled_.count(ext) != 0)
            ++out_.files_skipped_by_type;
        else
            ++out_.files_matched;
    }

    const std::string base_;  // the root without trailing slashes ("" for "/")
    const ExtensionSet& disabled_;
    const EstimateHost& host_;
    const std::string home_;
    const std::chrono::steady_clock::time_point started_;
    ScopeEstimate& out_;
    std::string path_;
    std::vector<EstimateFrame> frames_;
    uint64_t items_ = 0;
};

uint64_t excluded_top_folders(const fs::path& root, const EstimateHost& host) {
    uint64_t n = 0;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!fs::is_directory(it->path(), type_ec)) continue;
        const RegularFileTest not_a_file = [](const fs::path&) { return false; };
        if (is_system_excluded(root, it->path(), host.user_names, host.home, not_a_file)) ++n;
    }
    return n;
}

}  // namespace

Json ScopeEstimate::to_json() const {
    Json j = Json::object();
    j["roots"] = roots;
    j["files_matched"] = files_matched;
    j["files_skipped_by_type"] = files_skipped_by_type;
    j["dirs_excluded"] = dirs_excluded;
    j["capped"] = capped;
    j["elapsed_ms"] = elapsed_ms;
    return j;
}

EstimateHost EstimateHost::current() {
    EstimateHost host;
    host.roots = fixed_drive_roots();
    host.user_names = current_user_names();
    host.home = current_home_dir();
    return host;
}

ScopeEstimate estimate_scope(const ExtensionSet& disabled, const EstimateHost& host) {
    const auto started = host.now();
    ScopeEstimate out;
    for (const fs::path& root : host.roots) {
        out.roots.push_back(utf8_lossy(root.native()));
        if (!EstimateWalk(root, disabled, host, started, out).run()) break;
    }
    for (const fs::path& root : host.roots) out.dirs_excluded += excluded_top_folders(root, host);
    const auto elapsed = host.now() - started;
    out.elapsed_ms = static_cast<uint64_t>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    return out;
}

}  // namespace vantorel::scope
