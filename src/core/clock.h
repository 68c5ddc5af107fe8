// The clock interface: wall time, Unix milliseconds and monotonic time. `SystemClock` reads
// the real clocks; `FakeClock` is set by tests. Both are safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "core/time_format.h"

namespace vantorel {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    virtual std::chrono::steady_clock::time_point monotonic() const = 0;
    int64_t unix_ms() const { return unix_millis(now()); }
};

class SystemClock final : public Clock {
  public:
    TimePoint now() const override;
    std::chrono::steady_clock::time_point monotonic() const override;
};

// The process-wide real clock.
std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told; wall and monotonic time advance together.
class FakeClock final : public Clock {
  public:
    explicit FakeClock(TimePoint start) : wall_ns_(start.time_since_epoch().count()) {}

    TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(wall_ns_.load())); }
    std::chrono::steady_clock::time_point monotonic() const override {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_ns_.load()));
    }
    void set(TimePoint t) { wall_ns_ = t.time_since_epoch().count(); }
    void advance(std::chrono::nanoseconds d) {
        wall_ns_ += d.count();
        mono_ns_ += d.count();
    }

  private:
    std::atomic<int64_t> wall_ns_;
    std::atomic<int64_t> mono_ns_{0};
};

}  // namespace vantorel
