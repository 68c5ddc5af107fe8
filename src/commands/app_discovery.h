// The sweep and the file watcher wired to the application's shared state: the pipeline, the
// runtime, the mode, the indexing control, the index queue and the search engine's cache
// refresh, so every sweep and watcher of the process (the app-mode cascade's sweep, the boot
// loader's watcher, the developer tool's) works on the same objects. The returned values hold
// raw pointers to `state.pipeline` and `app.runtime`: both must outlive them. Any thread.
#pragma once

#include <memory>
#include <string>

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "discovery/file_watcher.h"
#include "discovery/sweep.h"

namespace vantorel {

// The sweep over the state, reporting "indexing-progress" through `app.events`.
discovery::SweepDeps app_sweep_deps(const AppState& state, const AppHandle& app);

// The watcher over the state: its events through `app.events`, a folder sweep after a lost
// notification from `app_sweep_deps`.
discovery::WatcherDeps app_watcher_deps(const AppState& state, const AppHandle& app);

// Starts `sweep_all_watched` over the state as the task "sweep-all-watched" and returns at
// once; the task's stop ends the sweep before its next file.
void spawn_sweep_all_watched(const AppState& state, const AppHandle& app);
// Starts `sweep_folder` of `path` over the state as the task "sweep-folder", likewise.
void spawn_sweep_folder(const AppState& state, const AppHandle& app, const std::string& path);

// Watches every watchable folder (enabled, its own switch on, fully indexed, its path there)
// with its whole-computer scope: the rule of the boot loader and of the global switch. A
// folder that cannot be watched is logged and skipped; a failed listing watches nothing.
void watch_watchable_folders(discovery::FileWatcher& watcher, const Database& db);

}  // namespace vantorel
