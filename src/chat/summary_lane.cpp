/*
 * Cancels the running summary first and only then queues the unload, because the unload needs the
 * engine that the generation holds.
 */
#include "chat/summary_lane.h"

namespace vantorel::chat {

void free_summary_lane_for_chat(llm::LlmHandle summary, ThreadPool& blocking) {
    summary.cancel_active_summary();
    // The task captures its own copy of the handle, so it can run after this call has returned.
    if (summary.is_loaded()) blocking.post([summary]() mutable { summary.unload(); });
}

void free_summary_lane_and_trim(llm::LlmHandle summary, ThreadPool& blocking) {
    summary.cancel_active_summary();
    blocking.post([summary]() mutable { summary.unload(); });
}

}  // namespace vantorel::chat
