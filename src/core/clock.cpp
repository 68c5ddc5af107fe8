/*
 * Reads the real-time and steady clocks on every call, and shares one stateless instance, built on
 * first use, through a static pointer.
 */
#include "core/clock.h"

namespace vantorel {

TimePoint SystemClock::now() const {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::chrono::steady_clock::time_point SystemClock::monotonic() const {
    return std::chrono::steady_clock::now();
}

std::shared_ptr<const Clock> system_clock() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace vantorel
