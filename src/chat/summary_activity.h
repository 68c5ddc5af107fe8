// The shared activity record: whether an index run is under way (raised and lowered by the
// index-queue worker) and when an interactive summary or caption request last came in. The
// low-memory gates of the model commands read it. A handle
// over two shared atomics: copies share them, every access is one lock-free load or store,
// and no reader needs the two to agree. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/clock.h"
#include "core/system_info.h"

namespace vantorel::chat {

struct SummaryActivity {
    // The index-run flag; the application's record shares the one its queue worker raises.
    std::shared_ptr<std::atomic<bool>> indexing_active = std::make_shared<std::atomic<bool>>(false);
    // Unix milliseconds of the last interactive request; 0 means never.
    std::shared_ptr<std::atomic<uint64_t>> last_interactive_ms =
        std::make_shared<std::atomic<uint64_t>>(0);

    bool indexing() const { return indexing_active->load(); }
    uint64_t last_interactive() const { return last_interactive_ms->load(); }
    // Stores the clock's Unix time in milliseconds, 0 when it reads before 1970.
    void stamp_interactive(const Clock& clock) const;
};

// A fresh record: never an interactive request, no index run.
SummaryActivity new_activity();

// The low-memory rule: on a machine with at most kLowMemoryMb of memory the interactive model
// commands refuse to run beside an index run.
inline bool low_memory_blocks(uint64_t total_ram_mb, const SummaryActivity& activity) {
    return total_ram_mb <= kLowMemoryMb && activity.indexing();
}

}  // namespace vantorel::chat
