// Active hours: the daily window in which background indexing of a folder may run. A
// folder's own window (both folders columns active_hours_start and active_hours_end set)
// wins; otherwise the global window of the setting "active_hours_global" applies when it is
// enabled; otherwise indexing may run at any time. Minutes count from local midnight, both
// ends inclusive, and a start after the end wraps past midnight. Blocking calls (each reads
// the database) for workers of the task runtime; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/clock.h"
#include "core/settings_keys.h"

namespace vantorel {

class ScheduleStore;

// The global window (start, end, enabled). A read error, a missing or empty row and text that
// is not JSON all give (0, 0, disabled); see settings::read_active_hours_global.
settings::ActiveHours read_global_active_hours(const ScheduleStore& db);

// Whether the folder at `path` (matched exactly) may be indexed now, with its own window or
// else `global`. A failing folder query counts as no folder window.
bool is_path_in_active_hours(const ScheduleStore& db, std::string_view path,
                             const settings::ActiveHours& global,
                             const Clock& clock = *system_clock());

// The global window read afresh, then as is_path_in_active_hours.
bool is_folder_allowed_now(const ScheduleStore& db, std::string_view path,
                           const Clock& clock = *system_clock());

// Whether minute `now_min` lies in the window: start = end is the whole day.
bool window_allows(int64_t start, int64_t end, int64_t now_min);

// hour * 60 + minute of the clock's time in the local time zone (seconds ignored).
int64_t local_minute_of_day(const Clock& clock);

}  // namespace vantorel
