/*
 * Judges the path by its bytes alone, without touching the disk: "/" passes, "docs" and an empty
 * path are refused.
 */
#include "commands/folder_path_rule.h"

#include "core/logging.h"

namespace vantorel {

Status check_folder_path(std::string_view path) {
    const bool ok = !path.empty() && path.front() == '/' && path.size() <= kMaxFolderPathBytes &&
                    path.find('\0') == std::string_view::npos;
    if (ok) return {};
    return Error(ErrorCode::invalid_argument, "not an absolute folder path: " + log_escape(path));
}

}  // namespace vantorel
