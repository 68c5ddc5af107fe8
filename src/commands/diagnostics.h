// The diagnostics commands: the preview of the log bundle, the bug report, the crash-log
// status and its acknowledgement, and opening the log and data folders with the desktop's
// default application. Registered once at start-up; the bodies run on the command pool and
// put their file and network work on the blocking pool.
#pragma once

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "commands/command_table.h"
#include "diagnostics/bug_report.h"

namespace vantorel {

void add_diagnostics_commands(CommandTable& table);

namespace commands {

// The machine description a report carries, read afresh: hardware, the stored profile (else
// the recommended one), the index's counts (0 when unreadable), the system's name, the app
// mode and which models are loaded.
diagnostics::DiagnosticsMeta diagnostics_meta(const AppState& state);

// The report body the command and the automatic reports share.
Result<diagnostics::BugReportResult> submit_bug_report(
    const AppState& state, const AppHandle& app, const diagnostics::BugReportRequest& request,
    const diagnostics::ReportEndpoint& endpoint = diagnostics::default_report_endpoint());

}  // namespace commands

}  // namespace vantorel
