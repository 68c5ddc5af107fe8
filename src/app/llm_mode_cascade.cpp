/*
 * Acts only when the mode leaves Active: cancels on the calling thread, then posts one task that
 * unloads through its own handle copies.
 */
#include "app/llm_mode_cascade.h"

namespace vantorel {

void cascade_llm_for_mode(llm::LlmHandle chat, llm::LlmHandle summary, AppMode previous,
                          AppMode next, ThreadPool& pool) {
    if (previous != AppMode::Active || next == AppMode::Active) return;
    summary.cancel_active_summary();
    chat.cancel_active_qa();
    pool.post([chat, summary]() mutable {
        chat.unload();
        summary.unload();
    });
}

}  // namespace vantorel
