// The one shared application state: handles to everything commands and tasks share, built
// once at start-up and kept until the process ends. `AppState` holds no logic; each field is
// a handle whose copies share one object, guarded by its own lock or atomic, so there is no
// lock over the whole. Fields are declared in the order of the shared-state table.
// `build_app_state` (app/app_state_builder.h, in the application layer) fills every field over a
// data folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat/background_summary.h"
#include "chat/chat_job_store.h"
#include "chat/followup_cache.h"
#include "commands/app_handle.h"
#include "commands/asset_scope.h"
#include "commands/guarded.h"
#include "core/model_status_board.h"
#include "core/system_info.h"
#include "db/database.h"
#include "discovery/watcher_slot.h"
#include "indexer/heal_jobs.h"
#include "indexer/indexer_activity.h"
#include "indexer/indexing_pipeline.h"
#include "indexer/model_slots.h"
#include "indexer/progress_relay.h"
#include "llm/llm_handle.h"
#include "ml/compute_device.h"
#include "ml/model_source.h"
#include "ml/reranker.h"
#include "ml/shared_vector_store.h"
#include "platform/file_actions.h"
#include "platform/hotkey.h"
#include "previews/desktop_thumbnailer.h"
#include "previews/image_thumbnail.h"
#include "sched/app_mode.h"
#include "sched/hotkey_gate.h"
#include "sched/index_queue.h"
#include "sched/indexing_control.h"
#include "sched/performance_profile.h"
#include "sched/resource_governor.h"
#include "sched/task_slot.h"
#include "search/search_cancel.h"
#include "search/search_engine.h"
#include "security/database_key.h"
#include "spreadsheet/sheet_window_reader.h"

