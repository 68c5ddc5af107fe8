// The index queue: the one ordered list of folders waiting for an indexing run (or being
// indexed by the single queue worker), and the worker's wake-up signal. Every change to the
// list is announced to the windows as "index-queue-state" with the whole list.
//
// `IndexQueue` is a shared handle made once at start-up; copies share the list and the
// signal. The list is behind a plain mutex held only to edit and copy it, never across an
// emission or a folder run. Any thread may call every method.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/event_sink.h"
#include "core/json.h"

namespace vantorel {

// An item's state: waiting or being indexed. Its name ("pending", "active") is the JSON's.
enum class QueueStatus : uint8_t { Pending, Active };
std::string_view queue_status_name(QueueStatus status);

// One folder waiting ("pending") or being indexed ("active").
struct QueueItem {
    std::string path;  // as the caller passed it; the item's key, compared byte for byte
    std::string name;  // see queue_item_name
    QueueStatus status = QueueStatus::Pending;
    uint64_t queued_at_ms = 0;                // Unix ms of the addition or the last demotion
    std::optional<uint64_t> scheduled_at_ms;  // Unix ms before which the worker must not start it
    bool jump = false;                        // promoted by the user; cleared when it turns active

    bool is_active() const { return status == QueueStatus::Active; }
    bool is_pending() const { return status == QueueStatus::Pending; }

    // {"path", "name", "status", "queued_at_ms", "scheduled_at_ms" (null when absent), "jump"}.
    Json to_json() const;
    bool operator==(const QueueItem&) const = default;
};

// The JSON array of the items in list order: the payload of "index-queue-state".
Json queue_json(const std::vector<QueueItem>& items);

// The path's last component when there is one and it is valid UTF-8, else the whole path.
std::string queue_item_name(std::string_view path);

class IndexQueue {
  public:
    // `events` receives "index-queue-state"; `clock` gives queued_at_ms.
    explicit IndexQueue(std::shared_ptr<EventSink> events,
                        std::shared_ptr<const Clock> clock = system_clock());

    // The list while the guard lives, for the worker and the commands that move items (they
    // copy what they want to announce, drop the guard, then call emit_state).
    class Items {
      public:
        std::vector<QueueItem>& operator*() const { return *items_; }
        std::vector<QueueItem>* operator->() const { return items_; }

      private:
        friend class IndexQueue;
        Items(std::mutex& mutex, std::vector<QueueItem>& items) : lock_(mutex), items_(&items) {}
        std::unique_lock<std::mutex> lock_;
        std::vector<QueueItem>* items_;
    };
    Items lock() const;

    // Adds the folder at the end unless the path is already queued, and returns its 1-based
    // position. A pending item takes the new schedule (a change wakes the worker and is
    // announced); the active item is left as it is. A new item wakes the worker and is
    // announced.
    uint64_t enqueue_at(const std::string& path, std::optional<uint64_t> scheduled_at_ms) const;
    // Removes every item that is not active; announces the list; does not wake the worker.
    void clear_pending() const;
    // The first active item with the path becomes pending again, queued now, in its place.
    // Announces the list in every case, also when no item changed; does not wake the worker.
    void demote_active_to_pending(std::string_view path) const;
    // Removes the first pending item with the path: true and an announcement when one went.
    // The active item is never removed here.
    bool remove(std::string_view path) const;
    // Moves the first pending item with the path before the first pending item that remains
    // (wherever the active one stands) and marks it promoted; true, a wake-up and an
    // announcement when there was one. Other items keep their order.
    bool promote(std::string_view path) const;
    // The active items first, then the pending items named by `new_order` in that order (a
    // path with no pending item, or named again, is skipped), then the remaining pending items
    // in their order; announces the list always and does not wake the worker. No item changes
    // otherwise.
    void reorder(const std::vector<std::string>& new_order) const;
    // Removes every active item with the path (the worker's end of a run) and announces the
    // list.
    void drop_active(std::string_view path) const;
    // Waits until no item is active, that is until the worker has handed its run back through
    // demote_active_to_pending or drop_active, but at most `limit`; true when none is active.
    bool wait_until_none_active(std::chrono::nanoseconds limit) const;
    // The same for the item of one path: waits until no item with `path` is active, at most
    // `limit`; true when none is.
    bool wait_until_handed_back(std::string_view path, std::chrono::nanoseconds limit) const;
    bool contains(std::string_view path) const;
    bool is_empty() const;
    std::vector<QueueItem> snapshot() const;

    // Emits "index-queue-state" with the items; a failed emission is dropped.
    void emit_state(const std::vector<QueueItem>& items) const;

    // Unix ms of the queue's clock, 0 before the epoch.
    uint64_t now_ms() const;

    // The wake-up signal: one stored permit. `signal` wakes the waiting worker or, when none
    // waits, leaves one permit (several collapse into one) that the next `wait` takes at
    // once, so a wake-up given while the worker is busy is never lost. `wait` returns true
    // when it took a permit and false when `stop` was requested first.
    void signal() const;
    bool wait(std::stop_token stop) const;

  private:
    struct State {
        State(std::shared_ptr<EventSink> e, std::shared_ptr<const Clock> c)
            : events(std::move(e)), clock(std::move(c)) {}
        const std::shared_ptr<EventSink> events;
        const std::shared_ptr<const Clock> clock;
        std::mutex items_mutex;
        std::vector<QueueItem> items;         // guarded by items_mutex, in insertion order
        std::condition_variable handed_back;  // with items_mutex: an active item went
        std::mutex wake_mutex;
        std::condition_variable_any wake_cv;
        bool permit = false;  // guarded by wake_mutex
    };
    std::shared_ptr<State> state_;
};

}  // namespace vantorel
