/*
 * Hands out permits by ticket: a caller that cannot go at once queues a number and sleeps until
 * that number is at the front and a permit is free. The Permit object gives its permit back on
 * destruction, which wakes the line. The count and the line change only under the mutex.
 */
#include "sched/gpu_permit.h"

#include <algorithm>

namespace vantorel::gpu {

FifoSemaphore::Permit& FifoSemaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        reset();
        owner_ = other.owner_;
        other.owner_ = nullptr;
    }
    return *this;
}

void FifoSemaphore::Permit::reset() {
    if (owner_ != nullptr) {
        owner_->give_back();
        owner_ = nullptr;
    }
}

FifoSemaphore::Permit FifoSemaphore::acquire() {
    auto permit = acquire(std::stop_token());
    // A stop token that can never be requested ends the wait only with a permit.
    return std::move(*permit);
}

std::optional<FifoSemaphore::Permit> FifoSemaphore::acquire(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // A newcomer must join the line when anyone waits, even with a permit free, or it would
    // overtake a woken waiter that has not run yet.
    if (line_.empty() && available_ > 0) {
        --available_;
        return Permit(this);
    }
    const uint64_t ticket = next_ticket_++;
    line_.push_back(ticket);
    const bool served =
        cv_.wait(lock, stop, [&] { return available_ > 0 && line_.front() == ticket; });
    if (served) {
        line_.pop_front();
        --available_;
    } else {
        // A waiter that gives up may stand anywhere in the line, so its ticket is searched for.
        line_.erase(std::find(line_.begin(), line_.end(), ticket));
    }
    // The next in line may be able to go now (more permits, or this waiter left the front).
    if (available_ > 0 && !line_.empty()) cv_.notify_all();
    if (!served) return std::nullopt;
    return Permit(this);
}

size_t FifoSemaphore::waiting() const {
    std::lock_guard lock(mutex_);
    return line_.size();
}

void FifoSemaphore::give_back() {
    {
        std::lock_guard lock(mutex_);
        ++available_;
    }
    // Only the front ticket can proceed, so waking a single arbitrary waiter could leave the
    // permit unused.
    cv_.notify_all();
}

FifoSemaphore& background_gpu_semaphore() {
    static FifoSemaphore semaphore(1);
    return semaphore;
}

BackgroundGpuPermit background_gpu_permit() {
    return background_gpu_semaphore().acquire();
}

std::optional<BackgroundGpuPermit> background_gpu_permit(std::stop_token stop) {
    return background_gpu_semaphore().acquire(stop);
}

}  // namespace vantorel::gpu
