// What an app-mode switch away from the active mode does to the language models: the running
// summary and the running answer are told to stop at once, and both handles unload on a
// worker of `pool` (an unload waits for the task that holds the engine, which the cancels
// end soon). Callable from any thread; it never blocks on a model.
#pragma once

#include "core/task_runtime.h"
#include "llm/llm_handle.h"
#include "sched/app_mode.h"

namespace vantorel {

void cascade_llm_for_mode(llm::LlmHandle chat, llm::LlmHandle summary, AppMode previous,
                          AppMode next, ThreadPool& pool);

}  // namespace vantorel
