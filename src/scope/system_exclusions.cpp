/*
 * Decides by path text which entries a whole-computer index leaves out, and gathers the user
 * names, home folder and roots that decision needs. is_system_excluded and
 * is_system_excluded_entry both lead to one rule, system_excluded, and everyday_watch_roots
 * applies the same rule while it breaks the root into smaller folders to watch. The home folder
 * and the folders leading to it are exempt from the top-folder rules, but not from the hidden-name
 * rule. Nothing is cached, so callers pass the names and home to each check.
 */
#include "scope/system_exclusions.h"

#include <linux/magic.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/folder_paths.h"
#include "core/utf8.h"
#include "scope/walk_scope.h"

namespace vantorel::scope {

namespace fs = std::filesystem;

namespace {

// Not every kernel header names these.
constexpr int64_t kConfigfsMagic = 0x62656570;
constexpr int64_t kFusectlMagic = 0x65735543;
constexpr int64_t kMqueueMagic = 0x19800202;

bool is_user_name(std::string_view name, std::span<const std::string> user_names) {
    return std::find(user_names.begin(), user_names.end(), name) != user_names.end();
}

// The home folder as compared text; empty when unknown or "/" (which would cover everything).
std::string_view home_key(const std::optional<fs::path>& home) {
    if (!home) return {};
    // The view points into the caller's path, which has to outlive it.
    return trim_trailing_slashes(home->native());
}

// `path` is the home folder, lies below it, or is a folder on the way down to it.
bool on_way_to_home(std::string_view path, std::string_view home) {
    if (home.empty()) return false;
    const std::string_view p = trim_trailing_slashes(path);
    // The last test keeps the ancestors of home reachable. With home /srv/u, the paths /srv,
    // /srv/u and /srv/u/docs all match, while /srv/v does not.
    return p == home || path_is_under(p, home) || path_is_under(home, p);
}

// `path` is the home folder or a folder on the way down to it (not below it).
bool leads_to_home(std::string_view path, std::string_view home) {
    if (home.empty()) return false;
    const std::string_view p = trim_trailing_slashes(path);
    return p == home || path_is_under(home, p);
}

}  // namespace

// The last component of home comes first, then the environment's name unless it is equal. Home
// /home/u1/ with user u2 gives u1, u2. A home of "/" has no last component and adds nothing.
std::vector<std::string> profile_names(const std::optional<std::string>& user_env,
                                       const std::optional<fs::path>& home) {
    std::vector<std::string> out;
    auto offer = [&](std::string_view raw) {
        const std::string text = utf8_lossy(raw);
        const std::string name(trim_white_space(text));
        if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) return;
        out.push_back(name);
    };
    if (home) {
        const std::string_view h = trim_trailing_slashes(home->native());
        const size_t slash = h.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? h : h.substr(slash + 1);
        if (!last.empty()) offer(last);
    }
    if (user_env) offer(*user_env);
    return out;
}

std::vector<std::string> current_user_names() {
    std::optional<std::string> user;
    const char* username = ::getenv("USERNAME");
    if (username != nullptr && is_valid_utf8(username)) {
        user = username;
    } else if (const char* u = ::getenv("USER"); u != nullptr) {
        // USER is consulted only when USERNAME is unset or is not valid UTF-8.
        user = u;
    }
    return profile_names(user, current_home_dir());
}

std::optional<fs::path> current_home_dir() {
    const char* home = ::getenv("HOME");
    // A relative or empty HOME is ignored in favour of the password database entry of the
    // effective user.
    if (home != nullptr && home[0] == '/') return fs::path(home);
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 even when the user has no entry, so found must be tested as well.
    // pw_dir points into buffer, and the returned path copies it before buffer is freed.
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

std::vector<fs::path> fixed_drive_roots() {
    return {fs::path("/")};
}

std::vector<fs::path> default_volume_roots(std::span<const std::string> user_names) {
    std::vector<fs::path> roots{"/media", "/mnt"};
    for (const std::string& name : user_names) roots.push_back(fs::path("/run/media") / name);
    return roots;
}

bool is_below_volume_root(std::string_view path, std::span<const fs::path> roots) {
    const std::string_view p = trim_trailing_slashes(path);
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
        // The volume root itself counts: with /mnt in roots, both /mnt and /mnt/disk match.
        return p == trim_trailing_slashes(root.native()) || path_is_under(p, root.native());
    });
}

