/*
 * Keeps one optional task record behind a mutex, shared by the task that fills it, the readers
 * that copy it and the waiters that sleep until it is gone. `acquire` stamps each record with a
 * new generation and gives that number to the lease; when the lease ends, `free_slot` compares the
 * number before it empties the slot. The record changes under the lock, while events go out after
 * it from a copy, so an event sink may call back into the slot.
 */
#include "sched/task_slot.h"

#include <condition_variable>

namespace vantorel {

std::string_view task_key_name(TaskKey key) {
    switch (key) {
        case TaskKey::BackfillCaptions:
            return "backfill_captions";
        case TaskKey::ReindexScannedPdfs:
            return "reindex_scanned_pdfs";
        case TaskKey::ScrubBlipArtifacts:
            return "scrub_blip_artifacts";
        case TaskKey::FindDuplicates:
            return "find_duplicates";
        case TaskKey::ModelReload:
            return "model_reload";
        case TaskKey::RegenerateSummaries:
            return "regenerate_summaries";
    }
    return "backfill_captions";
}

Json BackgroundTaskInfo::to_json() const {
    Json j = Json::object();
    j["key"] = std::string(task_key_name(key));
    j["done"] = done;
    j["total"] = total;
    j["current"] = current ? Json(*current) : Json(nullptr);
    j["started_at_ms"] = started_at_ms;
    return j;
}

namespace tasks {

namespace detail {

// Owned jointly by the slot's copies and the leases, so a lease can still free the slot after the
// last `TaskSlot` is gone.
struct SlotState {
    explicit SlotState(std::shared_ptr<const Clock> c) : clock(std::move(c)) {}
    const std::shared_ptr<const Clock> clock;
    std::mutex mutex;
    std::condition_variable freed;           // with mutex: the slot was emptied
    std::optional<BackgroundTaskInfo> info;  // guarded by mutex
    uint64_t generation = 0;                 // guarded by mutex: +1 at every acquire
    std::atomic<bool> task_cancel{false};
};

}  // namespace detail

namespace {

// A failed emission is dropped: the slot's state is what counts, and a lease frees the slot
// from its destructor, where nothing may escape.
void emit_quietly(EventSink& events, const char* event, const Json& payload) {
    try {
        events.emit(event, payload);
    } catch (...) {
    }
}

// Empties the slot, clears its task_cancel and emits the freed state. With `only_generation`,
// only while the slot still holds that acquisition (checked and emptied under one lock).
void free_slot(detail::SlotState& state, EventSink& events,
               std::optional<uint64_t> only_generation) {
    {
        std::lock_guard lock(state.mutex);
        // Example: a lease holds generation 1, the slot is freed by `tasks::release` and taken
        // again as 2; when the old lease ends, 2 differs from 1 and the new record stays. Without
        // a number, whatever is held is dropped.
        if (only_generation && (!state.info || state.generation != *only_generation)) return;
        state.info.reset();
    }
    state.freed.notify_all();
    state.task_cancel.store(false);
    emit_quietly(events, "task-state", nullptr);
}

}  // namespace

TaskLease::TaskLease(std::shared_ptr<detail::SlotState> slot, std::shared_ptr<EventSink> events,
                     TaskKey key, uint64_t generation)
    : slot_(std::move(slot)), events_(std::move(events)), key_(key), generation_(generation) {}

// Moving the pointer leaves `other.slot_` null, so the destructor of the moved-from lease frees
// nothing.
TaskLease::TaskLease(TaskLease&& other) noexcept
    : slot_(std::move(other.slot_)),
      events_(std::move(other.events_)),
      key_(other.key_),
      generation_(other.generation_) {}

TaskLease& TaskLease::operator=(TaskLease&& other) noexcept {
    if (this != &other) {
        // Gives back what this lease held before taking over the other's; the self-check keeps a
        // self-move from freeing its own slot.
        release();
        slot_ = std::move(other.slot_);
        events_ = std::move(other.events_);
        key_ = other.key_;
        generation_ = other.generation_;
    }
    return *this;
}

TaskLease::~TaskLease() {
    release();
}

void TaskLease::release() {
    // The handle is taken out first, so a second call, or the destructor after an explicit
    // release, finds null and does nothing.
    auto slot = std::move(slot_);
    slot_.reset();
    if (slot) free_slot(*slot, *events_, generation_);
}

TaskSlot::TaskSlot(std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<detail::SlotState>(std::move(clock))) {}

std::atomic<bool>& TaskSlot::task_cancel() const {
    return state_->task_cancel;
}

TaskSlot new_slot(std::shared_ptr<const Clock> clock) {
    return TaskSlot(std::move(clock));
}

Result<TaskLease> acquire(const TaskSlot& slot, std::shared_ptr<EventSink> events, TaskKey key) {
    auto& state = *slot.state_;
    BackgroundTaskInfo info;
    uint64_t generation = 0;
    {
        std::lock_guard lock(state.mutex);
        if (state.info)
            return Error("task_already_running:" + std::string(task_key_name(state.info->key)));
        int64_t now = state.clock->unix_ms();
        info.key = key;
        info.started_at_ms = now > 0 ? static_cast<uint64_t>(now) : 0;
        state.info = info;
        generation = ++state.generation;
    }
    state.task_cancel.store(false);
    emit_quietly(*events, "task-state", info.to_json());
    return TaskLease(slot.state_, std::move(events), key, generation);
}

void release(const TaskSlot& slot, EventSink& events) {
    free_slot(*slot.state_, events, std::nullopt);
}

void report_progress(const TaskSlot& slot, EventSink& events, TaskKey key, uint64_t done,
                     uint64_t total, std::optional<std::string> current) {
    auto& state = *slot.state_;
    BackgroundTaskInfo copy;
    {
        std::lock_guard lock(state.mutex);
        if (!state.info || state.info->key != key) return;
        state.info->done = done;
        state.info->total = total;
        state.info->current = std::move(current);
        // Copied under the lock, so the event carries one consistent record even if another report
        // follows at once.
        copy = *state.info;
    }
    emit_quietly(events, "task-progress", copy.to_json());
}

bool wait_until_free(const TaskSlot& slot, std::chrono::nanoseconds limit) {
    auto& state = *slot.state_;
    std::unique_lock lock(state.mutex);
    // The condition is tested before sleeping, so an empty slot gives true at once even with a
    // zero limit. The answer can be out of date once the lock is dropped, as another task may take
    // the slot.
    return state.freed.wait_for(lock, limit, [&] { return !state.info.has_value(); });
}

std::optional<BackgroundTaskInfo> snapshot(const TaskSlot& slot) {
    auto& state = *slot.state_;
    std::lock_guard lock(state.mutex);
    return state.info;
}

}  // namespace tasks

}  // namespace vantorel