namespace vantorel {

struct AppState {
    // The encrypted index database; set at start-up before any command is served (empty only
    // in tests that need no database).
    std::optional<Database> db;
    // The indexer over `db`, `model_slots` and the two vector stores below (the same objects);
    // the index-queue worker runs every folder through it. Set at start-up.
    std::shared_ptr<indexer::IndexingPipeline> pipeline;
    // The search engine behind its lock, over `db` and the two vector stores below (the same
    // objects); set at start-up before any command is served.
    std::optional<search::SharedSearchEngine> search_engine;
    // The text vector store of "vectors.bin" and the image store of "clip_vectors.bin".
    std::optional<ml::SharedVectorStore> vector_store;
    std::optional<ml::SharedVectorStore> clip_vector_store;
    // The file watcher: empty until the boot loader creates it, and for good when it cannot.
    discovery::WatcherSlot file_watcher;
    // The pause, stop and mode-stop requests of the folder run in progress.
    IndexingControl indexing_control;
    // The application-data folder; a plain value, never changed.
    std::filesystem::path app_data_dir;
    // The text embedder, image-text embedder and captioner, empty until the boot loader or a
    // model command fills them.
    indexer::ModelSlots model_slots;
    // The registered search hot keys in registration order (primary, backup or fallback).
    Guarded<std::vector<Hotkey>> search_hotkeys;
    // The registered mode-toggle hot key, if any.
    Guarded<std::optional<Hotkey>> mode_toggle_hotkey;
    // The first-run gate of the search hot key: its press count and whether setup is complete.
    std::shared_ptr<HotkeyGate> hotkey_gate = std::make_shared<HotkeyGate>();
    // The two language-model handles, set at start-up and kept for the process's life: the
    // chat handle (answers, follow-ups, query expansion, rename suggestions) on the current
    // profile, and the summary handle on that profile through summary_profile_for.
    std::optional<llm::LlmHandle> chat_llm;
    std::optional<llm::LlmHandle> summary_llm;
    // The cross-encoder re-ranker; set at start-up once the database is open.
    std::optional<ml::RerankerHandle> reranker;
    // The overlay's monitor choice: empty or "auto", or a 0-based monitor index.
    Guarded<std::string> overlay_monitor;
    // The cancel token of the search in flight; each search raises it and puts its own here.
    Guarded<std::optional<search::SearchCancel>> search_cancel;
    // Raised, never lowered, by the first search that leaves its hits un-re-ranked for the
    // low-memory rule, so that its log line is written once per state.
    std::shared_ptr<std::atomic<bool>> rerank_deferral_logged =
        std::make_shared<std::atomic<bool>>(false);
    // The single slot of the long, user-started maintenance tasks.
    tasks::TaskSlot background_task = tasks::new_slot();
    // The index-run flag of the background-summary activity: the index-queue worker raises it
    // for the length of each run; the summaries and the idle unloader read it.
    std::shared_ptr<std::atomic<bool>> summary_activity = std::make_shared<std::atomic<bool>>();
    // The other half of that activity record: Unix milliseconds of the last interactive
    // summary or caption request, 0 for never. With the flag above it forms the record the
    // model commands see (chat::SummaryActivity, made by chat_context_of).
    std::shared_ptr<std::atomic<uint64_t>> last_interactive_ms =
        std::make_shared<std::atomic<uint64_t>>(0);
    // The follow-up suggestions' last result and the lane of their generations; the one
    // object of the process, shared by every call.
    std::shared_ptr<chat::FollowupsCache> followups = std::make_shared<chat::FollowupsCache>();
    // The background summaries' progress and pause reason ("background-summary-state"),
    // disabled until the boot loader decides; and the start-up hold the loop waits out,
    // counted from the state's creation at the start of start-up.
    chat::SharedSummaryState summary_state = chat::new_state(false);
    std::shared_ptr<chat::StartupQuiet> summary_quiet = std::make_shared<chat::StartupQuiet>();
    // The chat-job queue: the waiting questions and the one being answered. The chat worker
    // (started with the index-queue worker) and the chat commands share it.
    chat::ChatJobStore chat_jobs;
    // Zeroes the background-summary counters and announces them through the handle's events
    // ("background-summary-state"); the stop, removal and clearing commands call it. Filled by
    // the background summaries; empty: there are no counters to reset.
    std::function<void(const AppHandle& app)> reset_summary_counts;
    // The folders waiting for an indexing run; set at start-up once the events exist.
    std::optional<IndexQueue> index_queue;
    // The longest a folder removal or a wipe waits for a stopped run to hand its item back
    // (and a wipe for the task slot to be freed) before it goes on; tests shorten it.
    std::chrono::nanoseconds hand_back_limit = std::chrono::seconds(90);
    // The heal and back-fill jobs of the pipeline, which the repair command starts too; set at
    // start-up with the pipeline.
    std::shared_ptr<indexer::HealJobs> heal_jobs;
    // The current app mode.
    AppModeState app_mode;
    // Held for the whole of applying a performance profile, so that a user's choice and the
    // automatic tier never interleave their settings writes and model hand-overs.
    std::shared_ptr<std::mutex> profile_lock = std::make_shared<std::mutex>();
    // The latest indexing progress record, real or synthetic.
    indexer::LatestProgress last_progress;
    // The text most recently handed over by `vantorel --search TEXT`; taken by the overlay.
    Guarded<std::optional<std::string>> pending_service_query;
    // The local files the pages may load for previews.
    std::shared_ptr<AssetScope> asset_scope = std::make_shared<AssetScope>();
    // The desktop's file actions (open, reveal, trash, preview); set at start-up.
    std::shared_ptr<FileActions> file_actions;
    // The key the vector files are saved under; set at start-up with the database.
    std::optional<DatabaseKey> database_key;
    // The image thumbnails (cache and render permits), the desktop's thumbnails of other
    // formats, and the cache of the last parsed sheet of the sheet preview.
    std::shared_ptr<previews::ImageThumbnails> image_thumbnails =
        std::make_shared<previews::ImageThumbnails>();
    std::shared_ptr<previews::DesktopThumbnails> desktop_thumbnails =
        std::make_shared<previews::DesktopThumbnails>();
    std::shared_ptr<spreadsheet::SheetWindowReader> sheet_reader =
        std::make_shared<spreadsheet::SheetWindowReader>();
    // What the index's workers tell each other: the run and job flags, the background
    // "understand" pass and its sink. The pipeline, its heal jobs and the queue worker share it.
    std::shared_ptr<indexer::IndexerActivity> indexer_activity =
        std::make_shared<indexer::IndexerActivity>();
    // The indexing speed and the governor's latest state, read by every background worker.
    std::shared_ptr<resource_governor::Throttle> throttle =
        std::make_shared<resource_governor::Throttle>();
    // Where every model load gets its files and its turn: the hub cell, the download-progress
    // events (the application's, set at start-up) and the model-load lane.
    ml::ModelSource model_source = ml::ModelSource::standalone();
    // The machine's total memory in MiB, read by the low-memory rules; tests set a figure.
    std::function<std::uint64_t()> total_ram_mb = [] { return vantorel::total_ram_mb(); };
    // The one-time GPU probe the model rules read; tests set a result.
    std::function<ml::ProbeResult()> metal_probe = [] { return ml::metal_probe(); };
    // The last load state of each model. Start-up makes it the application handle's event
    // channel (over the pages'), so every model event sent through the handle is recorded.
    std::shared_ptr<ModelStatusBoard> model_status = std::make_shared<ModelStatusBoard>();
    // Raised while a GPU runtime pack download runs.
    std::shared_ptr<std::atomic<bool>> cuda_pack_downloading =
        std::make_shared<std::atomic<bool>>(false);
    // The profile the hardware recommends, asked when no profile is stored; tests set one.
    RecommendedProfile recommended_profile = hardware_recommended_profile;
};

}  // namespace vantorel
