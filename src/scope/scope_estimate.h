// The quick estimate of what a whole-computer index would hold with a choice of file types:
// files that would be indexed, files left out by their type, and the system folders directly
// below each root that the whole-computer rules leave out. It walks depth first with
// directory listings only (no file is opened or examined beyond its name), follows no link,
// prunes ignored and excluded folders instead of entering them, and stops at a time budget
// that is checked every ESTIMATE_CHECK_INTERVAL walk items. Stateless; an estimate blocks its
// thread (the blocking pool's) and several may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "scope/walk_scope.h"

namespace vantorel::scope {

// The budget is checked when the walk's item count of a root is a multiple of this.
inline constexpr uint64_t ESTIMATE_CHECK_INTERVAL = 1024;

struct ScopeEstimate {
    std::vector<std::string> roots;  // the roots the walk started, as text
    uint64_t files_matched = 0;
    uint64_t files_skipped_by_type = 0;  // no extension, or unsupported, or disabled
    uint64_t dirs_excluded = 0;          // excluded folders directly below a root
    bool capped = false;                 // the walk stopped at its budget
    uint64_t elapsed_ms = 0;

    // {"roots", "files_matched", "files_skipped_by_type", "dirs_excluded", "capped",
    // "elapsed_ms"}.
    Json to_json() const;
};

// What the estimate takes from the machine; tests replace parts of it.
struct EstimateHost {
    std::vector<std::filesystem::path> roots;   // fixed_drive_roots()
    std::vector<std::string> user_names;        // current_user_names()
    std::optional<std::filesystem::path> home;  // current_home_dir()
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    std::chrono::nanoseconds budget = std::chrono::seconds(10);

    static EstimateHost current();
};

// Every file below the roots counted by its extension against `disabled` (lower-case
// extensions, as disabled_extensions_for_groups gives them). Never fails: unreadable folders
// and entries are counted as walk items and skipped.
ScopeEstimate estimate_scope(const ExtensionSet& disabled, const EstimateHost& host);

}  // namespace vantorel::scope
