// The one formatter and parser of RFC 3339 times. Stored times are UTC written with "+00:00"
// and the shortest fraction (none, 3, 6 or 9 digits) that keeps every non-zero digit, so two
// stored times compare correctly byte by byte. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantorel {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2025-03-01T10:11:12.345678+00:00"
std::string format_rfc3339(TimePoint t);

// The same text in a buffer of its own, for loops that compare many times and must not
// allocate for each.
class Rfc3339Text {
  public:
    explicit Rfc3339Text(TimePoint t);
    std::string_view view() const { return {buf_, size_}; }

  private:
    // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnn+00:00": a TimePoint's years all have four digits.
    char buf_[36];
    size_t size_ = 0;
};

// Accepts "Z" or a numeric offset, a fraction of 1 to 9 digits (more are truncated to
// nanoseconds), 'T', 't' or ' ' as the date-time separator.
Result<TimePoint> parse_rfc3339(std::string_view text);

// The UTC calendar date "2025-03-01".
std::string format_utc_date(TimePoint t);

// Unix milliseconds of a time point.
int64_t unix_millis(TimePoint t);

}  // namespace vantorel
