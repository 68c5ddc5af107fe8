// Latency stamps for the page benchmarks and the developer program: one debug line per moment
// ("latency us=<CLOCK_REALTIME microseconds> what=<moment> [<detail>]") under the target
// "app_lib::latency", which the log filter lets through only in a process started with
// --automation (see `latency_filter_text`). The pages stamp the same clock as
// performance.timeOrigin + performance.now(), so the two sides can be subtracted. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel {

inline constexpr const char* kLatencyTarget = "app_lib::latency";

// Microseconds since the Unix epoch by CLOCK_REALTIME.
int64_t realtime_micros();

// Writes one stamp for `what` (a word such as "hotkey" or "command-start") and `detail`
// ("name=search", "window=search"); nothing when the target is filtered out.
void stamp_latency(std::string_view what, std::string_view detail = {});

// The log filter text that adds the stamps to `base` (a filter text without them).
std::string latency_filter_text(std::string_view base);

struct LatencyStamp {
    int64_t micros = 0;
    std::string what;
    std::string detail;
};

// The stamp a log line holds, if it holds one (for the tools that read the log back).
bool parse_latency_stamp(std::string_view line, LatencyStamp& out);

}  // namespace vantorel
