// The question commands: the one-shot question `qa_query` (its answer streamed as events),
// `suggest_followups`, the chat jobs and conversations (`enqueue_chat`, `cancel_chat_job`,
// `get_chat_conversation`, `delete_chat_conversation`, `list_recent_chat_conversations`) and
// `cancel_active_llm_work`; and the one way the command layer hands the shared state to the
// question code (chat_context_of). Registered once at start-up; the bodies run on the command
// pool; the one-shot question and the suggestions block it for the whole generation.
#pragma once

#include "chat/chat_context.h"
#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "commands/command_table.h"
#include "core/result.h"

namespace vantorel {

void add_chat_commands(CommandTable& table);

// The question code's view of the shared state: its database, engine, re-ranker, both model
// handles, app mode, the activity record (the index-run flag and the interactive stamp), the
// one follow-up cache and the memory reader, with the handle's events and task runtime. The
// overlay reader stays empty (the overlay lives in the application layer). Errors: "state
// not ready: NAME" while start-up has not set a handle the question code needs.
Result<chat::ChatContext> chat_context_of(const AppState& state, const AppHandle& app);

}  // namespace vantorel
