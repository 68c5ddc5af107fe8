/*
 * Writes debug log lines that carry a time in microseconds, and reads them back. stamp_latency and
 * parse_latency_stamp must agree on the form "latency us=N what=W detail"; latency_filter_text
 * appends the debug rule for the target those lines are logged under.
 */
#include "core/latency_stamp.h"

#include <time.h>

#include <charconv>

#include "core/logging.h"

namespace vantorel {

// Wall-clock time can be compared between processes, but it may jump when the system clock is set.
int64_t realtime_micros() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void stamp_latency(std::string_view what, std::string_view detail) {
    // The clock is read before the filter is asked, so that a stamp is the moment it names.
    const int64_t us = realtime_micros();
    if (detail.empty())
        VLOG_DEBUG(kLatencyTarget, "latency us={} what={}", us, what);
    else
        VLOG_DEBUG(kLatencyTarget, "latency us={} what={} {}", us, what, detail);
}

std::string latency_filter_text(std::string_view base) {
    std::string text(base);
    if (!text.empty()) text += ',';
    return text + kLatencyTarget + "=debug";
}

bool parse_latency_stamp(std::string_view line, LatencyStamp& out) {
    constexpr std::string_view kMark = "latency us=";
    // The mark may stand anywhere in the line, so a prefix before it is skipped.
    const size_t at = line.find(kMark);
    if (at == std::string_view::npos) return false;
    std::string_view rest = line.substr(at + kMark.size());
    int64_t us = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), us);
    if (ec != std::errc()) return false;
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    constexpr std::string_view kWhat = " what=";
    if (!rest.starts_with(kWhat)) return false;
    rest.remove_prefix(kWhat.size());
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    // The first space ends `what`; a name containing one would spill into `detail`.
    const size_t space = rest.find(' ');
    out.micros = us;
    out.what = std::string(rest.substr(0, space));
    out.detail =
        space == std::string_view::npos ? std::string() : std::string(rest.substr(space + 1));
    // With an empty `what` the result is false, though `out` has already been overwritten.
    return !out.what.empty();
}

}  // namespace vantorel
