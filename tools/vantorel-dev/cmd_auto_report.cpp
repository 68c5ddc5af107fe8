// `vantorel-dev auto-report once --data-dir DIR`: one pass of the automatic reports over the
// data folder DIR (its database and its logs folder), sending to the report service of
// VANTOREL_REPORT_ORIGIN (a loopback address, for example `vantorel-dev report serve`).
// Prints {"crash", "digest"}: what each half of the pass did.
#include <chrono>

#include "commands/diagnostics.h"
#include "diagnostics/auto_report.h"
#include "tools/vantorel-dev/data_folder.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

int run_auto_report(const std::vector<std::string>& argv) {
    const char* usage = "usage: vantorel-dev auto-report once --data-dir DIR";
    std::vector<std::string> args = argv;
    FlagResult data_dir = take_flag(args, "--data-dir");
    if (!data_dir.error.empty()) return fail(data_dir.error);
    if (!data_dir.present || args.size() != 1 || args[0] != "once") return fail(usage);
    auto app = open_headless(data_dir.value, DataFolderUse::Create);
    if (!app.ok()) return fail(app.error().message());
    std::shared_ptr<AppState> state = (*app)->state();
    const std::filesystem::path logs = state->app_data_dir / "logs";

    diagnostics::ReportContext context;
    context.meta = [state] { return commands::diagnostics_meta(*state); };
    context.logs = [logs]() -> Result<std::filesystem::path> { return logs; };
    context.runtime = (*app)->app().runtime.get();

    diagnostics::AutoReportDeps deps;
    deps.db = state->db;
    deps.logs = context.logs;
    deps.submit = [context](const diagnostics::BugReportRequest& request) {
        return diagnostics::submit_bug_report(request, context);
    };
    deps.events = stderr_event_lines();
    deps.sleep = [](std::chrono::seconds) { return false; };
    deps.runtime = context.runtime;
    const diagnostics::PassOutcome outcome = diagnostics::run_auto_report_once(deps);
    print_json(Json{{"crash", outcome.crash}, {"digest", outcome.digest}});
    return 0;
}

const SubcommandRegistrar auto_report_registrar(
    {"auto-report",
     "auto-report once --data-dir DIR\n"
     "                               one pass of the automatic reports: {\"crash\", \"digest\"}",
     run_auto_report});

}  // namespace
}  // namespace vantorel::dev
