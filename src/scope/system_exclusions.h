// What a whole-computer folder leaves out and where it is watched: the current user's names
// and home folder, the system folders below a whole-computer root, other users' home
// folders, the volume roots whose files are recorded by name only, the pseudo file systems a
// walk never enters, and the everyday watch roots. Pure functions apart from reading the
// environment, the password database and directory listings; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::scope {

// First components below a whole-computer root that are excluded, compared exactly. "run"
// keeps the way down to /run/media/{user}; the current user's home folder and the way down
// to it are never excluded by this table.
inline constexpr std::array<std::string_view, 20> SYSTEM_TOP_DIRS = {
    "proc",  "sys",    "dev", "run", "boot", "usr", "bin", "sbin", "lib",  "lib32",
    "lib64", "libx32", "etc", "var", "opt",  "srv", "tmp", "snap", "root", "lost+found"};

// The user names offered by the home folder's last component, then `user_env`; each trimmed
// of white space, empty and repeated names dropped.
std::vector<std::string> profile_names(const std::optional<std::string>& user_env,
                                       const std::optional<std::filesystem::path>& home);
// profile_names of $USERNAME (or, when that is unset or not valid UTF-8, $USER) and the
// current home folder.
std::vector<std::string> current_user_names();
// $HOME when it is an absolute path, else the password database's home of the effective
// user; nothing when neither is known.
std::optional<std::filesystem::path> current_home_dir();

// The roots of a whole-computer index: the single root "/".
std::vector<std::filesystem::path> fixed_drive_roots();

// Where removable and network volumes are mounted: /media, /mnt and /run/media/{user} for
// each user name.
std::vector<std::filesystem::path> default_volume_roots(std::span<const std::string> user_names);
// `path` is one of the volume roots or lies below one (compared byte for byte).
bool is_below_volume_root(std::string_view path, std::span<const std::filesystem::path> roots);

// Whether a path names an existing regular file (links followed).
using RegularFileTest = std::function<bool(const std::filesystem::path&)>;
bool is_existing_regular_file(const std::filesystem::path& path);

// Whether a whole-computer folder at `root` leaves `path` out. With the components of `path`
// below `root` (false when it is not below root):
//  - $HOME (`home`), everything below it and the folders on the way down to it: only the
//    hidden test applies;
//  - "run": excluded except /run, /run/media and /run/media/{a user name} with its contents;
//  - another first component of SYSTEM_TOP_DIRS: excluded;
//  - "home" with a second component: excluded unless that is one of the user names;
//  - hidden test: excluded when a component (the last one too, unless `is_file` says the
//    path is a regular file) starts with "." and is longer than one byte.
bool is_system_excluded(const std::filesystem::path& root, const std::filesystem::path& path,
                        std::span<const std::string> user_names,
                        const std::optional<std::filesystem::path>& home,
                        const RegularFileTest& is_file = is_existing_regular_file);
// The same for an entry of a walk, whose type the walk already knows; `home` as text ("" when
// unknown).
bool is_system_excluded_entry(std::string_view root, std::string_view path,
                              std::span<const std::string> user_names, std::string_view home,
                              bool is_file);

// The child folders of `dir` (not links to folders), sorted by path; empty when `dir` cannot
// be read.
std::vector<std::filesystem::path> list_subdirectories(const std::filesystem::path& dir);
using DirectoryLister =
    std::function<std::vector<std::filesystem::path>(const std::filesystem::path&)>;

// Where a whole-computer folder is watched, instead of one tree: each child of `root` that
// is neither ignored nor excluded, except that "home" gives the children of each user's home
// folder, "run" gives only /run/media/{user}, and $HOME outside "home" (or the folder on the
// way down to it) gives the children of $HOME. Lister order is kept.
std::vector<std::filesystem::path> everyday_watch_roots(
    const std::filesystem::path& root, std::span<const std::string> user_names,
    const std::optional<std::filesystem::path>& home, const DirectoryLister& lister);

// The statfs types of kernel pseudo file systems (proc, sysfs, cgroup, debugfs, tracefs,
// ...), which hold no user files and which a whole-computer walk does not enter.
bool is_pseudo_file_system(int64_t statfs_type);

}  // namespace vantorel::scope
