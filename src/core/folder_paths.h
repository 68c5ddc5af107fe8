// How a file path is tied to its indexed folder: the owner choice among nested folders, and
// the path range that finds a folder's files in SQL. Linux paths are case-sensitive and "/"
// is their only separator, so both compare bytes exactly; "%", "_", "*" or "\" in a folder
// name match only themselves. Pure functions; any thread. Used by the database layer and by
// folder discovery (walker, sweep, watcher).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantorel {

// The path without its trailing slashes ("/" gives "").
std::string_view trim_trailing_slashes(std::string_view path);

// Whether `path` lies strictly below `root`: `root` with its trailing slashes removed is a
// prefix of `path`, followed by "/" and at least one more byte. A path is never below
// itself, nor is root + "/"; every path of two or more bytes that starts with "/" is below
// "/".
bool path_is_under(std::string_view path, std::string_view root);

// The folder that owns `path`: among the folders whose path (trailing slashes removed) is a
// proper prefix of `path` followed by "/" and at least one more byte, the longest wins, and
// of equal lengths the later one in the list. A folder does not contain itself. Nothing when
// no folder contains the path or the list is empty.
std::optional<size_t> owning_folder_index(std::string_view path,
                                          std::span<const std::string> folders);

// The half-open byte range [lower, upper) of the paths under a folder, excluding the folder
// itself: lower is the folder path (trailing slashes removed) plus "/", upper the same with
// "0", the byte after "/". Matched as "path > lower AND path < upper", which uses the path
// index and needs no escaping.
struct FolderPathRange {
    std::string lower;
    std::string upper;
};
FolderPathRange folder_path_range(std::string_view folder_path);

// The condition for "a file of this folder": it carries the folder's id, or carries none and
// its path lies under the folder. Parameters, in order: the folder id (-1 when the folder has
// no row), then the range's lower and upper ends.
inline constexpr const char* kFolderFilesClause =
    "(folder_id = ? OR (folder_id IS NULL AND path > ? AND path < ?))";

}  // namespace vantorel
