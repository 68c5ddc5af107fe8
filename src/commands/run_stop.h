// The stop requests of the commands, each stored while the index queue's lock is held. The
// worker gives a picked item its fresh run state under the same lock, so a stop either lands
// before the pick (and is wiped with the item it no longer concerns: the item was dropped or
// the stop came too early) or after it, and then belongs to that item's run and is honoured;
// a stop can no longer fall between the pick and the run and be lost. Events go out after the
// lock. Any thread.
#pragma once

#include <string>
#include <vector>

#include "sched/index_queue.h"
#include "sched/indexing_control.h"

namespace vantorel {

// Stores the stop, raises the back-fill cancel and drops every pending item in one hold of
// the lock; announces the queue. Returns the paths of the active and the dropped items, in
// queue order.
std::vector<std::string> stop_run_and_drop_pending(const IndexQueue& queue,
                                                   const IndexingControl& control);

// Stores the stop while holding the lock; the pending items stay. Returns the paths of the
// active items.
std::vector<std::string> stop_active_run(const IndexQueue& queue, const IndexingControl& control);

// Stores the stop only when `path`'s item is the active one, under the lock; whether it was.
bool stop_run_of(const IndexQueue& queue, const IndexingControl& control, const std::string& path);

}  // namespace vantorel
