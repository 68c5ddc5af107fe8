/*
 * Decides whether a folder may be indexed at the current local minute. One window is chosen, the
 * folder's own or else the global one, and `window_allows` tests the clock's minute of the day
 * against it.
 */
#include "sched/active_hours.h"

#include <time.h>

#include <chrono>

#include "core/schedule_store.h"

namespace vantorel {

settings::ActiveHours read_global_active_hours(const ScheduleStore& db) {
    auto stored = db.get_setting(settings::kActiveHoursGlobal);
    if (!stored.ok()) return {};
    return settings::read_active_hours_global(*stored);
}

bool window_allows(int64_t start, int64_t end, int64_t now_min) {
    // Must come first: the next test would reduce equal ends to a single minute.
    if (start == end) return true;
    if (start < end) return start <= now_min && now_min <= end;
    // For 22:00 to 06:00 (1320 to 360), minutes 1380 and 300 pass and 720 does not.
    return now_min >= start || now_min <= end;
}

int64_t local_minute_of_day(const Clock& clock) {
    auto secs = std::chrono::floor<std::chrono::seconds>(clock.now());
    time_t t = static_cast<time_t>(secs.time_since_epoch().count());
    struct tm local {};
    // If the conversion fails, the time counts as midnight.
    if (::localtime_r(&t, &local) == nullptr) return 0;
    return static_cast<int64_t>(local.tm_hour) * 60 + local.tm_min;
}

bool is_path_in_active_hours(const ScheduleStore& db, std::string_view path,
                             const settings::ActiveHours& global, const Clock& clock) {
    auto folder = db.get_folder_active_hours(path);
    // A folder with only one end set falls through to the global window.
    if (folder.ok() && folder->has_value() && (*folder)->first && (*folder)->second)
        return window_allows(*(*folder)->first, *(*folder)->second, local_minute_of_day(clock));
    if (!global.enabled) return true;
    return window_allows(global.start, global.end, local_minute_of_day(clock));
}

bool is_folder_allowed_now(const ScheduleStore& db, std::string_view path, const Clock& clock) {
    return is_path_in_active_hours(db, path, read_global_active_hours(db), clock);
}

}  // namespace vantorel
