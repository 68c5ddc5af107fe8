// The index-queue worker's context over the application's shared state: the database, the
// pipeline's folder run, the model slots, the indexing control, the app mode, the summary
// activity flag and the latest-progress slot, with the two follow-ups of a completed run
// (attaching the watcher in its slot, warming the keyword cache). The returned value refers to
// `state.pipeline`, which must outlive the worker (the shared state outlives the runtime's
// tasks); any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/app_event_sink.h"
#include "commands/app_state.h"
#include "core/task_runtime.h"
#include "indexer/queue_worker.h"

namespace vantorel {

// `state.db` and `state.pipeline` must be set; the notifier is left for the caller.
indexer::IndexQueueDeps app_queue_worker_deps(const AppState& state);

// Starts the worker on `runtime` as start-up does: the deps of app_queue_worker_deps with
// `notifier`, changed by `adjust` when given (tests put a fake run in), the progress listener
// registered on `events`. The state and the runtime must outlive the worker's tasks.
indexer::WorkerTasks start_app_queue_worker(
    const AppState& state, TaskRuntime& runtime, const std::shared_ptr<AppEventSink>& events,
    std::shared_ptr<indexer::Notifier> notifier,
    const std::function<void(indexer::IndexQueueDeps&)>& adjust = {});

// The watcher-attach follow-up: when the slot holds a watcher, watches `path` with its
// whole-computer scope; a failure is logged as
// "Failed to attach watcher to newly-indexed folder {path}: {error}".
void attach_watcher_to_folder(const discovery::WatcherSlot& slot, const std::string& path);

}  // namespace vantorel
