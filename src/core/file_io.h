// File helpers shared by every layer: atomic replacement of a file (temporary sibling,
// write, fsync, rename, fsync of the folder), bounded whole-file reads and private folders.
// Free functions; thread-safe as far as the file system is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantorel {

// Replaces `path` with `bytes` so that a reader sees either the old or the new content,
// never a mix; the temporary sibling is removed on failure. The file gets `mode`.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0600);
// The same for content held in several buffers (a header and a large body), written in
// order without joining them first.
Status write_file_atomic_parts(const std::filesystem::path& path,
                               std::initializer_list<std::string_view> parts, mode_t mode = 0600);

// Reads a whole file of at most `max_bytes`; a larger file is an error, not a truncation.
Result<std::string> read_file_bounded(const std::filesystem::path& path, uint64_t max_bytes);

// Creates a folder (and missing parents) and makes the folder itself mode 0700.
Status ensure_private_dir(const std::filesystem::path& path);

// The application-data folder: $XDG_DATA_HOME/com.vantorel.app, or
// ~/.local/share/com.vantorel.app; created 0700.
Result<std::filesystem::path> app_data_base_dir();

}  // namespace vantorel
