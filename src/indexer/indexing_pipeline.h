// `IndexingPipeline`: the one shared indexer of the process (the database, the model slots and
// the two vector stores with their files) and its folder run, `index_directory`, which indexes
// one folder keyword-first: it walks the folder under its scope, skips files whose content
// hash is unchanged, extracts the others on the background pool, enriches images with OCR
// text and (where policy allows) a caption, chunks the text and writes each file row with its
// chunks in one transaction. It reports progress records, honours pause and stop requests, the
// folder's active hours and the governor's yield, saves the vector files at safe points and
// starts the background jobs through its `RunJobs` hook.
//
// The pipeline is built once per index at start-up and shared by reference; its fields are
// constant. It holds what every writer of its index shares: the `IndexerActivity` of its runs
// and jobs, the path write locks and the throttle of the governor. Only one run exists at a
// time (the queue worker sees to it); a run blocks the calling task thread from start to end.
// `save_vectors` may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/clock.h"
#include "core/task_runtime.h"
#include "db/database.h"
#include "extract/extracted_content.h"
#include "indexer/bounded_extraction.h"
#include "indexer/image_enrichment.h"
#include "indexer/indexer_activity.h"
#include "indexer/model_slots.h"
#include "indexer/path_write_locks.h"
#include "indexer/run_jobs.h"
#include "ml/shared_vector_store.h"
#include "sched/indexing_control.h"
#include "sched/resource_governor.h"
#include "scope/file_walker.h"
#include "security/database_key.h"

namespace vantorel::indexer {

// Whether semantic indexing is on: the setting "semantic_indexing_enabled"; a missing row or a
// failed read is on, and only "0" and "false" are off.
bool semantic_indexing_enabled(const Database& db);

// The periods of a run. The defaults are the product's; tests shorten them.
struct RunPeriods {
    std::chrono::nanoseconds active_hours_recheck = std::chrono::seconds(30);
    std::chrono::nanoseconds mid_run_heal = std::chrono::seconds(60);
    std::chrono::nanoseconds vector_save = std::chrono::seconds(300);
    std::chrono::nanoseconds extraction_limit = std::chrono::seconds(60);
    std::chrono::nanoseconds pause_poll = std::chrono::milliseconds(100);
    std::chrono::nanoseconds walk_watchdog = std::chrono::milliseconds(50);
    std::chrono::nanoseconds yield_slice = std::chrono::milliseconds(200);
};

// What a run did, for its caller's summary.
struct RunSummary {
    uint64_t files_total = 0;
    uint64_t files_processed = 0;
    uint64_t skipped = 0;
    uint64_t chunks_created = 0;
    double elapsed_secs = 0.0;                        // the whole run, walk included
    ProgressStage final_stage = ProgressStage::Idle;  // the stage of the last record sent
    // Files whose extraction failed or timed out: a new one is indexed by its name with the
    // reason, one indexed before keeps its row.
    uint64_t unreadable = 0;
};

// What the pipeline takes from the machine. Every member has the system's default.
struct PipelineHost {
    std::shared_ptr<const Clock> clock = system_clock();
    Extractor extractor;                     // empty: extract::extract_with_metadata
    ImageOcr ocr;                            // empty: system_image_ocr()
    GpuProbe gpu_usable;                     // empty: system_gpu_usable
    std::function<uint64_t()> total_ram_mb;  // empty: the machine's total memory
    // The governor's extraction factor (the pause after a file is its time × factor); empty:
    // the throttle's.
    std::function<float()> extraction_factor;
    // The throttle the governor feeds; the sweep reads its yield factor too. Empty: one of
    // the pipeline's own, fed by no governor (auto: no pauses).
    std::shared_ptr<const resource_governor::Throttle> throttle;
    // Shared with the heal jobs and the queue worker of this index; empty: one of its own.
    std::shared_ptr<IndexerActivity> activity;
    // Held by every writer of one file's rows; shared with the re-indexes of the watcher, the
    // sweep and the heal jobs. Empty: one of its own.
    std::shared_ptr<PathWriteLocks> write_locks;
    DiagnosticSink diagnostics;                // empty: standard error
    std::optional<scope::WalkHost> walk_host;  // empty: the current user's
    std::shared_ptr<RunJobs> jobs;             // empty: no background job is started
    RunPeriods periods;
};

class IndexingPipeline {
  public:
    IndexingPipeline(Database db, ModelSlots model_slots, ml::SharedVectorStore vector_store,
                     ml::SharedVectorStore clip_vector_store, DatabaseKey key, TaskRuntime& runtime,
                     PipelineHost host = {});

    // Indexes the folder `root` (its path as stored in the folders table) from start to end on
    // the calling thread; `on_progress` receives every record on that thread. A stop of
    // `task_stop` counts as a stop request. Never fails: each failure inside is logged and the
    // run goes on or ends as its ending says.
    RunSummary index_directory(const std::string& root, const IndexingControl& control,
                               const ProgressCallback& on_progress, std::stop_token task_stop = {});

    // A record of the run with these values, no pause reason or error, and the phase derived
    // with this index's background pass.
    IndexingProgress make_progress(ProgressStage stage, uint64_t files_found,
                                   uint64_t files_processed, uint64_t files_total,
                                   uint64_t chunks_created, uint64_t embeddings_created,
                                   float files_per_second, std::optional<std::string> current_file,
                                   uint64_t estimated_remaining_secs,
                                   uint64_t searchable_files) const;

    // Writes both vector stores to their files, one after the other (the image store too when
    // it is empty, so vectors removed since the last save never come back). Failures are logged
    // at warn level and leave the stores unchanged.
    void save_vectors() const;

    const Database& db() const { return db_; }
    const ModelSlots& model_slots() const { return model_slots_; }
    const ml::SharedVectorStore& vector_store() const { return vector_store_; }
    const ml::SharedVectorStore& clip_vector_store() const { return clip_vector_store_; }
    IndexerActivity& activity() const { return *host_.activity; }
    const std::shared_ptr<PathWriteLocks>& write_locks() const { return host_.write_locks; }
    const resource_governor::Throttle& throttle() const { return *host_.throttle; }

  private:
    class Run;

    // Constant after construction.
    const Database db_;
    const ModelSlots model_slots_;
    const ml::SharedVectorStore vector_store_;
    const ml::SharedVectorStore clip_vector_store_;
    const DatabaseKey key_;
    TaskRuntime& runtime_;
    const PipelineHost host_;
};

}  // namespace vantorel::indexer
