#include "app/app_queue_worker.h"

#include <utility>

#include "app/hotkey_controller.h"
#include "core/logging.h"
#include "search/engine_warm_up.h"

namespace vantorel {

void attach_watcher_to_folder(const discovery::WatcherSlot& slot, const std::string& path) {
    slot.with([&path](discovery::FileWatcher* watcher) {
        if (!watcher) return;
        if (Status st = watcher->watch(path); !st)
            VLOG_WARN("app_lib::index_queue",
                      "Failed to attach watcher to newly-indexed folder {}: {}", path,
                      st.error().message());
    });
}

indexer::IndexQueueDeps app_queue_worker_deps(const AppState& state) {
    indexer::IndexQueueDeps deps(*state.db);
    deps.run = indexer::pipeline_run(*state.pipeline);
    deps.model_slots = state.model_slots;
    deps.control = state.indexing_control;
    deps.app_mode = state.app_mode;
    deps.summary_activity = state.summary_activity;
    deps.last_progress = state.last_progress;
    deps.activity = state.indexer_activity;
    deps.search_hotkey = [hotkeys = state.search_hotkeys] { return search_hotkey_label(hotkeys); };
    deps.attach_watcher = [slot = state.file_watcher](const std::string& path) {
        attach_watcher_to_folder(slot, path);
    };
    if (state.search_engine)
        deps.warm_cache = [engine = *state.search_engine] { search::warm_search_caches(engine); };
    return deps;
}

indexer::WorkerTasks start_app_queue_worker(
    const AppState& state, TaskRuntime& runtime, const std::shared_ptr<AppEventSink>& events,
    std::shared_ptr<indexer::Notifier> notifier,
    const std::function<void(indexer::IndexQueueDeps&)>& adjust) {
    indexer::IndexQueueDeps deps = app_queue_worker_deps(state);
    deps.notifier = std::move(notifier);
    if (adjust) adjust(deps);
    return indexer::spawn_worker(
        runtime, *state.index_queue, events,
        [events](std::string event, std::function<void(const Json&)> fn) {
            events->listen(std::move(event), std::move(fn));
        },
        std::move(deps));
}

}  // namespace vantorel
