#include "ml/load_gate.h"

#include <exception>

#include "core/logging.h"

namespace vantorel::ml {

namespace {

constexpr const char* kLoadGateLogTarget = "app_lib::ml";

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

LoadPermit LoadLane::acquire(std::string_view label) {
    auto asked = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) {
        VLOG_WARN(kLoadGateLogTarget,
                  "[load-gate] lane was poisoned by an earlier load panic; recovering");
    }
    auto waited = std::chrono::steady_clock::now() - asked;
    auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    if (waited_ms > 250) {
        VLOG_INFO(kLoadGateLogTarget, "[load-gate] {} waited {:.1f}s for the lane", label,
                  std::chrono::duration<double>(waited).count());
    }
    return LoadPermit(*this, label, std::move(lock));
}

LoadPermit::LoadPermit(LoadLane& lane, std::string_view label, std::unique_lock<std::mutex> lock)
    : lane_(&lane),
      label_(label),
      lock_(std::move(lock)),
      started_(std::chrono::steady_clock::now()),
      uncaught_at_start_(std::uncaught_exceptions()) {}

LoadPermit::LoadPermit(LoadPermit&& other) noexcept
    : lane_(other.lane_),
      label_(other.label_),
      lock_(std::move(other.lock_)),
      started_(other.started_),
      uncaught_at_start_(other.uncaught_at_start_) {}

LoadPermit::~LoadPermit() {
    if (!lock_.owns_lock()) return;  // moved from
    VLOG_INFO(kLoadGateLogTarget, "[load-gate] {} finished loading in {:.1f}s", label_,
              seconds_since(started_));
    if (std::uncaught_exceptions() > uncaught_at_start_) lane_->poisoned_.store(true);
    lock_.unlock();
}

}  // namespace vantorel::ml
