// The boot model loader: one background task started near the end of start-up that brings the
// watcher and the machine-learning side up after the windows are usable. It waits while the
// app mode is gaming; creates the file watcher, attaches it to the folders and stores it,
// starts the first sweep, warms the search engine's keyword cache and starts the background
// summaries, none of which needs a model loaded; then loads the text embedder (retrying without
// end), the image-text embedder and, where the profile, the GPU, the mode and the memory allow it,
// the captioner; installs each in the model slots and the search engine and announces it; starts
// the heal and back-fill jobs each model makes possible. Every wait ends at a stop of the task, and
// the model constructors get the task's stop token so that a download in progress ends too.
//
// `run_boot_model_loader` is the task's body over injected dependencies (constructors, waits,
// jobs, watcher, probes), so tests drive it on a fake clock; `spawn_boot_model_loader` starts
// it in the application over the shared state (the start-up sequence and the developer tool).
// The task owns copies of everything it is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "commands/model_constructors.h"
#include "core/event_sink.h"
#include "core/result.h"
#include "core/task_runtime.h"
#include "db/database.h"
#include "discovery/file_watcher.h"
#include "indexer/heal_jobs.h"
#include "indexer/model_interfaces.h"
#include "indexer/model_slots.h"
#include "indexer/run_jobs.h"
#include "ml/shared_vector_store.h"
#include "sched/app_mode.h"
#include "search/query_embedder.h"
#include "search/search_engine.h"

namespace vantorel {

inline constexpr const char* kClipHealVariable = "VANTOREL_CLIP_HEAL";
// A text-embedder attempt that has not finished after this long is reported as stalled.
inline constexpr std::chrono::seconds kEmbedderStallLimit{360};
// The pause between two mode checks while gaming, and the pause before the first load.
inline constexpr std::chrono::seconds kBootModePoll{2};

// The pause after failed text-embedder attempt `attempt` (from 1): 2^attempt s, at most 300 s.
std::chrono::seconds embedder_retry_delay(uint32_t attempt);
// The "model-status" payload after failed attempt `attempt`: "downloading" for 1 to 3, then
// "failed".
const char* embedder_failure_status(uint32_t attempt);

// Set once by a finished blocking load and waited on by the loader. Any thread.
class LoadDone {
  public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return done_;
    }
    // Waits up to `d` for the mark; true when it is set. A stop ends the wait early.
    bool wait_for(std::stop_token stop, std::chrono::nanoseconds d) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, stop, d, [this] { return done_; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    bool done_ = false;  // guarded by mutex_
};

// The loader's waits. The real ones sleep on the steady clock; tests record the durations
// and move a fake time. Called on the loader's thread only.
class BootWaits {
  public:
    virtual ~BootWaits() = default;
    // Sleeps `d`; false when a stop ended it.
    virtual bool sleep(std::stop_token stop, std::chrono::nanoseconds d) = 0;
    // Waits up to `d` for `done`; true when it is set.
    virtual bool wait_done(std::stop_token stop, std::chrono::nanoseconds d, LoadDone& done) = 0;
};
std::shared_ptr<BootWaits> real_boot_waits();

// The jobs the loader starts and the keyword warm-up it runs. Each start returns at once.
class BootJobs {
  public:
    virtual ~BootJobs() = default;
    virtual void start_text_heal(const indexer::TextHealStart& start) = 0;
    virtual void start_extraction_heal(const Database& db, const ml::SharedVectorStore& store,
                                       std::shared_ptr<const indexer::TextEmbedder> embedder) = 0;
    virtual void start_config_heal(const Database& db, const ml::SharedVectorStore& store,
                                   std::shared_ptr<const indexer::TextEmbedder> embedder) = 0;
    virtual void start_clip_backfill(const indexer::ClipBackfillStart& start) = 0;
    virtual void start_caption_backfill(const indexer::CaptionBackfillStart& start) = 0;
    virtual void start_sweep() = 0;
    virtual void start_clip_heal() = 0;
    // Blocks; the engine's lock is taken only briefly.
    virtual Status warm_keyword_cache() = 0;
    // Decides whether background summaries run here and starts their loop; the last step.
    virtual void start_background_summaries() {}
};

// Puts the new watcher into the application's file-watcher slot under the slot's lock and
// runs `while_held` before the lock is released (the follow-up steps run with it held, so
// commands that lock the slot wait until they are done).
using StoreWatcher = std::function<void(std::unique_ptr<discovery::FileWatcher> watcher,
                                        const std::function<void()>& while_held)>;

struct BootLoaderDeps {
    std::filesystem::path models_dir;  // the data folder's "models"
    // The setting `performance_profile` as start-up read it (empty text when missing).
    std::string boot_profile;
    Database db;
    search::SharedSearchEngine engine;
    indexer::ModelSlots slots;
    ml::SharedVectorStore vector_store;       // with vectors.bin's path
    ml::SharedVectorStore clip_vector_store;  // with clip_vectors.bin's path
    AppModeState mode;
    std::shared_ptr<EventSink> events = std::make_shared<NullEventSink>();
    // The key the text vectors are saved under when a model of another identity empties them;
    // none: the emptied store is left for the next save.
    std::optional<DatabaseKey> database_key{};

    ModelConstructors constructors{};
    ThreadPool* blocking = nullptr;  // runs the constructors; required
    std::shared_ptr<BootWaits> waits = real_boot_waits();
    std::shared_ptr<BootJobs> jobs{};                                                   // required
    std::function<Result<std::unique_ptr<discovery::FileWatcher>>()> create_watcher{};  // required
    StoreWatcher store_watcher{};                                                       // required
    std::function<bool()> gpu_usable{};        // empty: the one-time Metal probe
    std::function<uint64_t()> total_ram_mb{};  // empty: the machine's memory
    // The environment variable's value, none when unset; empty: the process environment.
    std::function<std::optional<std::string>(const char*)> env{};
};

// The task's body: runs every step once and returns (early at a stop).
void run_boot_model_loader(const BootLoaderDeps& deps, std::stop_token stop);

// Starts the task "boot-model-loader" on `runtime`.
TaskHandle spawn_boot_model_loader_task(TaskRuntime& runtime, BootLoaderDeps deps);

// ---- the application's loader ---------------------------------------------------------------

struct BootLoaderOptions {
    // The setting `performance_profile` as start-up read it (empty text when it was missing).
    std::string boot_profile;
    // Each one left empty is the application handle's (or, without those, the hub's through the
    // state's model source).
    ModelConstructors constructors;
    // Told the task name of each job as the loader starts it (the developer tool lists them).
    std::function<void(const std::string& task)> on_start;
};

// Starts the task "boot-model-loader" over the application's shared state: its database,
// search engine, model slots, vector stores, app mode and file-watcher slot; events through
// `app.events`, the task and the constructors on `app.runtime`, the heal and back-fill jobs
// through `heal_jobs`, the sweep and the watcher over `app_sweep_deps` / `app_watcher_deps`.
// `state` must have its database, engine and stores set; `heal_jobs`, `state->pipeline` and
// `app.runtime` must outlive the runtime's tasks. Returns at once.
TaskHandle spawn_boot_model_loader(const std::shared_ptr<AppState>& state, const AppHandle& app,
                                   indexer::HealJobs& heal_jobs, BootLoaderOptions options = {});

}  // namespace vantorel
