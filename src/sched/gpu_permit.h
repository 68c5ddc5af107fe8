// The background-GPU permit: one permit, served in arrival order, that background jobs hold
// around their model work (an embedding batch, a caption, one single-file re-index) so that
// they never run it at the same time. Foreground work (searches, chat) does not take it. On a
// machine without a GPU it still serialises background model work, which keeps the jobs from
// competing for the cores. The semaphore is process-wide and never closed; any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vantorel::gpu {

// A counting semaphore whose waiters are served strictly in arrival order; a waiter whose
// stop is requested leaves the line without a permit.
class FifoSemaphore {
  public:
    explicit FifoSemaphore(size_t permits) : available_(permits) {}
    FifoSemaphore(const FifoSemaphore&) = delete;
    FifoSemaphore& operator=(const FifoSemaphore&) = delete;

    // The right to one permit; returns it when destroyed. Move-only.
    class Permit {
      public:
        Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { reset(); }
        // Returns the permit now.
        void reset();

      private:
        friend class FifoSemaphore;
        explicit Permit(FifoSemaphore* owner) : owner_(owner) {}
        FifoSemaphore* owner_;  // null once returned or moved from
    };

    // Waits until a permit is free and every earlier waiter has been served.
    Permit acquire();
    // As acquire, but gives up when `stop` is requested first: none.
    std::optional<Permit> acquire(std::stop_token stop);

    // Waiters in line now (for tests and diagnostics).
    size_t waiting() const;

  private:
    void give_back();

    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    size_t available_;           // guarded by mutex_
    std::deque<uint64_t> line_;  // guarded by mutex_: tickets of the waiters, oldest first
    uint64_t next_ticket_ = 0;   // guarded by mutex_
};

using BackgroundGpuPermit = FifoSemaphore::Permit;

// The process-wide semaphore with its one permit.
FifoSemaphore& background_gpu_semaphore();

// Waits for the permit in arrival order.
BackgroundGpuPermit background_gpu_permit();
// Waits for the permit, or gives up with none when `stop` is requested, so that shutdown
// never hangs behind a long holder.
std::optional<BackgroundGpuPermit> background_gpu_permit(std::stop_token stop);

}  // namespace vantorel::gpu
