// The sweep: reconciles a fully indexed, watched folder with the disk, catching what the file
// watcher did not see (changes while the application was closed, paused or not watching). It
// walks the folder under its scope, re-indexes new and changed files one by one, rewrites
// name-only rows whose size or time changed, removes the rows of vanished files (never when
// the folder itself is not reachable), saves both vector files when anything changed, and
// reports the "sweeping" stage of "indexing-progress". It gives way to the index queue, runs
// only in the Active mode and inside the folder's active hours.
//
// Stateless functions over `SweepDeps`; a sweep blocks its calling thread (a background task)
// and runs its walk on the runtime's blocking pool while that thread reads the indexed state.
// Two sweeps may run at once; each checks the queue, the mode and the hours for itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/clock.h"
#include "core/task_runtime.h"
#include "db/indexed_file_states.h"
#include "discovery/discovery_hooks.h"
#include "indexer/indexing_pipeline.h"
#include "indexer/indexing_progress.h"
#include "sched/app_mode.h"
#include "sched/indexing_control.h"
#include "scope/file_walker.h"

namespace vantorel::discovery {

enum class SweepAction : uint8_t { Skip = 0, Reindex = 1, NameOnly = 2 };

// What the sweep knows of one indexed row: its content hash and its indexing time (RFC 3339).
using vantorel::IndexedFileState;

// What to do with one walked file given its row (null: no row). Times compare as their
// RFC 3339 texts, byte by byte, which orders the stored form correctly.
SweepAction decide_sweep_action(const IndexedFileState* state, const scope::FileInfo& file);

// A "sweeping" record: rate = processed over the elapsed seconds (at least 0.001), remaining
// time only while 0 < processed < total; the phase derived with `understand`, the background
// pass of the swept index.
indexer::IndexingProgress make_sweep_progress(uint64_t total, uint64_t processed,
                                              std::optional<std::string> current_file,
                                              std::chrono::steady_clock::time_point started,
                                              const indexer::UnderstandCounters& understand = {});

struct SweepPeriods {
    std::chrono::nanoseconds cancel_watch = std::chrono::milliseconds(50);
    std::chrono::nanoseconds pause_slice = std::chrono::milliseconds(200);
    std::chrono::nanoseconds max_pause = std::chrono::seconds(5);
};

// The queue is asked every this many files.
inline constexpr uint64_t kSweepQueueCheckEvery = 25;

struct SweepDeps {
    const indexer::IndexingPipeline* pipeline = nullptr;  // db, model slots, stores, save
    TaskRuntime* runtime = nullptr;                       // the walk's blocking pool
    AppModeState mode;
    IndexingControl control;
    indexer::ProgressCallback on_progress;  // "indexing-progress"; empty: not reported
    QueueView queue;
    ReindexFile reindex;            // required
    WriteNameOnly write_name_only;  // required
    CacheRefresh refresh_search_cache;
    indexer::GpuProbe gpu_usable;                         // empty: the system's probe
    std::function<uint64_t()> total_ram_mb;               // empty: the machine's memory
    std::function<float()> yield_factor;                  // empty: the pipeline's throttle
    std::shared_ptr<const Clock> clock = system_clock();  // active hours
    std::optional<scope::WalkHost> walk_host;             // empty: the current user's
    SweepPeriods periods;
    // The stop of the task the sweep runs in: read wherever the run state's stop is, so a
    // shutdown ends a sweep before its next file instead of after every watched folder.
    std::stop_token stop;
};

// What one folder's pass did (for the dev tool; the application reads only the events).
struct SweepSummary {
    bool swept = false;  // the walk ran and its files were compared
    uint64_t walked = 0;
    uint64_t processed = 0;
    uint64_t reindexed = 0;
    uint64_t deleted = 0;
};

SweepSummary sweep_folder_inner(const SweepDeps& deps, const std::string& path);
SweepSummary sweep_folder(const SweepDeps& deps, const std::string& path);
// Every enabled, watched, fully indexed folder in path order, unless the mode, the watcher
// setting or a busy queue says no.
void sweep_all_watched(const SweepDeps& deps);

}  // namespace vantorel::discovery
