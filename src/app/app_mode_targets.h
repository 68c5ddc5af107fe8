// The app-mode cascade's targets over the application's shared state: the language models'
// cancels and unloads, the re-ranker, the captioner in the model slots, the search in flight,
// the file watcher in its slot and the sweep of the watched folders, the synthetic "stopped"
// progress and the events. Made once at start-up and owned by the mode switcher's cascade; it
// holds the shared state and the application handle, and its methods run on the switcher's
// worker or the blocking pool.
#pragma once

#include <memory>

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "sched/mode_switch.h"

namespace vantorel {

// The sweep runs as a task of `app.runtime`, which must be set when the state holds a pipeline.
std::shared_ptr<ModeSwitchTargets> app_mode_targets(std::shared_ptr<AppState> state, AppHandle app);

// The cascade of every mode switch in the application: the targets above over `state`, its
// queue, control and database, with unloads on the blocking pool of `app.runtime`.
// `app.runtime` must be set; the queue is read at the first switch, once the shared state
// holds it (a switch before that has nothing to stop and runs no cascade).
ModeSwitcher::Cascade app_mode_cascade(std::shared_ptr<AppState> state, AppHandle app);

}  // namespace vantorel
