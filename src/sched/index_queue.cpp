/*
 * Keeps the folder list and a separate wake-up permit, each behind its own mutex. An edit takes
 * the list lock, changes the items, copies the list and releases the lock; only then does it wake
 * or notify waiters and emit the copy. Work that may have become ready signals the worker, while
 * the end or return of a run notifies those waiting for active items to go. Nothing in this code
 * makes an item active: that happens through the guard from lock().
 */
#include "sched/index_queue.h"

#include <algorithm>
#include <filesystem>

#include "core/utf8.h"

namespace vantorel {

std::string_view queue_status_name(QueueStatus status) {
    return status == QueueStatus::Active ? "active" : "pending";
}

Json QueueItem::to_json() const {
    Json j = Json::object();
    j["path"] = path;
    j["name"] = name;
    j["status"] = queue_status_name(status);
    j["queued_at_ms"] = queued_at_ms;
    j["scheduled_at_ms"] = scheduled_at_ms ? Json(*scheduled_at_ms) : Json(nullptr);
    j["jump"] = jump;
    return j;
}

Json queue_json(const std::vector<QueueItem>& items) {
    Json out = Json::array();
    for (const QueueItem& item : items) out.push_back(item.to_json());
    return out;
}

std::string queue_item_name(std::string_view path) {
    const std::string last = std::filesystem::path(path).filename().string();
    // "/data/docs" gives "docs", while "/data/docs/" has an empty last component and keeps the
    // whole path.
    if (last.empty() || !is_valid_utf8(last)) return std::string(path);
    return last;
}

IndexQueue::IndexQueue(std::shared_ptr<EventSink> events, std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>(std::move(events), std::move(clock))) {}

// The mutex is not recursive, so a thread that holds this guard must not call another method that
// locks the list, such as contains or snapshot, or it would block itself.
IndexQueue::Items IndexQueue::lock() const {
    return Items(state_->items_mutex, state_->items);
}

uint64_t IndexQueue::now_ms() const {
    // A negative clock value is raised to 0 before the cast, which would otherwise turn it into a
    // huge time. No lock is taken, so the editing methods can call this while they hold the list.
    return static_cast<uint64_t>(std::max<int64_t>(0, state_->clock->unix_ms()));
}

uint64_t IndexQueue::enqueue_at(const std::string& path,
                                std::optional<uint64_t> scheduled_at_ms) const {
    std::vector<QueueItem> copy;
    uint64_t position = 0;
    {
        Items items = lock();
        auto it = std::find_if(items->begin(), items->end(),
                               [&](const QueueItem& item) { return item.path == path; });
        if (it != items->end()) {
            position = static_cast<uint64_t>(it - items->begin()) + 1;
            // An active item or an unchanged schedule returns here with no wake-up and no event,
            // so repeated requests for the same folder stay silent.
            if (!it->is_pending() || it->scheduled_at_ms == scheduled_at_ms) return position;
            it->scheduled_at_ms = scheduled_at_ms;
        } else {
            QueueItem item;
            item.path = path;
            item.name = queue_item_name(path);
            item.queued_at_ms = now_ms();
            item.scheduled_at_ms = scheduled_at_ms;
            items->push_back(std::move(item));
            position = items->size();
        }
        // The copy is made under the lock so that the event shows the list exactly as this edit
        // left it, while the emission itself runs without the lock.
        copy = *items;
    }
    signal();
    emit_state(copy);
    return position;
}

void IndexQueue::clear_pending() const {
    std::vector<QueueItem> copy;
    {
        Items items = lock();
        std::erase_if(*items, [](const QueueItem& item) { return !item.is_active(); });
        copy = *items;
    }
    emit_state(copy);
}

void IndexQueue::demote_active_to_pending(std::string_view path) const {
    std::vector<QueueItem> copy;
    {
        Items items = lock();
        auto it = std::find_if(items->begin(), items->end(), [&](const QueueItem& item) {
            return item.path == path && item.is_active();
        });
        if (it != items->end()) {
            it->status = QueueStatus::Pending;
            // The new time marks the return to waiting, but the item keeps its position, so it can
            // still be the first one in the list.
            it->queued_at_ms = now_ms();
        }
        copy = *items;
    }
    // The waiters test the list again on waking, so a notification without a change does no harm.
    state_->handed_back.notify_all();
    emit_state(copy);
}

bool IndexQueue::remove(std::string_view path) const {
    std::vector<QueueItem> copy;
    {
        Items items = lock();
        auto it = std::find_if(items->begin(), items->end(), [&](const QueueItem& item) {
            // An item that is active does not match, so a request for a folder being indexed
            // returns false and leaves the run alone.
            return item.path == path && item.is_pending();
        });
        if (it == items->end()) return false;
        items->erase(it);
        copy = *items;
    }
    emit_state(copy);
    return true;
}

bool IndexQueue::promote(std::string_view path) const {
    std::vector<QueueItem> copy;
    {
        Items items = lock();
        auto it = std::find_if(items->begin(), items->end(), [&](const QueueItem& item) {
            return item.path == path && item.is_pending();
        });
        if (it == items->end()) return false;
        // The item is moved out and erased before the target position is sought, because erasing
        // invalidates iterators into the vector.
        QueueItem item = std::move(*it);
        items->erase(it);
        auto first_pending = std::find_if(items->begin(), items->end(),
                                          [](const QueueItem& i) { return i.is_pending(); });
        item.jump = true;
        // With A active and B, C, D pending, promoting D gives A, D, B, C. Promoting C after that
        // gives A, C, D, B, so the latest promotion goes first. When no other item is pending, the
        // position is the end of the list.
        items->insert(first_pending, std::move(item));
        copy = *items;
    }
    signal();
    emit_state(copy);
    return true;
}

// With A active and B, C, D pending, the order D, X, B gives A, D, B, C: X is unknown and skipped,
// and C was not named and goes last. No item is lost when the caller's list is out of date.
void IndexQueue::reorder(const std::vector<std::string>& new_order) const {
    std::vector<QueueItem> copy;
    {
        Items items = lock();
        std::vector<QueueItem> active;
        std::vector<QueueItem> pending;
        // The moves leave empty shells in the shared list, so the guard must be held until the
        // rebuilt list replaces them.
        for (QueueItem& item : *items)
            (item.is_active() ? active : pending).push_back(std::move(item));
        std::vector<QueueItem> ordered = std::move(active);
        for (const std::string& path : new_order) {
            auto it = std::find_if(pending.begin(), pending.end(),
                                   [&](const QueueItem& i) { return i.path == path; });
            if (it == pending.end()) continue;
            ordered.push_back(std::move(*it));
            // Taking the item out of the pending list makes a second mention of its path find
            // nothing, and leaves just the unnamed items for the final loop.
            pending.erase(it);
        }
        for (QueueItem& item : pending) ordered.push_back(std::move(item));
        *items = std::move(ordered);
        copy = *items;
    }
    emit_state(copy);
}

void IndexQueue::drop_active(std::string_view path) const {
    std::vector<QueueItem> copy;
    {
        Items items = lock();
        std::erase_if(*items,
                      [&](const QueueItem& item) { return item.path == path && item.is_active(); });
        copy = *items;
    }
    state_->handed_back.notify_all();
    emit_state(copy);
}

bool IndexQueue::wait_until_handed_back(std::string_view path,
                                        std::chrono::nanoseconds limit) const {
    std::unique_lock lock(state_->items_mutex);
    // The wait releases the list mutex while it sleeps, so the worker can still edit the list. A
    // path that is pending or absent counts as handed back and returns true at once.
    return state_->handed_back.wait_for(lock, limit, [&] {
        return std::none_of(state_->items.begin(), state_->items.end(), [&](const QueueItem& item) {
            return item.path == path && item.is_active();
        });
    });
}

bool IndexQueue::wait_until_none_active(std::chrono::nanoseconds limit) const {
    std::unique_lock lock(state_->items_mutex);
    // This shares its condition variable with the wait for one path, which is why the notifying
    // methods wake all waiters: each has its own test.
    return state_->handed_back.wait_for(lock, limit, [&] {
        return std::none_of(state_->items.begin(), state_->items.end(),
                            [](const QueueItem& item) { return item.is_active(); });
    });
}

bool IndexQueue::contains(std::string_view path) const {
    Items items = lock();
    return std::any_of(items->begin(), items->end(),
                       [&](const QueueItem& item) { return item.path == path; });
}

bool IndexQueue::is_empty() const {
    // The temporary guard lives until the end of the statement, so the list is read under the
    // lock. The answer can be outdated as soon as it is returned.
    return lock()->empty();
}

std::vector<QueueItem> IndexQueue::snapshot() const {
    return *lock();
}

void IndexQueue::emit_state(const std::vector<QueueItem>& items) const {
    try {
        state_->events->emit("index-queue-state", queue_json(items));
    } catch (...) {
        // The list is what counts; a window that cannot be reached reads it again later.
    }
}

void IndexQueue::signal() const {
    {
        std::lock_guard lock(state_->wake_mutex);
        // Setting the permit under the mutex closes the gap between a waiter's test and its sleep,
        // in which a bare notification would be missed.
        state_->permit = true;
    }
    state_->wake_cv.notify_all();
}

bool IndexQueue::wait(std::stop_token stop) const {
    std::unique_lock lock(state_->wake_mutex);
    // A stored permit wins over a stop: when both are present this returns true, so a true result
    // does not mean that no stop was requested.
    if (!state_->wake_cv.wait(lock, stop, [&] { return state_->permit; })) return false;
    // Clearing the permit once covers all the signals given since the last wait, so after one
    // wake-up the caller must look at the whole list and not expect one wake-up per item.
    state_->permit = false;
    return true;
}

}  // namespace vantorel
