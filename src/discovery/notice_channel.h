// `NoticeChannel`: the unbounded channel from the tree notifier's reader thread (the only
// sender) to the watcher's process loop (the only receiver). Sending never waits; the
// receiver blocks until a notice, a deadline or the close. Deadlines are read on the
// channel's clock (its monotonic time), so tests move the batching window with a fake clock
// instead of sleeping. Any thread; one lock guards the queue and the closed mark.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "discovery/tree_notifier.h"

namespace vantorel::discovery {

class NoticeChannel {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit NoticeChannel(std::shared_ptr<const Clock> clock = system_clock())
        : clock_(std::move(clock)), real_clock_(clock_ == system_clock()) {}

    // The clock's monotonic time, on which deadlines are read.
    TimePoint now() const { return clock_->monotonic(); }

    void send(Notice notice) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            queue_.push_back(std::move(notice));
        }
        cv_.notify_one();
    }
    // No further notices are accepted; those queued are still received.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    // The next notice; none once the channel is closed and empty.
    std::optional<Notice> receive() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
        return pop_locked();
    }
    // The next notice arriving before `deadline`; none at the deadline or when closed and
    // empty (`closed` tells which).
    std::optional<Notice> receive_until(TimePoint deadline, bool* closed = nullptr) {
        std::unique_lock lock(mutex_);
        wait_locked(lock, deadline, [&] { return !queue_.empty() || closed_; });
        if (closed != nullptr) *closed = closed_ && queue_.empty();
        return pop_locked();
    }
    // Waits until `deadline`, whatever is sent or closed meanwhile.
    void wait_until(TimePoint deadline) {
        std::unique_lock lock(mutex_);
        wait_locked(lock, deadline, [] { return false; });
    }

  private:
    // A clock other than the real one moves when its owner says so and tells no one, so it
    // is read again every millisecond; the real clock's deadline is waited for directly.
    template <typename Pred>
    void wait_locked(std::unique_lock<std::mutex>& lock, TimePoint deadline, Pred done) {
        using namespace std::chrono_literals;
        while (!done()) {
            const TimePoint at = now();
            if (at >= deadline) return;
            const auto left = deadline - at;
            cv_.wait_for(lock, real_clock_ ? left : std::min<std::chrono::nanoseconds>(left, 1ms));
        }
    }

    std::optional<Notice> pop_locked() {
        if (queue_.empty()) return std::nullopt;
        Notice n = std::move(queue_.front());
        queue_.pop_front();
        return n;
    }

    const std::shared_ptr<const Clock> clock_;
    const bool real_clock_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Notice> queue_;  // guarded by mutex_
    bool closed_ = false;       // guarded by mutex_
};

}  // namespace vantorel::discovery
