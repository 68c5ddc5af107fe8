/*
 * Decides whether a path may be acted on by testing its spelling first and asking the database
 * only after that. An action path must equal its own normal form; then the application-data folder
 * (when allowed), the owning folder and the list of indexed folders are tried in that order until
 * one accepts it. A preview path is looked up as an exact row instead, with no test of its
 * spelling.
 */
#include "commands/file_guards.h"

#include "core/folder_paths.h"

namespace vantorel {

namespace {

bool normalised_absolute(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
    // The normal form keeps a trailing slash, so "/a/" would pass the comparison below; "/" itself
    // is let through.
    if (path.size() > 1 && path.back() == '/') return false;
    return std::filesystem::path(path).lexically_normal().string() == path;
}

bool is_or_under(std::string_view path, std::string_view root) {
    const std::string_view r = trim_trailing_slashes(root);
    return (!r.empty() && path == r) || path_is_under(path, root);
}

}  // namespace

Result<std::filesystem::path> require_action_path(const AppState& state, const std::string& path,
                                                  bool allow_app_data) {
    if (!normalised_absolute(path) || !state.db) return Error(kPathNotIndexed);
    if (allow_app_data && is_or_under(path, state.app_data_dir.string()))
        return std::filesystem::path(path);
    // A failed read refuses the action with its own error, never as "not indexed".
    VANTOREL_ASSIGN_OR_RETURN(const std::optional<FolderOwner> owner,
                              state.db->folder_for_path(path));
    if (owner) return std::filesystem::path(path);
    // An indexed folder itself is no file of it, but may be opened and revealed.
    auto folders = state.db->get_folders();
    if (folders.ok()) {
        for (const auto& f : *folders) {
            if (trim_trailing_slashes(f.path) == path) return std::filesystem::path(path);
        }
    }
    return Error(kPathNotIndexed);
}

Status require_indexed_path(const AppState& state, const std::string& path) {
    if (!state.db) return Error(kPathNotIndexed);
    auto row = state.db->get_file_by_path(path);
    if (!row.ok() || !row->has_value()) return Error(kPathNotIndexed);
    return {};
}

}  // namespace vantorel
