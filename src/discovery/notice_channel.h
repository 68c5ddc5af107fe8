// `NoticeChannel`: the unbounded channel from the tree notifier's reader thread (the only
// sender) to the watcher's process loop (the only receiver). Sending never waits; the
// receiver blocks until a notice, a deadline or the close. Any thread; one lock guards the
// queue and the closed mark.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "discovery/tree_notifier.h"

namespace vantorel::discovery {

class NoticeChannel {
  public:
    using Clock = std::chrono::steady_clock;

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
    std::optional<Notice> receive_until(Clock::time_point deadline, bool* closed = nullptr) {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; });
        if (closed != nullptr) *closed = closed_ && queue_.empty();
        return pop_locked();
    }

  private:
    std::optional<Notice> pop_locked() {
        if (queue_.empty()) return std::nullopt;
        Notice n = std::move(queue_.front());
        queue_.pop_front();
        return n;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Notice> queue_;  // guarded by mutex_
    bool closed_ = false;       // guarded by mutex_
};

}  // namespace vantorel::discovery
