// The index-queue worker: the only place where folder runs start. It takes one folder at a
// time from the index queue in pick order, parks while the app mode forbids indexing or the
// text embedder is not loaded yet, runs the folder, and afterwards records completion, shows
// the one-time first-index notice, starts the watcher attachment and the keyword-cache warm-up,
// or puts the folder back in the queue when the run was interrupted by the mode or by the
// folder's active hours.
//
// `spawn_worker` starts the worker task and its ticker on the task runtime; both end on the
// runtime's stop. The worker owns its `IndexQueueDeps`; everything in them is a shared handle
// that other threads use at the same time (the control, the slots, the app mode, the index's
// activity). Runs never overlap: the one worker awaits each run and the activity's
// `run_in_flight` refuses a second start.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/clock.h"
#include "core/event_sink.h"
#include "core/json.h"
#include "core/result.h"
#include "core/task_runtime.h"
#include "db/database.h"
#include "indexer/first_index_notice.h"
#include "indexer/image_enrichment.h"
#include "indexer/indexer_activity.h"
#include "indexer/indexing_pipeline.h"
#include "indexer/model_slots.h"
#include "indexer/progress_relay.h"
#include "sched/app_mode.h"
#include "sched/index_queue.h"
#include "sched/indexing_control.h"

namespace vantorel::indexer {

// One folder run as the worker awaits it. An error is the run's failure text; a throw counts
// as a failure too. The system's is pipeline_run.
using FolderRun = std::function<Status(const std::string& path, const IndexingControl& control,
                                       const ProgressCallback& on_progress, std::stop_token stop)>;

// IndexingPipeline::index_directory as a FolderRun (it never fails; its stops and ends show in
// the control). The pipeline must outlive the returned callable.
FolderRun pipeline_run(IndexingPipeline& pipeline);

// Registers a listener of one event on the application's event bus.
using EventListen =
    std::function<void(std::string event, std::function<void(const Json& payload)> listener)>;

struct WorkerPeriods {
    std::chrono::nanoseconds tick = std::chrono::seconds(30);  // the ticker's wake-ups
    std::chrono::nanoseconds embedder_poll = std::chrono::seconds(2);
};

// What the worker needs to run folders; handed over once to spawn_worker.
struct IndexQueueDeps {
    explicit IndexQueueDeps(Database database) : db(std::move(database)) {}

    Database db;
    FolderRun run;
    ModelSlots model_slots;
    IndexingControl control;
    AppModeState app_mode;
    // Raised while a run lasts; the background summaries hold back meanwhile.
    std::shared_ptr<std::atomic<bool>> summary_activity = std::make_shared<std::atomic<bool>>();
    LatestProgress last_progress;
    // The activity of the index the runs write (the pipeline's): its run_in_flight, the sink
    // of its background records and the stamp of foreign active records.
    std::shared_ptr<IndexerActivity> activity = std::make_shared<IndexerActivity>();
    std::shared_ptr<Notifier> notifier;  // null: the first-index notice fails (and is logged)
    // The label of the search hot key in effect when the first-index notice is worded; nullopt
    // (and an empty function) when none is registered.
    std::function<std::optional<std::string>()> search_hotkey;
    // Follow-ups of a completed run, started on the blocking pool: attaching the file watcher
    // to the folder (only when watching is on for it) and warming the keyword cache. Empty:
    // nothing is started.
    std::function<void(const std::string& path)> attach_watcher;
    std::function<void()> warm_cache;
    DiagnosticSink diagnostics;  // the run-start lines; empty: standard error
    std::shared_ptr<const Clock> clock = system_clock();
    WorkerPeriods periods;
};

// The worker's whole context: the queue, the event channel and the runtime whose blocking
// pool takes the follow-ups.
struct QueueWorker {
    IndexQueue queue;
    std::shared_ptr<EventSink> events;
    IndexQueueDeps deps;
    TaskRuntime* runtime = nullptr;
};

// The folder-run entry: one run of `path` with its bookkeeping (the run-exclusion flag, the
// folder's indexing_in_progress, completion, the first-index notice, the follow-ups). Fails
// with "indexing already in progress" while another run is in flight, or with the run's own
// failure. A run that ends stopped, outside its active hours or by `stop` is not completed.
Status run_index_directory(const std::string& path, const QueueWorker& worker,
                           std::stop_token stop = {});

// The worker loop on the calling thread until `stop`.
void run_worker(std::stop_token stop, const QueueWorker& worker);

struct WorkerTasks {
    TaskHandle ticker;
    TaskHandle worker;
};

// Starts the ticker ("index-queue-ticker": signals the queue every tick), installs the
// activity's progress sink (emits "indexing-progress"; a sink installed before is kept),
// registers the "indexing-progress" listener that stamps its foreign_active_at_ms, and starts
// the worker task ("index-queue-worker"). The runtime must outlive both tasks.
WorkerTasks spawn_worker(TaskRuntime& runtime, IndexQueue queue, std::shared_ptr<EventSink> events,
                         const EventListen& listen, IndexQueueDeps deps);

}  // namespace vantorel::indexer
