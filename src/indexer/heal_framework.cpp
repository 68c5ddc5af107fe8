/*
 * Turns the time a unit of background work took into a pause, and gives jobs logging, sleeping and
 * saving through their host. A job times one unit, passes the duration and the yield factor to a
 * pause function, and hands the result to `sleep`. Log, yield and sleep hooks left empty get their
 * fallback at each use.
 */
#include "indexer/heal_framework.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace vantorel::indexer {

namespace {

constexpr const char* kHealFrameworkLogTarget = "app_lib::indexer";
constexpr std::chrono::nanoseconds kMaxPause = std::chrono::seconds(5);
constexpr std::chrono::nanoseconds kEmbedPauseFloor = std::chrono::milliseconds(25);

std::chrono::nanoseconds scaled(std::chrono::nanoseconds unit, float factor) {
    // Written as a negated comparison so that a NaN factor also gives no pause.
    if (!(factor > 0.0f) || unit <= std::chrono::nanoseconds::zero())
        return std::chrono::nanoseconds::zero();
    const double ns = static_cast<double>(unit.count()) * static_cast<double>(factor);
    // Compared as doubles before the cast, because a huge product would not fit the integer count.
    if (ns >= static_cast<double>(kMaxPause.count())) return kMaxPause;
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace

std::chrono::nanoseconds embed_pause(std::chrono::nanoseconds unit, float factor) {
    // The floor is added after the cap: 10 s at factor 1 gives 5.025 s, and factor 0 still gives
    // 25 ms.
    return scaled(unit, factor) + kEmbedPauseFloor;
}

std::chrono::nanoseconds reindex_pause(std::chrono::nanoseconds unit, float factor) {
    return scaled(unit, factor);
}

std::chrono::nanoseconds extraction_heal_pause(float factor) {
    // Factor 0.5 gives 90 ms; a factor of -1 or below gives no pause.
    const double ms = std::floor((static_cast<double>(factor) + 1.0) * 60.0);
    if (!(ms > 0.0)) return std::chrono::nanoseconds::zero();
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, 2000.0)));
}

// `host` is kept by reference and must outlive this object.
HealEnv::HealEnv(const HealHost& host)
    : host_(host), clock_(host.clock ? host.clock : system_clock()) {}

void HealEnv::log(LogLevel level, const std::string& message) const {
    if (host_.log) {
        host_.log(level, message);
        return;
    }
    log_at(level, kHealFrameworkLogTarget, "{}", message);
}

float HealEnv::yield_factor() const {
    return host_.yield_factor ? host_.yield_factor() : 0.0f;
}

bool HealEnv::sleep(std::chrono::nanoseconds d, const std::function<bool()>& abandon) const {
    if (host_.sleeper) {
        // The hook gets the pause whole, so `abandon` is not consulted on this path.
        if (d > std::chrono::nanoseconds::zero()) host_.sleeper(d);
        return !stopped();
    }
    while (d > std::chrono::nanoseconds::zero()) {
        if (stopped() || (abandon && abandon())) return false;
        // With 200 ms slices a 450 ms pause sleeps 200, 200 and 50 ms, looking at `abandon` before
        // each slice.
        const auto step = std::min(d, host_.periods.pause_slice);
        if (!vantorel::sleep_for(host_.stop, step)) return false;
        d -= step;
    }
    return !stopped();
}

void HealEnv::save(const ml::SharedVectorStore& store, const std::string& failure_prefix) const {
    if (Status st = store.save(host_.key); !st) warn(failure_prefix + st.error().message());
}

}  // namespace vantorel::indexer
