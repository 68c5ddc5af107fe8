#include "indexer/queue_worker.h"

#include <fmt/format.h>

#include <exception>
#include <optional>

#include "core/logging.h"
#include "core/settings_keys.h"
#include "indexer/queue_pick.h"

namespace vantorel::indexer {

namespace {

constexpr const char* kQueueWorkerLogTarget = "app_lib::index_queue";
constexpr const char* kWaitingForModel = "Waiting for the AI model to finish downloading";

// Whether the folder has a row; none when the rows cannot be read.
std::optional<bool> has_folder_row(const Database& db, const std::string& path) {
    auto folders = db.get_folders();
    if (!folders) return std::nullopt;
    for (const FolderRecord& f : *folders)
        if (f.path == path) return true;
    return false;
}

// Watching is on for the folder unless the setting is off or its row says no; a failed read
// of either counts as on.
bool watching_wanted(const Database& db, const std::string& path) {
    auto setting = db.get_setting(settings::kWatcherEnabled);
    if (!settings::read_watcher_enabled(setting ? *setting : std::nullopt)) return false;
    auto folders = db.get_folders();
    if (!folders) return true;
    for (const FolderRecord& f : *folders)
        if (f.path == path) return f.watcher_enabled;
    return true;
}

void emit_quietly(EventSink& events, const char* event, const Json& payload) {
    try {
        events.emit(event, payload);
    } catch (...) {
    }
}

// The record shown while the worker waits for the text embedder.
IndexingProgress waiting_for_model_record() {
    IndexingProgress p;
    p.stage = ProgressStage::Paused;
    p.current_file = kWaitingForModel;
    p.pause_reason = kWaitingForModel;
    return p;
}

// Starts a follow-up of a completed run on the blocking pool (inline without a runtime).
void start_follow_up(const QueueWorker& worker, std::function<void()> job) {
    auto guarded = [job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            VLOG_WARN(kQueueWorkerLogTarget, "[index] follow-up of a completed run failed: {}",
                      e.what());
        } catch (...) {
            VLOG_WARN(kQueueWorkerLogTarget, "[index] follow-up of a completed run failed");
        }
    };
    if (worker.runtime)
        worker.runtime->blocking().post(std::move(guarded));
    else
        guarded();
}

// Clears run_in_flight and the summary-activity flag however the run ends, a throw included.
class InFlight {
  public:
    InFlight(std::atomic<bool>& summary_activity, std::atomic<bool>& run_in_flight)
        : summary_(summary_activity), run_in_flight_(run_in_flight) {}
    ~InFlight() {
        summary_.store(false);
        run_in_flight_.store(false);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

  private:
    std::atomic<bool>& summary_;
    std::atomic<bool>& run_in_flight_;
};

Status run_guarded(const FolderRun& run, const std::string& path, const IndexingControl& control,
                   const ProgressCallback& relay, std::stop_token stop) {
    if (!run) return Error("no folder run configured");
    try {
        return run(path, control, relay, stop);
    } catch (const std::exception& e) {
        return make_error("folder run threw: {}", e.what());
    } catch (...) {
        return Error("folder run threw");
    }
}

class Loop {
  public:
    Loop(const QueueWorker& w, std::stop_token stop) : w_(w), d_(w.deps), stop_(stop) {}

    void run() {
        while (!stop_.stop_requested()) {
            // The pick also gives the item a fresh run state, under the queue's lock.
            std::optional<QueueItem> item =
                pop_pending(w_.queue, d_.db, d_.app_mode, *d_.clock, &d_.control);
            if (!item) {
                if (!w_.queue.wait(stop_)) return;
                continue;
            }
            if (!handle(item->path)) return;
        }
    }

  private:
    // After the wait: run the item, go back to the pick, or wait for a wake-up first.
    enum class Next { Run, Pick, Wait };

