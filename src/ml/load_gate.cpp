#include "ml/load_gate.h"

#include <atomic>
#include <exception>

#include "core/logging.h"

namespace vantorel::ml {

namespace {

constexpr const char* kTarget = "app_lib::ml";

// The lane guards no data: holding `mutex` is the permission to load.
struct Lane {
    std::mutex mutex;
    std::atomic<bool> poisoned{false};
};

Lane& lane() {
    static Lane l;
    return l;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

LoadPermit load_gate::acquire(std::string_view label) {
    auto asked = std::chrono::steady_clock::now();
    std::unique_lock lock(lane().mutex);
    if (lane().poisoned.load()) {
        VLOG_WARN(kTarget, "[load-gate] lane was poisoned by an earlier load panic; recovering");
    }
    auto waited = std::chrono::steady_clock::now() - asked;
    auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    if (waited_ms > 250) {
        VLOG_INFO(kTarget, "[load-gate] {} waited {:.1f}s for the lane", label,
                  std::chrono::duration<double>(waited).count());
    }
    return LoadPermit(label, std::move(lock));
}

LoadPermit::LoadPermit(std::string_view label, std::unique_lock<std::mutex> lane)
    : label_(label),
      lane_(std::move(lane)),
      started_(std::chrono::steady_clock::now()),
      uncaught_at_start_(std::uncaught_exceptions()) {}

LoadPermit::LoadPermit(LoadPermit&& other) noexcept
    : label_(other.label_),
      lane_(std::move(other.lane_)),
      started_(other.started_),
      uncaught_at_start_(other.uncaught_at_start_) {}

LoadPermit::~LoadPermit() {
    if (!lane_.owns_lock()) return;  // moved from
    VLOG_INFO(kTarget, "[load-gate] {} finished loading in {:.1f}s", label_,
              seconds_since(started_));
    if (std::uncaught_exceptions() > uncaught_at_start_) lane().poisoned.store(true);
    lane_.unlock();
}

bool load_gate::lane_poisoned() {
    return lane().poisoned.load();
}

}  // namespace vantorel::ml
