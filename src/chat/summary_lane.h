// Freeing the summary model for other work: the summary being written on the summary handle
// is cancelled (it stops at its next token with "cancelled") and the model is unloaded on a
// detached blocking task, so two language models never hold memory at once. Both return at
// once; the unload takes the engine after the cancelled generation has let it go. Any thread.
#pragma once

#include "core/task_runtime.h"
#include "llm/llm_handle.h"

namespace vantorel::chat {

// Before an answer or a file-name suggestion on the chat model: cancel, and unload when a
// model is loaded.
void free_summary_lane_for_chat(llm::LlmHandle summary, ThreadPool& blocking);
// When the user pauses or stops the background summaries: cancel, and always unload.
void free_summary_lane_and_trim(llm::LlmHandle summary, ThreadPool& blocking);

}  // namespace vantorel::chat