    // One picked item from the pick to its end; false when the task stops.
    // The pick has given the item a fresh run state: a stop, a mode switch or a pause that
    // came since belongs to it and is honoured below or by the run.
    bool handle(const std::string& path) {
        Next next = Next::Wait;
        if (!park_for_mode(path)) {
            bool parked = false;
            if (!wait_for_embedder(path, parked)) return false;
            next = after_wait(path, parked);
        }
        if (next == Next::Wait) return w_.queue.wait(stop_);
        if (next == Next::Pick) return true;

        const Status result = run_index_directory(path, w_, stop_);
        if (!result)
            VLOG_WARN(kQueueWorkerLogTarget, "Indexing failed for queued folder {}: {}", path,
                      result.error().message());
        const bool by_mode = d_.control.stopped_by_mode->exchange(0) != 0;
        const bool by_hours = d_.control.ended_by_active_hours->exchange(0) != 0;
        if (by_mode || by_hours) {
            if (by_hours)
                VLOG_INFO(kQueueWorkerLogTarget,
                          "{} is outside its active-hours window - returned to the queue so "
                          "other folders can index",
                          path);
            w_.queue.demote_active_to_pending(path);
            (void)d_.db.set_folder_indexing_in_progress(path, true);
            return true;
        }
        w_.queue.drop_active(path);
        return true;
    }

    // When the mode forbids indexing: logs, puts the item back and returns true.
    bool park_for_mode(const std::string& path) {
        const Status allowed = app_mode::require_allows(d_.app_mode, "indexing");
        if (allowed) return false;
        VLOG_WARN(kQueueWorkerLogTarget,
                  "Indexing paused (mode): {} ({}) \xE2\x80\x94 parking until mode flips back to "
                  "Active",
                  path, allowed.error().message());
        d_.control.stopped_by_mode->store(0);
        w_.queue.demote_active_to_pending(path);
        return true;
    }

    // Something that ends the wait for the embedder early: the mode, a stop, a removed folder.
    bool interrupted() const {
        if (!app_mode::require_allows(d_.app_mode, "indexing")) return true;
        if (d_.control.stopped_by_mode->load() != 0) return true;
        if (d_.control.state->load() == kIndexingStopped) return true;
        return row_gone();
    }
    bool row_gone() const {
        return had_row_ && has_folder_row(d_.db, path_) == std::optional<bool>(false);
    }

    // Waits until the text embedder is loaded, or until interrupted(); one "paused" record
    // however long it takes. False when the task stops.
    bool wait_for_embedder(const std::string& path, bool& parked) {
        path_ = path;
        had_row_ = false;
        while (!d_.model_slots.embedder()) {
            if (!parked) {
                // Read before the record goes out: whoever sees the record may remove the row.
                had_row_ = has_folder_row(d_.db, path).value_or(false);
                VLOG_WARN(kQueueWorkerLogTarget,
                          "Indexing parked: text embedder not loaded yet ({})", path);
                emit_quietly(*w_.events, "indexing-progress", waiting_for_model_record().to_json());
                parked = true;
            }
            if (!sleep_for(stop_, d_.periods.embedder_poll)) return false;
            if (interrupted()) break;
        }
        return true;
    }

    // Reads the mode and the control again after a wait: what came meanwhile decides.
    Next after_wait(const std::string& path, bool parked) {
        if (park_for_mode(path)) return Next::Wait;
        if (d_.control.stopped_by_mode->exchange(0) != 0) {
            w_.queue.demote_active_to_pending(path);
            return Next::Pick;
        }
        if (d_.control.state->load() == kIndexingStopped) {
            VLOG_INFO(kQueueWorkerLogTarget, "Indexing of {} stopped before it started", path);
            w_.queue.drop_active(path);
            return Next::Pick;
        }
        if (parked && row_gone()) {
            VLOG_INFO(kQueueWorkerLogTarget, "{} was removed while waiting for the text embedder",
                      path);
            w_.queue.drop_active(path);
            return Next::Pick;
        }
        if (parked)
            VLOG_INFO(kQueueWorkerLogTarget, "Embedder ready \xE2\x80\x94 resuming indexing of {}",
                      path);
        return Next::Run;
    }

