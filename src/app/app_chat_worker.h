// The chat-job worker over the application's shared state: the question context of the state
// (chat_context_of) with the overlay's "shown" flag, the state's chat-job store, the desktop
// notices and the governor's yield factor. Started once, after the index-queue worker, by
// start-up and by `HeadlessApp`; the state and the runtime must outlive the worker's task.
#pragma once

#include <functional>
#include <memory>

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "core/result.h"
#include "indexer/first_index_notice.h"

namespace vantorel {

// `overlay_shown` empty: the overlay is never shown (no windows). Fails with "state not ready:
// NAME" when the state lacks a handle the answers need.
Status start_app_chat_worker(const AppState& state, const AppHandle& app,
                             std::shared_ptr<indexer::Notifier> notifier,
                             std::function<bool()> overlay_shown);

}  // namespace vantorel
