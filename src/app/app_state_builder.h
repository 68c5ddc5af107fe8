// Builds the one shared application state over a data folder: its database, its two vector
// stores, the indexing pipeline (with its heal jobs), the search engine, the re-ranker and
// language-model handles on the stored profile and GPU setting, the index queue, the stored
// app mode and overlay monitor; the file-watcher and model slots start empty. The application
// builds it once at start-up; `HeadlessApp` builds it for the developer tool and for tests,
// with a task runtime of its own. Call from one thread; the state it returns is shared.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/app_event_sink.h"
#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "commands/model_constructors.h"
#include "core/event_sink.h"
#include "core/result.h"
#include "core/task_runtime.h"
#include "indexer/heal_framework.h"
#include "indexer/heal_jobs.h"
#include "indexer/indexing_pipeline.h"
#include "indexer/queue_worker.h"
#include "llm/llm_handle.h"
#include "sched/performance_profile.h"
#include "search/diagnostic_sink.h"
#include "security/database_key.h"

namespace vantorel {

enum class MissingDataFolder { Refuse, Create };

// The index database of `data_dir`, opened exactly as the application opens its own (same
// key lookup, conversion and migrations). A missing folder is an error unless `missing` is
// Create: then it is made mode 0700, and so are the missing folders above it.
Result<Database> open_data_folder_database(const std::filesystem::path& data_dir,
                                           MissingDataFolder missing = MissingDataFolder::Refuse);

struct AppStateInputs {
    AppStateInputs(Database database, DatabaseKey database_key, std::filesystem::path dir,
                   TaskRuntime& task_runtime)
        : db(std::move(database)),
          key(std::move(database_key)),
          data_dir(std::move(dir)),
          runtime(&task_runtime) {}

    Database db;
    DatabaseKey key;  // the vector files are opened and saved under it
    std::filesystem::path data_dir;
    TaskRuntime* runtime;  // the pipeline's and the heal jobs'; must outlive the state
    std::shared_ptr<EventSink> events = std::make_shared<NullEventSink>();  // the queue's
    // What the folder runs take from the machine; its `jobs` are the heal jobs made here.
    indexer::PipelineHost pipeline_host;
    indexer::HealHost heal_host;                // runtime, key and the cache refresh are set here
    search::DiagnosticSink search_diagnostics;  // the engine's console lines; empty: stdout
    RecommendedProfile recommended_profile = hardware_recommended_profile;
    // Empty: LlmEngine::load through the state's model source.
    llm::LlmLoader llm_loader;
    // The state to fill; the fields set on it before (the asset scope) are kept.
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

struct BuiltAppState {
    std::shared_ptr<AppState> state;
    // The heal and back-fill jobs the pipeline starts after a run (waitable by the dev tool).
    std::shared_ptr<indexer::HealJobs> heal_jobs;
    // How long the two vector files and the boot settings took to read (for the start-up's
    // phase timings).
    std::chrono::nanoseconds vector_loads{};
    std::chrono::nanoseconds reads{};
};

// Every field over the open database; cannot fail (an unreadable vector file is moved aside
// and an empty store takes its place, as at every start).
BuiltAppState build_app_state(AppStateInputs inputs);

struct HeadlessOptions {
    MissingDataFolder missing = MissingDataFolder::Refuse;
    std::shared_ptr<EventSink> events = std::make_shared<NullEventSink>();
    TaskRuntime::Options runtime;
    indexer::PipelineHost pipeline_host;
    indexer::HealLogSink heal_log;  // empty: the process log
    // Standard output is the developer tool's JSON, so the engine's lines go to standard error.
    search::DiagnosticSink search_diagnostics = search::stderr_diagnostics();
    RecommendedProfile recommended_profile = hardware_recommended_profile;
    llm::LlmLoader llm_loader;  // empty: LlmEngine::load through the state's model source
    // Where the chat worker's "answer ready" notices go; null: none is shown (logged).
    std::shared_ptr<indexer::Notifier> notifier;
    // The model constructors of the handle; each one left empty is the hub's.
    ModelConstructors models;
    // The handle's hot-key registrar (null: one that accepts every key) and tray theme (empty:
    // there is no tray).
    std::shared_ptr<HotkeyService> hotkeys;
    std::function<void(uint8_t theme)> set_tray_theme;
};

// The application's shared state over a data folder without windows: the state, an
// application handle whose events reach the given sink and the back end's own listeners (as
// in the application), with a mode switcher and a hot-key registrar that accepts every key,
// and a task runtime of its own, the chat-job worker started on it. On
// destruction the runtime's tasks are stopped and joined first, then the watcher is stopped, then
// the rest goes. Not copyable or movable: hand out `state()` and `app()`, and drop every copy of
// the state before this object (the pipeline refers to its runtime).
class HeadlessApp {
  public:
    // Errors name the folder: "... is not a folder", "cannot open the database in DIR: ...",
    // or the key's own error.
    static Result<std::unique_ptr<HeadlessApp>> open(const std::filesystem::path& data_dir,
                                                     HeadlessOptions options = {});
    ~HeadlessApp();
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

    const std::shared_ptr<AppState>& state() const { return state_; }
    const AppHandle& app() const { return app_; }
    // The application handle's event channel, where back-end listeners register.
    const std::shared_ptr<AppEventSink>& events() const { return events_; }
    // Starts the index-queue worker as start-up does (start_app_queue_worker), its deps
    // changed by `adjust` when given; at most once.
    void start_queue_worker(const std::function<void(indexer::IndexQueueDeps&)>& adjust = {},
                            std::shared_ptr<indexer::Notifier> notifier = nullptr);
    TaskRuntime& runtime() const { return *app_.runtime; }
    indexer::HealJobs& heal_jobs() const { return *heal_jobs_; }
    const DatabaseKey& key() const { return key_; }

  private:
    HeadlessApp() = default;

    AppHandle app_;
    std::shared_ptr<AppEventSink> events_;
    DatabaseKey key_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<indexer::HealJobs> heal_jobs_;
    std::atomic<bool> worker_started_{false};
};

}  // namespace vantorel
