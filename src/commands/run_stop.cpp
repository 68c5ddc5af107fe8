/*
 * Carries out the commands' stop requests: for the whole queue, for the active run alone or for
 * the run of one path. Each function inspects the items and stores the stop in a single hold of
 * the queue's lock, so the answer describes the same queue that the stop was aimed at.
 */
#include "commands/run_stop.h"

namespace vantorel {

std::vector<std::string> stop_run_and_drop_pending(const IndexQueue& queue,
                                                   const IndexingControl& control) {
    std::vector<std::string> paths;
    std::vector<QueueItem> copy;
    {
        IndexQueue::Items items = queue.lock();
        // Must run before the erase below, which takes the pending items away.
        for (const QueueItem& item : *items)
            if (item.is_active() || item.is_pending()) paths.push_back(item.path);
        control.state->store(kIndexingStopped);
        control.backfill_cancel->store(true);
        std::erase_if(*items, [](const QueueItem& item) { return !item.is_active(); });
        // The copy lets the announcement go out after the lock is released and still show the
        // queue as this stop left it.
        copy = *items;
    }
    queue.emit_state(copy);
    return paths;
}

std::vector<std::string> stop_active_run(const IndexQueue& queue, const IndexingControl& control) {
    std::vector<std::string> paths;
    IndexQueue::Items items = queue.lock();
    for (const QueueItem& item : *items)
        if (item.is_active()) paths.push_back(item.path);
    // Stored even when no item is active; the returned list is then empty.
    control.state->store(kIndexingStopped);
    return paths;
}

bool stop_run_of(const IndexQueue& queue, const IndexingControl& control, const std::string& path) {
    IndexQueue::Items items = queue.lock();
    for (const QueueItem& item : *items) {
        // An item of this path that is only waiting does not count: the result is false and the
        // run of another file goes on.
        if (item.path != path || !item.is_active()) continue;
        control.state->store(kIndexingStopped);
        return true;
    }
    return false;
}

}  // namespace vantorel
