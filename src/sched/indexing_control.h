// The requests through which the commands, the tray, the app-mode cascade and the queue worker
// pause, stop and interrupt the folder run in progress, and the cancel request of the
// background heal and back-fill jobs. They live here, below the indexer, so that the app-mode
// cascade can write them. `IndexingControl` is made once at start-up and copied to every
// holder; copies share the four flags. Every flag is a lock-free atomic read and written
// directly with sequentially consistent ordering, from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vantorel {

// Values of `IndexingControl::state`.
inline constexpr uint8_t kIndexingRunning = 0;
inline constexpr uint8_t kIndexingPaused = 1;
inline constexpr uint8_t kIndexingStopped = 2;

struct IndexingControl {
    // The run's state as requested from outside: running, paused or stopped.
    std::shared_ptr<std::atomic<uint8_t>> state = std::make_shared<std::atomic<uint8_t>>(0);
    // 1: the run was stopped because the app mode changed; its folder goes back to the queue.
    std::shared_ptr<std::atomic<uint8_t>> stopped_by_mode =
        std::make_shared<std::atomic<uint8_t>>(0);
    // 1: the run ended itself at the end of its folder's active hours; its folder goes back to
    // the queue.
    std::shared_ptr<std::atomic<uint8_t>> ended_by_active_hours =
        std::make_shared<std::atomic<uint8_t>>(0);
    // The request to stop the heal and back-fill jobs, polled between their units of work:
    // raised when the app mode leaves active, cleared when it returns and when a folder run
    // starts or completes.
    std::shared_ptr<std::atomic<bool>> backfill_cancel = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vantorel