    const QueueWorker& w_;
    const IndexQueueDeps& d_;
    const std::stop_token stop_;
    std::string path_;
    bool had_row_ = false;
};

}  // namespace

FolderRun pipeline_run(IndexingPipeline& pipeline) {
    return [&pipeline](const std::string& path, const IndexingControl& control,
                       const ProgressCallback& on_progress, std::stop_token stop) -> Status {
        pipeline.index_directory(path, control, on_progress, stop);
        return Status();
    };
}

Status run_index_directory(const std::string& path, const QueueWorker& worker,
                           std::stop_token stop) {
    const IndexQueueDeps& d = worker.deps;
    if (d.activity->run_in_flight.exchange(true)) {
        VLOG_ERROR(kQueueWorkerLogTarget,
                   "run_index_directory called while another run is active (path={}) "
                   "\xE2\x80\x94 refusing; the single-worker invariant was violated",
                   path);
        return Error("indexing already in progress");
    }
    const InFlight in_flight(*d.summary_activity, d.activity->run_in_flight);
    d.control.backfill_cancel->store(false);
    d.summary_activity->store(true);
    (void)d.db.set_folder_indexing_in_progress(path, true);

    const DiagnosticSink diagnostics = d.diagnostics ? d.diagnostics : stderr_diagnostics();
    const bool clip = d.model_slots.clip_embedder() != nullptr;
    diagnostics(fmt::format(
        "[Vantorel] run start \xE2\x80\x94 embedder: {}, clip: {}, captioner: {}",
        d.model_slots.embedder() != nullptr, clip, d.model_slots.image_captioner() != nullptr));
    // The pipeline reads its image-text embedder from the same slots.
    diagnostics(fmt::format("[Vantorel] Pipeline clip_embedder present: {}", clip));

    const Status result = run_guarded(
        d.run, path, d.control, progress_relay(d.control, d.last_progress, worker.events), stop);
    d.summary_activity->store(false);
    if (!result || d.control.state->load() == kIndexingStopped ||
        d.control.ended_by_active_hours->load() != 0 || stop.stop_requested())
        return result;

    // Fully indexed first: a folder whose completion was not recorded stays in progress, so
    // the next start resumes it instead of a sweep trusting an index that was never finished.
    if (Status st = d.db.mark_folder_fully_indexed(path); !st) {
        VLOG_ERROR(kQueueWorkerLogTarget, "Could not record {} as fully indexed: {}", path,
                   st.error().message());
        return st.error().context(fmt::format("recording {} as fully indexed", path));
    }
    if (Status st = d.db.set_folder_indexing_in_progress(path, false); !st)
        VLOG_WARN(kQueueWorkerLogTarget, "Could not clear the in-progress mark of {}: {}", path,
                  st.error().message());
    notify_first_index(path, d.db, worker.queue, d.notifier.get(),
                       d.search_hotkey ? d.search_hotkey() : std::nullopt);

    if (d.attach_watcher && watching_wanted(d.db, path))
        start_follow_up(worker, [attach = d.attach_watcher, path] { attach(path); });
    if (d.warm_cache) start_follow_up(worker, d.warm_cache);
    return Status();
}

void run_worker(std::stop_token stop, const QueueWorker& worker) {
    Loop(worker, stop).run();
}

WorkerTasks spawn_worker(TaskRuntime& runtime, IndexQueue queue, std::shared_ptr<EventSink> events,
                         const EventListen& listen, IndexQueueDeps deps) {
    WorkerTasks tasks;
    tasks.ticker = runtime.spawn("index-queue-ticker",
                                 [queue, tick = deps.periods.tick](std::stop_token stop) {
                                     while (sleep_for(stop, tick)) queue.signal();
                                 });

    deps.activity->progress_sink.install([events](IndexingProgress record) {
        emit_quietly(*events, "indexing-progress", record.to_json());
    });

    if (listen) {
        // Weak: the listener stays on the event bus after the worker and its index are gone.
        listen("indexing-progress",
               [activity = std::weak_ptr<IndexerActivity>(deps.activity)](const Json& payload) {
                   const auto held = activity.lock();
                   if (!held) return;
                   auto record = indexing_progress_from_json(payload);
                   if (record) held->note_foreign_stage(record->stage);
               });
    }

    auto worker = std::make_shared<QueueWorker>(
        QueueWorker{std::move(queue), std::move(events), std::move(deps), &runtime});
    tasks.worker = runtime.spawn("index-queue-worker",
                                 [worker](std::stop_token stop) { run_worker(stop, *worker); });
    return tasks;
}

}  // namespace vantorel::indexer
