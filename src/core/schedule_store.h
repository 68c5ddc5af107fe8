// What the scheduling layer reads and writes of the stored state, so that it needs no database
// of its own: settings by key, a folder's own active hours and the folders' scheduled starts.
// The database implements it; holders share one instance, and every method may be called
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace vantorel {

class ScheduleStore {
  public:
    // A folder never scanned that waits for its start time (RFC 3339).
    struct ScheduledStart {
        std::string path;
        std::string scheduled_at;
    };
    // A folder's own window in minutes of the day; either end absent: no window of its own.
    using FolderHours = std::pair<std::optional<int64_t>, std::optional<int64_t>>;

    virtual ~ScheduleStore() = default;

    // Absent when the key has no row; an error when the read fails.
    virtual Result<std::optional<std::string>> get_setting(std::string_view key) const = 0;
    virtual Status set_setting(std::string_view key, std::string_view value) const = 0;
    // Absent when the folder has no row.
    virtual Result<std::optional<FolderHours>> get_folder_active_hours(
        std::string_view path) const = 0;
    virtual Result<std::vector<ScheduledStart>> get_pending_scheduled_starts() const = 0;
    virtual Status set_folder_scheduled_at(std::string_view path,
                                           const std::optional<std::string>& time) const = 0;
    virtual Status set_folder_indexing_in_progress(std::string_view path, bool flag) const = 0;

  protected:
    ScheduleStore() = default;
    ScheduleStore(const ScheduleStore&) = default;
    ScheduleStore& operator=(const ScheduleStore&) = default;
    ScheduleStore(ScheduleStore&&) = default;
    ScheduleStore& operator=(ScheduleStore&&) = default;
};

}  // namespace vantorel
