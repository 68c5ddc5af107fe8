// The two diagnostics tasks of a start, over the shared state: the automatic-report loop
// (started with the other background tasks) and the performance audit of a `--perf-audit`
// launch (started last). Each runs as a named task on the runtime and ends with its stop;
// the audit asks the shell for the process's exit when its script is done.
#pragma once

#include <memory>

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "diagnostics/auto_report.h"
#include "diagnostics/perf_audit.h"

namespace vantorel {

// The loop's dependencies over the state: its database, the logs folder, the bug-report
// submission, the events and the runtime's pool; `stop` makes the sleep answer false.
diagnostics::AutoReportDeps auto_report_deps(std::shared_ptr<AppState> state, const AppHandle& app,
                                             std::stop_token stop);

// The audit's targets over the state: the text-embedder slot, the index queue, the search
// engine, the chat model, the mode switcher and the shell's exit.
std::unique_ptr<diagnostics::AuditTargets> app_audit_targets(std::shared_ptr<AppState> state,
                                                             AppHandle app);

// Starts the task "perf-audit" on the application's runtime; the reports go to
// `args.out` or the application-data folder.
void start_perf_audit(const std::shared_ptr<AppState>& state, const AppHandle& app,
                      diagnostics::PerfAuditArgs args);

}  // namespace vantorel
