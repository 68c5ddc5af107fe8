// The index-queue worker's context over the application's shared state: the database, the
// pipeline's folder run, the model slots, the indexing control, the app mode, the summary
// activity flag and the latest-progress slot, with the two follow-ups of a completed run
// (attaching the watcher in its slot, warming the keyword cache). The returned value refers to
// `state.pipeline`, which must outlive the worker (the shared state outlives the runtime's
// tasks); any thread.
#pragma once

#include <memory>
#include <string>

#include "app/app_state.h"
#include "indexer/queue_worker.h"

namespace vantorel {

// `state.db` and `state.pipeline` must be set; the notifier is left for the caller.
indexer::IndexQueueDeps app_queue_worker_deps(const AppState& state);

// The watcher-attach follow-up: when the slot holds a watcher, watches `path` with its
// whole-computer scope; a failure is logged as
// "Failed to attach watcher to newly-indexed folder {path}: {error}".
void attach_watcher_to_folder(const discovery::WatcherSlot& slot, const std::string& path);

}  // namespace vantorel
