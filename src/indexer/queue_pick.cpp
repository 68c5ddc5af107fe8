/*
 * Reads the settings and folder rows before taking the queue's lock, then ranks the pending items
 * under it and activates the first one that may start now. The ranking sorts indices, so the list
 * itself keeps its order. The listeners are told after the lock is released, from a copy of the
 * list taken when the item was marked.
 */
#include "indexer/queue_pick.h"

#include <algorithm>

#include "sched/active_hours.h"

namespace vantorel::indexer {

namespace {

struct Candidate {
    size_t index;
    bool jump;
    int64_t priority;
};

}  // namespace

std::optional<QueueItem> pop_pending(const IndexQueue& queue, const Database& db,
                                     const AppModeState& app_mode, const Clock& clock,
                                     const IndexingControl* fresh_run) {
    if (!app_mode::require_allows(app_mode, "indexing")) return std::nullopt;
    // A clock before 1970 is clamped to 0; cast directly, -1 would become a huge number and every
    // scheduled item would look due.
    const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, clock.unix_ms()));
    const settings::ActiveHours global = read_global_active_hours(db);
    const std::vector<FolderRecord> folders = db.get_folders().value_or({});
    const auto priority_of = [&](const std::string& path) -> int64_t {
        for (const FolderRecord& f : folders)
            if (f.path == path) return f.priority;
        // A path without a row ranks as priority 0: after a folder with 5, before one with -1.
        return 0;
    };

    std::optional<QueueItem> picked;
    std::vector<QueueItem> copy;
    {
        IndexQueue::Items items = queue.lock();
        std::vector<Candidate> candidates;
        for (size_t i = 0; i < items->size(); ++i) {
            const QueueItem& item = (*items)[i];
            if (item.is_pending()) candidates.push_back({i, item.jump, priority_of(item.path)});
        }
        // Stable: equal jump and priority keep queue order.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) {
                             if (a.jump != b.jump) return a.jump;
                             return a.priority > b.priority;
                         });
        for (const Candidate& c : candidates) {
            QueueItem& item = (*items)[c.index];
            // An item scheduled for exactly `now` is due.
            if (item.scheduled_at_ms && *item.scheduled_at_ms > now) continue;
            if (!is_path_in_active_hours(db, item.path, global, clock)) continue;
            item.status = QueueStatus::Active;
            item.jump = false;
            if (fresh_run != nullptr) {
                fresh_run->state->store(kIndexingRunning);
                fresh_run->ended_by_active_hours->store(0);
            }
            picked = item;
            copy = *items;
            break;
        }
    }
    if (picked) queue.emit_state(copy);
    return picked;
}

}  // namespace vantorel::indexer
