// A time limit for work that runs at background priority, which does not count the time the
// work's threads spent waiting in the scheduler's run queue: on a busy machine the end moves
// later by the longest such wait, so work that was only kept off the CPU is not taken for
// stuck work. Made by whoever bounds the work (shared with the work through a shared pointer);
// the threads doing the work enlist themselves. Every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/thread_priority.h"

namespace vantorel {

class WorkDeadline {
  public:
    using Clock = std::chrono::steady_clock;

    // Ends `limit` from now; with a `cap`, never later than the cap's own end.
    explicit WorkDeadline(Clock::duration limit, std::shared_ptr<WorkDeadline> cap = nullptr);

    // Counts the calling thread's run-queue waits from now on, in the cap too. A thread
    // enlisted twice counts once, from its first enlisting.
    void enlist_current_thread();
    // The end as of now. The enlisted threads' waits are read again at most once every
    // kRefreshPeriod, so callers may ask as often as they like; the end never moves earlier.
    Clock::time_point end();
    bool passed() { return Clock::now() >= end(); }
    // How far the end has moved so far.
    Clock::duration moved() const;

    static constexpr Clock::duration kRefreshPeriod = std::chrono::milliseconds(10);

  private:
    struct Enlisted {
        pid_t tid = 0;
        int64_t baseline_ns = 0;  // the thread's wait when it enlisted
    };

    void refresh(Clock::time_point now);

    const Clock::time_point base_end_;
    const std::shared_ptr<WorkDeadline> cap_;
    std::atomic<int64_t> moved_ns_{0};
    std::atomic<int64_t> refreshed_at_ns_{0};
    std::mutex mutex_;  // guards enlisted_
    std::vector<Enlisted> enlisted_;
};

// How long the thread `tid` of this process has waited, runnable, for a CPU since it started;
// none where the kernel keeps no scheduler statistics or the thread has ended.
std::optional<std::chrono::nanoseconds> thread_run_queue_wait(pid_t tid);

}  // namespace vantorel
