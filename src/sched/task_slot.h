// The background-task slot: the single record of which long, user-started maintenance task
// runs, how far it has come and since when, announced to the windows as "task-state" (the
// record, or null when the slot is freed) and "task-progress". `TaskSlot` is a shared handle
// (copies share one slot, created once at start-up and kept in the application state); its
// lock is held only to copy a few fields, never across an emission. Any thread.
//
// A task body takes the slot with `tasks::acquire`, which hands back a `TaskLease`: the lease
// frees the slot when it is destroyed, so a body that returns early or throws never keeps
// the slot until the next start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/event_sink.h"
#include "core/json.h"
#include "core/result.h"

namespace vantorel {

enum class TaskKey : uint8_t {
    BackfillCaptions = 0,
    ReindexScannedPdfs = 1,
    ScrubBlipArtifacts = 2,
    FindDuplicates = 3,
    ModelReload = 4,
    RegenerateSummaries = 5,
};

// "backfill_captions", "reindex_scanned_pdfs", "scrub_blip_artifacts", "find_duplicates",
// "model_reload", "regenerate_summaries".
std::string_view task_key_name(TaskKey key);

struct BackgroundTaskInfo {
    TaskKey key = TaskKey::BackfillCaptions;
    uint64_t done = 0;
    uint64_t total = 0;  // 0 until known
    std::optional<std::string> current;
    uint64_t started_at_ms = 0;  // Unix ms; 0 when the clock read before the epoch

    // {"key", "done", "total", "current" (null when absent), "started_at_ms"} in this order.
    Json to_json() const;
};

namespace tasks {

class TaskSlot;
namespace detail {
struct SlotState;
}

// The right to the slot from one `acquire`. Move-only. Destroying it (or calling release())
// frees the slot as `tasks::release` does, but only while the slot still holds this very
// acquisition: once the slot has been released and taken by another task, an old lease
// leaves it alone.
class TaskLease {
  public:
    TaskLease(TaskLease&& other) noexcept;
    TaskLease& operator=(TaskLease&& other) noexcept;
    TaskLease(const TaskLease&) = delete;
    TaskLease& operator=(const TaskLease&) = delete;
    ~TaskLease();

    TaskKey key() const { return key_; }
    void release();

  private:
    friend Result<TaskLease> acquire(const TaskSlot&, std::shared_ptr<EventSink>, TaskKey);
    TaskLease(std::shared_ptr<detail::SlotState> slot, std::shared_ptr<EventSink> events,
              TaskKey key, uint64_t generation);

    std::shared_ptr<detail::SlotState> slot_;  // null once released or moved from
    std::shared_ptr<EventSink> events_;
    TaskKey key_;
    uint64_t generation_ = 0;
};

class TaskSlot {
  public:
    // The clock gives started_at_ms.
    explicit TaskSlot(std::shared_ptr<const Clock> clock = system_clock());

    // The cancellation request for the running task: raised by the cancel command, polled by
    // the tasks between units, cleared by `tasks::acquire` and `tasks::release`. Shared by
    // every copy of the slot; sequentially consistent loads and stores.
    std::atomic<bool>& task_cancel() const;

  private:
    friend Result<TaskLease> acquire(const TaskSlot&, std::shared_ptr<EventSink>, TaskKey);
    friend void release(const TaskSlot&, EventSink&);
    friend void report_progress(const TaskSlot&, EventSink&, TaskKey, uint64_t, uint64_t,
                                std::optional<std::string>);
    friend std::optional<BackgroundTaskInfo> snapshot(const TaskSlot&);
    friend bool wait_until_free(const TaskSlot&, std::chrono::nanoseconds);
    std::shared_ptr<detail::SlotState> state_;
};

// An empty slot.
TaskSlot new_slot(std::shared_ptr<const Clock> clock = system_clock());

// Takes the slot for `key` (done 0, total 0, no current item, started now), clears its
// task_cancel and emits "task-state" with the record to every window. A taken slot fails with
// "task_already_running:" and the name of the task holding it; slot and task_cancel stay as
// they were.
Result<TaskLease> acquire(const TaskSlot& slot, std::shared_ptr<EventSink> events, TaskKey key);

// Empties the slot, clears its task_cancel and emits "task-state" with null, also when the slot
// was already empty.
void release(const TaskSlot& slot, EventSink& events);

// Stores done, total and current (none clears it) when the slot holds `key`, then emits
// "task-progress" with the whole record; when it is empty or holds another task, nothing.
void report_progress(const TaskSlot& slot, EventSink& events, TaskKey key, uint64_t done,
                     uint64_t total, std::optional<std::string> current);

// A copy of the running task's record, if any.
std::optional<BackgroundTaskInfo> snapshot(const TaskSlot& slot);

// Waits until the slot is empty, but at most `limit`; true when it is.
bool wait_until_free(const TaskSlot& slot, std::chrono::nanoseconds limit);

}  // namespace tasks

}  // namespace vantorel