bool is_existing_regular_file(const fs::path& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file passes. A path that cannot be examined is
    // reported as not a file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// is_file is a callable so that its possible stat call is made only when the last name is hidden
// and no earlier rule has decided.
template <typename IsFile>
bool system_excluded(std::string_view root, std::string_view path,
                     std::span<const std::string> user_names, std::string_view home,
                     const IsFile& is_file) {
    const auto parts = components_below(root, path);
    if (!parts) return false;
    const auto& c = parts->first;
    // n guards the component reads below: c[1] is read only from two components up, c[2] only from
    // three.
    const size_t n = parts->count;
    if (!on_way_to_home(path, home)) {
        // /run and /run/media pass so that a walk can reach mounted volumes. /run/lock is excluded
        // at two components, and /run/media/u2 at three unless u2 is one of the user names.
        if (c[0] == "run") {
            if (n >= 2 && c[1] != "media") return true;
            if (n >= 3 && !is_user_name(c[2], user_names)) return true;
        } else if (std::find(SYSTEM_TOP_DIRS.begin(), SYSTEM_TOP_DIRS.end(), c[0]) !=
                   SYSTEM_TOP_DIRS.end()) {
            // With one component, /home itself passes this rule; only the folders of other users
            // below it are excluded.
            return true;
        } else if (c[0] == "home" && n >= 2 && !is_user_name(c[1], user_names)) {
            return true;
        }
    }
    // A hidden folder excludes everything below it, even inside home. A hidden last name is
    // excluded unless it is a regular file, so ~/.profile stays while ~/.config and ~/.config/app
    // go.
    if (parts->hidden_before_last) return true;
    return is_hidden_name(parts->last) && !is_file();
}

}  // namespace

bool is_system_excluded(const fs::path& root, const fs::path& path,
                        std::span<const std::string> user_names,
                        const std::optional<fs::path>& home, const RegularFileTest& is_file) {
    return system_excluded(root.native(), path.native(), user_names, home_key(home),
                           [&] { return is_file(path); });
}

// For walks that already hold the path as text and know the entry's type: no path object is built
// and no file status is read.
bool is_system_excluded_entry(std::string_view root, std::string_view path,
                              std::span<const std::string> user_names, std::string_view home,
                              bool is_file) {
    return system_excluded(root, path, user_names, trim_trailing_slashes(home),
                           [&] { return is_file; });
}

std::vector<fs::path> list_subdirectories(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // is_directory follows links, so the second test is needed to keep links to folders out.
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) out.push_back(it->path());
    }
    // Directory order depends on the file system; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<fs::path> everyday_watch_roots(const fs::path& root,
                                           std::span<const std::string> user_names,
                                           const std::optional<fs::path>& home,
                                           const DirectoryLister& lister) {
    const std::string_view home_text = home_key(home);
    // Listed entries are folders: the hidden test looks at every component.
    const RegularFileTest not_a_file = [](const fs::path&) { return false; };
    auto passes = [&](const fs::path& p) {
        return !is_ignored_dir_name(p.filename().native()) &&
               !is_system_excluded(root, p, user_names, home, not_a_file);
    };
    std::vector<fs::path> out;
    // Adds the passing folders one level below dir, never dir itself.
    auto add_children = [&](const fs::path& dir) {
        for (const fs::path& child : lister(dir))
            if (passes(child)) out.push_back(child);
    };
    for (const fs::path& child : lister(root)) {
        if (!passes(child)) continue;
        const std::string name = child.filename().native();
        if (name == "home") {
            for (const fs::path& user_home : lister(child)) {
                if (!passes(user_home)) continue;
                // Home may lie deeper than one level below /home. With home /home/dept/u, the
                // entry /home/dept leads to it, and the subfolders of /home/dept/u are added
                // instead of those of /home/dept.
                add_children(leads_to_home(user_home.native(), home_text) ? fs::path(home_text)
                                                                          : user_home);
            }
        } else if (name == "run") {
            for (const fs::path& media : lister(child)) {
                if (media.filename() != "media" || !passes(media)) continue;
                // The folders added here are the per-user ones, such as /run/media/u; passes has
                // dropped those of unknown users.
                add_children(media);
            }
        } else if (leads_to_home(child.native(), home_text)) {
            // A home outside /home, such as /root, is replaced by its own subfolders. An unknown
            // home never gets here, because leads_to_home is false for empty text.
            add_children(fs::path(home_text));
        } else {
            out.push_back(child);
        }
    }
    return out;
}

// Matches file systems whose entries the kernel generates. tmpfs is not in the list, since it can
// hold ordinary user files.
bool is_pseudo_file_system(int64_t statfs_type) {
    static constexpr int64_t kPseudo[] = {
        PROC_SUPER_MAGIC, SYSFS_MAGIC,        CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
        DEBUGFS_MAGIC,    TRACEFS_MAGIC,      SECURITYFS_MAGIC,   PSTOREFS_MAGIC,
        BPF_FS_MAGIC,     DEVPTS_SUPER_MAGIC, BINFMTFS_MAGIC,     HUGETLBFS_MAGIC,
        EFIVARFS_MAGIC,   SELINUX_MAGIC,      SMACK_MAGIC,        NSFS_MAGIC,
        kConfigfsMagic,   kFusectlMagic,      kMqueueMagic};
    return std::find(std::begin(kPseudo), std::end(kPseudo), statfs_type) != std::end(kPseudo);
}

}  // namespace vantorel::scope
