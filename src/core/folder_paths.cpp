/*
 * Decides by bytes which paths lie under a folder: for one pair, for a list of nested folders, and
 * as a range for SQL. All three trim the folder's trailing slashes first, so "/a" and "/a/" act
 * alike.
 */
#include "core/folder_paths.h"

namespace vantorel {

std::string_view trim_trailing_slashes(std::string_view p) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return p;
}

bool path_is_under(std::string_view path, std::string_view root) {
    const std::string_view key = trim_trailing_slashes(root);
    // The size test comes first because it keeps path[key.size()] in range; with root "/a", the
    // path "/ab/c" matches the prefix but fails on "b".
    return path.size() >= key.size() + 2 && path.substr(0, key.size()) == key &&
           path[key.size()] == '/';
}

std::optional<size_t> owning_folder_index(std::string_view path,
                                          std::span<const std::string> folders) {
    std::optional<size_t> best;
    size_t best_len = 0;
    for (size_t i = 0; i < folders.size(); ++i) {
        if (!path_is_under(path, folders[i])) continue;
        const std::string_view key = trim_trailing_slashes(folders[i]);
        if (!best || key.size() >= best_len) {
            best = i;
            best_len = key.size();
        }
    }
    return best;
}

FolderPathRange folder_path_range(std::string_view folder_path) {
    std::string base(trim_trailing_slashes(folder_path));
    return {base + "/", base + "0"};
}

}  // namespace vantorel
