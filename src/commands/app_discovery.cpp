/*
 * Builds the dependency bundles that sweeps and the file watcher run on, and starts sweeps as
 * runtime tasks. Both bundles draw on the same pipeline, runtime and search engine, and the
 * watcher's bundle carries a complete sweep bundle for rescanning a folder. The pipeline and
 * runtime must be set before either bundle is built, since both are dereferenced here.
 */
#include "commands/app_discovery.h"

#include <filesystem>
#include <utility>

#include "core/logging.h"

#include "discovery/index_calls.h"
#include "search/engine_warm_up.h"

namespace vantorel {

namespace {

constexpr const char* kAppDiscoveryLogTarget = "app_lib";

discovery::CacheRefresh cache_refresh(const AppState& state) {
    // Without an engine the returned function is empty, so there is no refresh to call.
    if (!state.search_engine) return {};
    // The closure holds its own engine handle rather than a reference to the state.
    return [engine = *state.search_engine]() -> Status {
        search::warm_search_caches(engine);
        return {};
    };
}

}  // namespace

discovery::SweepDeps app_sweep_deps(const AppState& state, const AppHandle& app) {
    discovery::SweepDeps deps;
    deps.pipeline = state.pipeline.get();
    deps.runtime = app.runtime.get();
    deps.mode = state.app_mode;
    deps.control = state.indexing_control;
    deps.on_progress = [events = app.events](indexer::IndexingProgress record) {
        try {
            events->emit("indexing-progress", record.to_json());
        } catch (...) {
            // A window that is gone misses one record; the sweep goes on.
        }
    };
    // The queue view is optional: without an index queue, the default member stays in place.
    if (state.index_queue) deps.queue = discovery::queue_view(*state.index_queue);
    deps.reindex = discovery::reindex_through(*state.pipeline, *app.runtime);
    deps.write_name_only = discovery::name_only_through(*state.pipeline);
    deps.refresh_search_cache = cache_refresh(state);
    return deps;
}

discovery::WatcherDeps app_watcher_deps(const AppState& state, const AppHandle& app) {
    discovery::WatcherDeps deps;
    deps.pipeline = state.pipeline.get();
    deps.runtime = app.runtime.get();
    deps.events = app.events;
    deps.reindex = discovery::reindex_through(*state.pipeline, *app.runtime);
    deps.refresh_search_cache = cache_refresh(state);
    // The sweep bundle is built once, here, and reused for each folder; its handles still reach
    // the live shared objects.
    deps.sweep_folder = [sweeps = app_sweep_deps(state, app)](const std::string& folder) {
        discovery::sweep_folder(sweeps, folder);
    };
    return deps;
}

void spawn_sweep_all_watched(const AppState& state, const AppHandle& app) {
    app.runtime->spawn("sweep-all-watched",
                       [deps = app_sweep_deps(state, app)](std::stop_token stop) mutable {
                           // The stop token exists only once the task runs, so it is put into the
                           // captured bundle here, before the sweep starts; this write is why the
                           // lambda is mutable.
                           deps.stop = stop;
                           discovery::sweep_all_watched(deps);
                       });
}

void spawn_sweep_folder(const AppState& state, const AppHandle& app, const std::string& path) {
    app.runtime->spawn("sweep-folder",
                       [deps = app_sweep_deps(state, app), path](std::stop_token stop) mutable {
                           // As above, the token must be in place before the sweep begins; path is
                           // captured by value because the caller's string may be gone by then.
                           deps.stop = stop;
                           discovery::sweep_folder(deps, path);
                       });
}

void watch_watchable_folders(discovery::FileWatcher& watcher, const Database& db) {
    auto folders = db.get_folders();
    if (!folders.ok()) return;
    for (const FolderRecord& f : *folders) {
        if (!f.enabled || !f.watcher_enabled || !f.fully_indexed_at) continue;
        // The error_code overload reports a failed lookup in ec instead of throwing, so one
        // unreachable path skips that folder and the loop goes on.
        std::error_code ec;
        (void)std::filesystem::status(f.path, ec);
        if (ec) continue;
        if (Status st = watcher.watch(f.path); st)
            VLOG_WARN(kAppDiscoveryLogTarget, "[Vantorel] Watching: {}", f.path);
        else
            VLOG_WARN(kAppDiscoveryLogTarget, "[Vantorel] Failed to watch {}: {}", f.path,
                      st.error().message());
    }
}

}  // namespace vantorel
