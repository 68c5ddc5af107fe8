#include "app/app_chat_worker.h"

#include <utility>

#include "chat/chat_jobs.h"
#include "commands/chat.h"

namespace vantorel {

Status start_app_chat_worker(const AppState& state, const AppHandle& app,
                             std::shared_ptr<indexer::Notifier> notifier,
                             std::function<bool()> overlay_shown) {
    VANTOREL_ASSIGN_OR_RETURN(chat::ChatContext ctx, chat_context_of(state, app));
    ctx.overlay_shown = std::move(overlay_shown);
    chat::ChatJobEnv env{
        .ctx = std::move(ctx),
        .store = state.chat_jobs,
        .notifier = std::move(notifier),
        .yield_factor = [throttle = state.throttle] { return throttle->knobs().yield; },
        .sleep = {},
    };
    (void)chat::spawn_chat_worker(*app.runtime, std::move(env));
    return ok_status();
}

}  // namespace vantorel
