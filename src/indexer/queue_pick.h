// The pick of the queue worker: which pending folder runs next. Promoted items come first,
// then folders of higher priority, then queue order; an item scheduled for later or a folder
// outside its active hours is passed over without holding up the ones behind it. Nothing is
// picked while the app mode forbids indexing. Called by the single queue worker; blocking (it
// reads the database), on a worker thread.
#pragma once

#include <optional>

#include "core/clock.h"
#include "db/database.h"
#include "sched/app_mode.h"
#include "sched/index_queue.h"

namespace vantorel::indexer {

// Marks the picked item active (and clears its jump flag), announces the list and returns a
// copy of the item; returns none, without an announcement, when nothing may start now.
// Folder rows that cannot be read count as none (every priority 0).
std::optional<QueueItem> pop_pending(const IndexQueue& queue, const Database& db,
                                     const AppModeState& app_mode, const Clock& clock);

}  // namespace vantorel::indexer
