/*
 * Computes a deadline that moves later by the longest run-queue wait among its enlisted threads.
 * Threads record their wait so far as a baseline; end() rereads the waits when the last reading is
 * old enough and adds the largest growth to the fixed base end. The result is kept in atomics, so
 * most of this works without holding the mutex.
 */
#include "core/work_deadline.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

namespace vantorel {

namespace {

int64_t ticks(WorkDeadline::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::optional<std::chrono::nanoseconds> thread_run_queue_wait(pid_t tid) {
    // "<ns on a CPU> <ns waiting in a run queue> <time slices>"
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    std::string on_cpu, waiting;
    if (!(in >> on_cpu >> waiting)) return std::nullopt;
    int64_t ns = 0;
    const auto [end, ec] = std::from_chars(waiting.data(), waiting.data() + waiting.size(), ns);
    // The whole field must be a number, so a partly numeric one counts as no statistics.
    if (ec != std::errc() || end != waiting.data() + waiting.size() || ns < 0) return std::nullopt;
    return std::chrono::nanoseconds(ns);
}

WorkDeadline::WorkDeadline(Clock::duration limit, std::shared_ptr<WorkDeadline> cap)
    : base_end_(Clock::now() + limit), cap_(std::move(cap)) {}

void WorkDeadline::enlist_current_thread() {
    // Done before this object's mutex is taken, so the two locks are not held together. The cap
    // records its own baseline.
    if (cap_) cap_->enlist_current_thread();
    const pid_t tid = current_thread_id();
    const std::optional<std::chrono::nanoseconds> wait = thread_run_queue_wait(tid);
    if (!wait) return;  // nothing to count: the end stays where it is
    std::lock_guard lock(mutex_);
    for (const Enlisted& e : enlisted_) {
        if (e.tid == tid) return;
    }
    enlisted_.push_back({tid, wait->count()});
}

void WorkDeadline::refresh(Clock::time_point now) {
    // Callers do not queue behind the file reads; one that finds the lock taken uses the last
    // stored move.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // another caller is reading the waits right now
    refreshed_at_ns_.store(ticks(now), std::memory_order_relaxed);
    // Starting from the stored move keeps the end from going back. Waits are not summed: growths
    // of 3 ms and 7 ms move it by 7 ms.
    int64_t longest = moved_ns_.load(std::memory_order_relaxed);
    for (const Enlisted& e : enlisted_) {
        // An ended thread's statistics are gone; what it waited before stays counted.
        if (auto wait = thread_run_queue_wait(e.tid)) {
            // A thread enlisted at 5 ms of waiting and now at 12 ms counts 7 ms.
            longest = std::max(longest, wait->count() - e.baseline_ns);
        }
    }
    moved_ns_.store(longest, std::memory_order_relaxed);
}

WorkDeadline::Clock::time_point WorkDeadline::end() {
    const Clock::time_point now = Clock::now();
    const int64_t last = refreshed_at_ns_.load(std::memory_order_relaxed);
    if (ticks(now) - last >= std::chrono::nanoseconds(kRefreshPeriod).count()) refresh(now);
    Clock::time_point own = base_end_ + std::chrono::nanoseconds(moved_ns_.load());
    // The cap may have moved by a different amount, so its end is asked for afresh.
    return cap_ ? std::min(own, cap_->end()) : own;
}

WorkDeadline::Clock::duration WorkDeadline::moved() const {
    return std::chrono::nanoseconds(moved_ns_.load());
}

}  // namespace vantorel
