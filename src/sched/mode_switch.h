// The app-mode cascade and the one switcher every caller goes through. Switching the mode
// stores it, runs `cascade_on_change`, which stops and unloads what the new mode forbids
// (performance, gaming) or resumes what the old mode stopped (active), then announces the mode
// as "app-mode", and writes the setting "app_mode".
//
// The cascade touches the index queue, `IndexingControl` (its back-fill cancel too) and the
// folder rows itself; everything above this layer (the file watcher, the sweep, the models, the
// search in flight, the events) it reaches through `ModeSwitchTargets`, which the application
// implements over its shared state.
//
// `ModeSwitcher` owns one serial worker: cascades and setting writes run there one at a time,
// in the order the modes were stored, so quick switches never overlap or lose a transition.
// Its methods may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/schedule_store.h"
#include "core/task_runtime.h"
#include "sched/app_mode.h"
#include "sched/index_queue.h"
#include "sched/indexing_control.h"

namespace vantorel {

// The cascade's reach above the scheduling layer. The cascade calls these from its worker,
// the unloads from the blocking pool; one call at a time.
class ModeSwitchTargets {
  public:
    virtual ~ModeSwitchTargets() = default;

    // Raises the cancel token of the running summary generation, when one is installed.
    virtual void cancel_summary_generation() = 0;
    // Cancels the chat model's running question-answering generation.
    virtual void cancel_chat_answer() = 0;
    // Raises the cancel flag of the search in flight, when there is one.
    virtual void cancel_search_in_flight() = 0;

    // Sets or clears the file watcher's pause flag, when a watcher exists.
    virtual void set_watcher_paused(bool paused) = 0;
    // Starts the sweep of every watched folder as a detached task.
    virtual void start_sweep() = 0;
    // Emits an "indexing-progress" record with the stage "stopped" outside the run.
    virtual void emit_stopped_progress() = 0;
    // Whether the queue worker is inside a folder run (not parked before one).
    virtual bool folder_run_in_flight() const = 0;

    virtual bool chat_loaded() const = 0;
    virtual void unload_chat() = 0;
    virtual bool summary_loaded() const = 0;
    virtual void unload_summary() = 0;
    virtual bool has_captioner() const = 0;
    virtual void unload_captioner() = 0;
    virtual bool reranker_loaded() const = 0;
    virtual void unload_reranker() = 0;
    // Hands memory the process no longer uses back to the system (trim_working_set).
    virtual void trim_memory() = 0;

    // Emits `event` to every window; a failed emission is dropped.
    virtual void emit(const std::string& event, const Json& payload) = 0;
};

// What one cascade works on. Copies share the queue, the control and the database.
struct ModeCascade {
    std::shared_ptr<ModeSwitchTargets> targets;
    IndexQueue queue;
    IndexingControl control;
    std::shared_ptr<const ScheduleStore> db;  // null: the folder rows are left alone
    // Runs the unloads and the trim, one after another, each awaited.
    ThreadPool* blocking = nullptr;
    // After stopping a folder run in flight, how long the cascade waits for the queue worker to
    // hand the run back before its later steps; past it they run anyway (a warning is logged).
    std::chrono::nanoseconds run_handback_limit = std::chrono::seconds(1);
};

// Returns memory freed by the allocator to the operating system (glibc malloc_trim(0)).
void trim_working_set();

// Active: nothing. Performance and gaming: the running summary and answer are cancelled;
// gaming also cancels the search in flight.
void cancel_lanes_for_mode(ModeSwitchTargets& targets, AppMode mode);

// The side effects of the switch from `old_mode` to `new_mode`, in order; nothing at all when
// they are equal. A folder run in progress is stopped first, and when it is in flight the steps
// after the stop wait until the queue worker has handed it back (at most `run_handback_limit`).
// Blocks until the last unload is done and "app-mode" is emitted.
void cascade_on_change(const ModeCascade& cascade, AppMode old_mode, AppMode new_mode);

class ModeSwitcher {
  public:
    using Cascade = std::function<void(AppMode old_mode, AppMode new_mode)>;

    // `db` receives the setting (empty: nothing is written); `cascade` and the setting write run
    // on the switcher's own worker thread.
    ModeSwitcher(AppModeState mode, std::shared_ptr<const ScheduleStore> db, Cascade cascade);
    // Runs the cascades and setting writes still queued, then ends the worker (close).
    ~ModeSwitcher();
    ModeSwitcher(const ModeSwitcher&) = delete;
    ModeSwitcher& operator=(const ModeSwitcher&) = delete;

    // Stores `next` and queues on the worker the cascade from the mode it replaced (which it
    // returns), then the write of the setting; returns without waiting for either, so a caller
    // never waits for the database. `on_stored`, when given, runs right after the store,
    // before anything is queued.
    AppMode switch_to(AppMode next, const std::function<void(AppMode)>& on_stored = {});
    // The same for the toggle rule (toggled_app_mode); returns {previous, next}.
    std::pair<AppMode, AppMode> toggle(const std::function<void(AppMode)>& on_stored = {});

    AppModeState mode() const { return mode_; }
    // Waits until every cascade and setting write queued before the call has run.
    void wait_idle();
    // Runs what is queued and ends the worker; later switches still store the mode but queue
    // nothing (the process is ending). The owner calls it while the windows still exist, since
    // copies of the application handle may keep the switcher itself a little longer.
    // Idempotent.
    void close();

  private:
    // With order_ held: queue the cascade, then the setting write.
    void queue_and_persist(AppMode previous, AppMode next);

    AppModeState mode_;
    std::shared_ptr<const ScheduleStore> db_;
    Cascade cascade_;
    // Held from the store until the cascade and the setting write are queued, so the stored
    // modes, the cascades and the setting writes all follow one order.
    std::mutex order_;
    // One thread: the cascades, in order; null once closed. Guarded by order_.
    std::unique_ptr<ThreadPool> worker_;
};

}  // namespace vantorel
