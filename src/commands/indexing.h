// The indexing commands: the index queue as the pages read and edit it, and the pause,
// resume, stop and cancel requests of the folder run, the maintenance jobs of the task slot
// and the image-vector repair, and clearing the index or all data. Registered once into the command
// table at start-up; the bodies run on the dispatcher's threads and share only the state's handles.
#pragma once

#include "commands/command_table.h"
#include "indexer/indexing_progress.h"

namespace vantorel {

void add_indexing_commands(CommandTable& table);

// Reports a control change at once as "indexing-progress": the latest record with `stage`.
void emit_synthetic_indexing_progress(const AppState& state, const AppHandle& app,
                                      indexer::ProgressStage stage);

// Zeroes and announces the background-summary counters, when the summaries are there.
void reset_summary_counts(const AppState& state, const AppHandle& app);

}  // namespace vantorel
