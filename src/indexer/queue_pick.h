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
#include "sched/indexing_control.h"

namespace vantorel::indexer {

// Marks the picked item active (and clears its jump flag), announces the list and returns a
// copy of the item; returns none, without an announcement, when nothing may start now.
// Folder rows that cannot be read count as none (every priority 0). `fresh_run`, when given,
// is set running (not stopped, not ended by active hours) in the same hold of the queue's
// lock that marks the item: a stop is stored under that lock too, so one that lands after
// the pick belongs to the picked item's run and is never wiped.
std::optional<QueueItem> pop_pending(const IndexQueue& queue, const Database& db,
                                     const AppModeState& app_mode, const Clock& clock,
                                     const IndexingControl* fresh_run = nullptr);

}  // namespace vantorel::indexer
