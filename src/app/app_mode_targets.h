// The app-mode cascade's targets over the application's shared state: the language models'
// cancels and unloads, the re-ranker, the captioner in the model slots, the search in flight,
// the synthetic "stopped" progress and the events. Made once at start-up and owned by the
// mode switcher's cascade; it holds the shared state and the event sink, and its methods run
// on the switcher's worker or the blocking pool.
#pragma once

#include <memory>

#include "app/app_state.h"
#include "core/event_sink.h"
#include "sched/mode_switch.h"

namespace vantorel {

std::shared_ptr<ModeSwitchTargets> app_mode_targets(std::shared_ptr<AppState> state,
                                                    std::shared_ptr<EventSink> events);

// The cascade of every mode switch in the application: the targets above over `state`, its
// queue, control and database, with unloads on `blocking`. `state->index_queue` must be set.
ModeSwitcher::Cascade app_mode_cascade(std::shared_ptr<AppState> state,
                                       std::shared_ptr<EventSink> events, ThreadPool& blocking);

}  // namespace vantorel
