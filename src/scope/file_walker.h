// The directory walker: lists every file of one watched folder that belongs to the index
// under the folder's scope, with its size, modification time and whether it is recorded by
// name only. It reads directory listings and file status only, never file contents, and
// follows no symbolic link but the root. Stateless; a walk blocks its calling thread (the
// sweep's blocking-pool worker or the folder run's task) and reads the caller's cancel flag.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time_format.h"
#include "scope/walk_scope.h"

namespace vantorel::scope {

// Files outside 1 to MAX_WALK_FILE_BYTES bytes are not listed.
inline constexpr uint64_t MAX_WALK_FILE_BYTES = 52'428'800;
// The cancel flag is read once per this many walk items.
inline constexpr uint64_t WALK_CANCEL_INTERVAL = 256;

struct FileInfo {
    // The walk root joined with the names below it. Kept as the path's bytes: building a
    // std::filesystem::path splits it into components, which doubled the cost of a walk.
    std::string path;
    std::optional<TimePoint> modified;
    uint64_t size = 0;       // 1 to MAX_WALK_FILE_BYTES
    bool name_only = false;  // recorded by name and location only, never opened
};

// Whether a file's contents are not on the local disk (a cloud placeholder). Linux file
// systems have no such flag: always false.
bool is_dataless(const struct stat& status);

// What a walk takes from the machine: the current user's names and home folder, the volume
// roots below which Home and WholePc files are name-only, and the dataless test. Tests
// replace parts of it.
struct WalkHost {
    std::vector<std::string> user_names;
    std::optional<std::filesystem::path> home;
    std::vector<std::filesystem::path> volume_roots;
    std::function<bool(const struct stat&)> is_dataless = scope::is_dataless;

    static WalkHost current();
};

class FileWalker {
  public:
    // The files below `root` in walk order (depth first, each folder's entries in the order
    // the file system lists them). `cancel`, when given, is read every WALK_CANCEL_INTERVAL
    // items; once it is set the walk returns what it has. `disabled` holds lower-case
    // extensions never listed. Never fails: unreadable folders and vanished entries are
    // logged at debug level and skipped.
    static std::vector<FileInfo> walk_with_scope(const std::filesystem::path& root,
                                                 const std::atomic<bool>* cancel,
                                                 const ExtensionSet* disabled, WalkScope scope);
    static std::vector<FileInfo> walk_with_scope(const std::filesystem::path& root,
                                                 const std::atomic<bool>* cancel,
                                                 const ExtensionSet* disabled, WalkScope scope,
                                                 const WalkHost& host);

    // A folder (by its own type, links are not folders) whose name is one of
    // IGNORED_DIR_NAMES, A-Z folded.
    static bool is_ignored_dir(std::string_view name, bool is_directory);
};

}  // namespace vantorel::scope
