// The checks the file and preview commands make before they act on a path the pages sent:
// an action (open, reveal, trash) needs an absolute, normalised path inside an indexed
// folder; a preview needs a path the files table holds exactly. Both refuse with
// "path_not_indexed". Any thread.
#pragma once

#include <filesystem>
#include <string>

#include "commands/app_state.h"
#include "core/result.h"

namespace vantorel {

inline constexpr const char* kPathNotIndexed = "path_not_indexed";

// `path` when it is absolute and normalised (no ".", "..", doubled or trailing slash) and an
// indexed folder or inside one; with `allow_app_data` also the application-data folder or a
// path inside it.
Result<std::filesystem::path> require_action_path(const AppState& state, const std::string& path,
                                                  bool allow_app_data = false);

// Success when the files table has a row whose path is exactly `path`; a failed lookup
// refuses the same way.
Status require_indexed_path(const AppState& state, const std::string& path);

}  // namespace vantorel
