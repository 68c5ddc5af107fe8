/*
 * Describes the machine and the index for reports, and serves the commands that preview, send and
 * open diagnostic data. The description reaches the report code as a callback, not as a finished
 * value. Unset handles are treated by need: without a database the description keeps its defaults
 * while the crash-log commands return an error, without a runtime the preview is built inline, and
 * without file actions no folder is opened.
 */
#include "commands/diagnostics.h"

#include <system_error>

#include "core/os_release.h"
#include "core/panic.h"
#include "diagnostics/bundle.h"
#include "diagnostics/log_folders.h"
#include "sched/hardware.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace commands {

diagnostics::DiagnosticsMeta diagnostics_meta(const AppState& state) {
    const HardwareInfo hw = detect_hardware();
    diagnostics::DiagnosticsMeta m;
    m.tier = std::string(performance_profile_name(hw.recommended_profile));
    if (state.db) {
        // A failed read and an unset value both keep the recommended profile from above; only a
        // stored text replaces it.
        if (auto stored = state.db->get_setting("performance_profile");
            stored.ok() && stored->has_value())
            m.tier = **stored;
        // A failed read leaves both counts as they were, so the description is still produced.
        if (auto stats = state.db->get_stats(state.app_data_dir); stats.ok()) {
            m.files = stats->file_count;
            m.chunks = stats->chunk_count;
        }
    }
    m.app_mode = std::string(app_mode_name(state.app_mode.load()));
    m.app_version = std::string(diagnostics::app_version());
    m.captioner_loaded = state.model_slots.image_captioner() != nullptr;
    m.clip_loaded = state.model_slots.clip_embedder() != nullptr;
    m.embedder_loaded = state.model_slots.embedder() != nullptr;
    m.cpu = hw.cpu_model;
    m.cpu_cores = hw.cpu_cores;
    m.gpu = hw.gpu_description;
    m.gpu_available = hw.gpu_available;
    m.os = os_description();
    m.ram_mb = hw.total_ram_mb;
    return m;
}

Result<diagnostics::BugReportResult> submit_bug_report(
    const AppState& state, const AppHandle& app, const diagnostics::BugReportRequest& request,
    const diagnostics::ReportEndpoint& endpoint) {
    diagnostics::ReportContext context;
    // Captures state by reference, so the callback must not run after state is gone.
    context.meta = [&state] { return diagnostics_meta(state); };
    context.logs = [] { return diagnostics::logs_dir(); };
    // A plain pointer without ownership, null when the handle has no runtime.
    context.runtime = app.runtime.get();
    context.endpoint = endpoint;
    return diagnostics::submit_bug_report(request, context);
}

}  // namespace commands

namespace {

Result<fs::path> logs_folder() {
    return diagnostics::logs_dir();
}

const Database* database_of(const CommandContext& c) {
    return c.state.db ? &*c.state.db : nullptr;
}

Result<Json> build_diagnostics_preview(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(bool redact, c.args.required<bool>("redact"));
    VANTOREL_ASSIGN_OR_RETURN(fs::path logs, logs_folder());
    // Captures copies, so the job holds nothing of this call's frame when it runs on a worker.
    auto build = [logs, redact] { return diagnostics::build_bundle(logs, redact); };
    // A starting value only; both branches below replace it or leave the function.
    Result<diagnostics::Bundle> bundle = Error("");
    if (!c.app.runtime) {
        bundle = build();
    } else {
        try {
            // get() waits for the worker and rethrows what it threw, which the catch turns into an
            // error text.
            bundle = c.app.runtime->blocking().submit(std::move(build)).get();
        } catch (...) {
            return Error(panic_message(std::current_exception()));
        }
    }
    if (!bundle.ok()) return std::move(bundle).error();
    return bundle->preview_json();
}

Result<Json> submit_bug_report_command(CommandContext& c) {
    // A refusal by the reader comes back as an invalid-args error that names `req` and the
    // command, followed by the reader's own text.
    VANTOREL_ASSIGN_OR_RETURN(
        diagnostics::BugReportRequest request,
        c.args.required_with<diagnostics::BugReportRequest>(
            "req", [](const Json& v) { return diagnostics::read_bug_report_request(v); }));
    VANTOREL_ASSIGN_OR_RETURN(diagnostics::BugReportResult result,
                              commands::submit_bug_report(c.state, c.app, request));
    return result.to_json();
}

Result<Json> panic_log_status(CommandContext& c) {
    // The folder is looked up before the database, so its error wins when both are missing.
    VANTOREL_ASSIGN_OR_RETURN(fs::path logs, logs_folder());
    const Database* db = database_of(c);
    if (db == nullptr) return Error(ErrorCode::unavailable, "database unavailable");
    return diagnostics::panic_log_status(*db, logs).to_json();
}

Result<Json> mark_panic_seen(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(fs::path logs, logs_folder());
    const Database* db = database_of(c);
    if (db == nullptr) return Error(ErrorCode::unavailable, "database unavailable");
    VANTOREL_TRY(diagnostics::mark_panic_seen(*db, logs));
    return Json(nullptr);
}

Result<Json> open_log_folder(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(fs::path logs, logs_folder());
    std::error_code ec;
    // Mode 0777 less the process's mask, as a folder the user opens is made.
    fs::create_directories(logs, ec);
    // An existing folder is no error for create_directories, so the folder is there before it is
    // opened, even when nothing has been logged yet.
    if (ec) return Error(ec.message());
    if (!c.state.file_actions)
        return Error(ErrorCode::unavailable, "file actions are not available");
    VANTOREL_TRY(c.state.file_actions->open(logs));
    return Json(nullptr);
}

Result<Json> open_data_folder(CommandContext& c) {
    if (!c.state.file_actions)
        return Error(ErrorCode::unavailable, "file actions are not available");
    VANTOREL_TRY(c.state.file_actions->open(c.state.app_data_dir));
    return Json(nullptr);
}

}  // namespace

void add_diagnostics_commands(CommandTable& table) {
    // Pages reach a body by exactly this text, so renaming one here breaks its callers.
    table.add("build_diagnostics_preview", CommandRuns::AsTask, build_diagnostics_preview);
    table.add("submit_bug_report", CommandRuns::AsTask, submit_bug_report_command);
    table.add("panic_log_status", CommandRuns::AsTask, panic_log_status);
    table.add("mark_panic_seen", CommandRuns::AsTask, mark_panic_seen);
    table.add("open_log_folder", CommandRuns::AsTask, open_log_folder);
    table.add("open_data_folder", CommandRuns::AsTask, open_data_folder);
}

}  // namespace vantorel
