// File helpers shared by every layer: atomic replacement of a file (temporary sibling,
// write, fsync, rename, fsync of the folder), the checked opener of files to read, bounded
// whole-file reads and private folders. Free functions; thread-safe as far as the file
// system is.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace vantorel {

// Replaces `path` with `bytes` so that a reader sees either the old or the new content,
// never a mix; the temporary sibling is removed on failure. The file gets `mode`. The bytes,
// the flush and the rename go through `fs`.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0600, const FileSystem& fs = FileSystem::real());
// The same for content held in several buffers (a header and a large body), written in
// order without joining them first.
Status write_file_atomic_parts(const std::filesystem::path& path,
                               std::initializer_list<std::string_view> parts, mode_t mode = 0600,
                               const FileSystem& fs = FileSystem::real());

// The same for one large buffer that nothing will read back soon (a vector file): written
// past the page cache when `bytes` starts at a 4 KiB boundary and the file system allows it,
// which spares the cache a second copy of the content; otherwise as write_file_atomic.
Status write_file_atomic_unbuffered(const std::filesystem::path& path, std::string_view bytes,
                                    mode_t mode = 0600, const FileSystem& fs = FileSystem::real());

// Whether the last component of a path may be a symbolic link. Files found in folders are
// opened with Refuse; the model cache keeps its files as links into its blob store, so its
// readers pass Follow.
enum class FinalLink { Refuse, Follow };

// A regular file open for reading, and its status when it was opened.
struct RegularFile {
    UniqueFd fd;
    struct stat status {};
};

// Opens `path` for reading without ever blocking on what is not a regular file: the open is
// non-blocking (a FIFO opens at once, a socket fails at once), the descriptor is checked
// with fstat, and anything but a regular file (a folder, FIFO, socket, device, and a
// symbolic link unless `link` is Follow) is refused with "not a regular file: {path}". The
// returned descriptor is blocking again. Other failures: "cannot open {path}: {reason}".
// When `os_error` is given it receives the errno of the failed call, EISDIR for a folder,
// or 0 for any other file that is not a regular file.
Result<RegularFile> open_regular_file(const std::filesystem::path& path,
                                      FinalLink link = FinalLink::Refuse, int* os_error = nullptr);

// "/proc/self/fd/N": how a library that opens files by name reaches a descriptor that was
// already checked, valid while the descriptor stays open.
std::string descriptor_path(int fd);

// Reads a whole regular file of at most `max_bytes` (opened with open_regular_file); a
// larger file is an error, not a truncation.
Result<std::string> read_file_bounded(const std::filesystem::path& path, uint64_t max_bytes,
                                      FinalLink link = FinalLink::Refuse);

// Creates a folder (and missing parents) and makes the folder itself mode 0700.
Status ensure_private_dir(const std::filesystem::path& path);

// The application-data folder: $XDG_DATA_HOME/com.vantorel.app, or
// ~/.local/share/com.vantorel.app; created 0700.
Result<std::filesystem::path> app_data_base_dir();

}  // namespace vantorel
