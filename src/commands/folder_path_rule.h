// The rule a folder path from a page must pass before a command writes it or hands it to the
// index queue: absolute, at most PATH_MAX bytes, without a NUL byte. A refused path is never
// stored, queued or removed. Pure function; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/result.h"

namespace vantorel {

inline constexpr size_t kMaxFolderPathBytes = 4096;

// Success, or "not an absolute folder path: " followed by the path with its control
// characters and backslashes escaped.
Status check_folder_path(std::string_view path);

}  // namespace vantorel
