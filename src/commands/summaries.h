// The summary commands: the on-demand `summarize_file`, and the six that watch and steer the
// background summaries (state, pause, resume, stop, the interrupted count, regenerating every
// summary). Also the start of the background loop over the shared state, which the boot
// loader calls once. Registered once at start-up; the bodies run on the command pool.
#pragma once

#include "chat/file_summary.h"
#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "commands/command_table.h"

namespace vantorel {

void add_summary_commands(CommandTable& table);

// The summary work over the shared state: its database and summary handle, the handle's
// runtime. Errors: "state not ready: NAME" while start-up has not set them.
Result<chat::SummaryWork> summary_work_of(const AppState& state, const AppHandle& app);

// Whether this machine and profile run background summaries: the feature "summaries" on, the
// profile (missing: "balanced") not "lite", and more than 12,288 MB of memory.
bool background_summaries_allowed(const AppState& state);

// Sets the state's `enabled` by that rule (disabling clears the file and the reason, with no
// event), starts the loop "background-summary" and logs the start. Needs the database, the
// summary handle and the runtime; logs a warning and starts nothing without them.
void start_background_summaries(AppState& state, const AppHandle& app);

}  // namespace vantorel
