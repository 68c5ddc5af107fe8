/*
 * Answers the page's requests for file summaries, steers the background summary loop and starts
 * it. Commands and loop share `summary_state`, a value behind a mutex, which the commands change
 * and then announce through the event sink. The database, language models and task runtime must be
 * in place before `start_background_summaries` is called, or it logs a warning and starts nothing.
 * A pause is kept in memory only, while a stop is also written to the database and so outlasts a
 * restart.
 */
#include "commands/summaries.h"

#include <algorithm>
#include <string>
#include <utility>

#include "chat/background_summary.h"
#include "chat/summary_lane.h"
#include "core/logging.h"
#include "core/settings_keys.h"
#include "sched/app_mode.h"
#include "sched/performance_profile.h"
#include "sched/task_slot.h"

namespace vantorel {

namespace {

constexpr const char* kSummariesLogTarget = "app_lib::commands";

Error summaries_not_ready(const char* what) {
    return Error(ErrorCode::unavailable, std::string("state not ready: ") + what);
}

// Used for the single-file command and for the loop alike, so both judge activity from the same
// two sources.
chat::SummaryActivity summary_activity_of(const AppState& state) {
    return chat::SummaryActivity{state.summary_activity, state.last_interactive_ms};
}

// The state's value copied under its lock and sent, as the commands announce their changes.
void emit_current(const AppState& state, const AppHandle& app) {
    // The lock is held through the emit, so a caller must not already hold this mutex.
    std::lock_guard lock(state.summary_state->mutex);
    chat::emit(app.events, state.summary_state->value);
}

Result<Json> summarize_file_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(int64_t file_id, c.args.required<int64_t>("fileId"));
    VANTOREL_ASSIGN_OR_RETURN(bool force, c.args.required<bool>("forceRegenerate"));
    VANTOREL_ASSIGN_OR_RETURN(chat::SummaryWork work, summary_work_of(c.state, c.app));
    // The finished text is the result, so the command occupies its task until the summary is
    // available.
    VANTOREL_ASSIGN_OR_RETURN(
        std::string summary,
        chat::summarize_file(work, c.app.events, c.state.app_mode, summary_activity_of(c.state),
                             c.state.total_ram_mb(), *system_clock(), file_id, force));
    return Json(std::move(summary));
}

Result<Json> pause_body(CommandContext& c) {
    // Checked before the flag is touched, so an error leaves the loop as it was.
    if (!c.state.summary_llm || !c.app.runtime) return summaries_not_ready("language models");
    // The flag is raised before the lane is freed, so the state already says paused when the model
    // is let go.
    chat::set_paused(c.state.summary_state, true);
    chat::free_summary_lane_and_trim(*c.state.summary_llm, c.app.runtime->blocking());
    emit_current(c.state, c.app);
    return Json(nullptr);
}

Result<Json> resume_body(CommandContext& c) {
    if (!c.state.db) return summaries_not_ready("database");
    // A failed delete only means the loop starts stopped again after the next restart.
    (void)c.state.db->delete_setting(settings::kBgSummaryStopped);
    // Resuming lifts a stop and a pause alike. This call sends an event of its own while the pause
    // flag may still be set; the emit below then gives the final state.
    chat::set_stopped_with_emit(c.app.events, c.state.summary_state, false);
    chat::set_paused(c.state.summary_state, false);
    emit_current(c.state, c.app);
    return Json(nullptr);
}

Result<Json> stop_body(CommandContext& c) {
    if (!c.state.db) return summaries_not_ready("database");
    if (!c.state.summary_llm || !c.app.runtime) return summaries_not_ready("language models");
    // Written first: if it fails, the command ends with the lane and the state untouched, so a
    // stop that wouldn't survive a restart is never reported as done.
    VANTOREL_TRY(c.state.db->set_setting(settings::kBgSummaryStopped, "true"));
    chat::free_summary_lane_and_trim(*c.state.summary_llm, c.app.runtime->blocking());
    chat::set_stopped_with_emit(c.app.events, c.state.summary_state, true);
    VLOG_INFO(kSummariesLogTarget, "Background AI summary queue stopped by user");
    return Json(nullptr);
}

Result<Json> interrupt_count_body(CommandContext& c) {
    if (!c.state.db) return summaries_not_ready("database");
    VANTOREL_ASSIGN_OR_RETURN(int64_t n, c.state.db->count_summaries_in_progress());
    return Json(std::max<int64_t>(n, 0));
}

Result<Json> regenerate_body(CommandContext& c) {
    if (!c.state.db) return summaries_not_ready("database");
    if (!c.state.summary_llm) return summaries_not_ready("language models");
    // The mode is checked before the task slot is taken, so a refusal neither occupies the slot
    // nor disturbs a running summary.
    VANTOREL_TRY(app_mode::require_allows(c.state.app_mode, "summary"));
    VANTOREL_ASSIGN_OR_RETURN(
        tasks::TaskLease lease,
        tasks::acquire(c.state.background_task, c.app.events, TaskKey::RegenerateSummaries));
    // From here the lease frees the slot ("task-state" null) on every return.
    c.state.summary_llm->cancel_active_summary();
    EventSink& events = *c.app.events;
    // Zero of zero, because the number of summaries is known only once they have been cleared.
    tasks::report_progress(c.state.background_task, events, TaskKey::RegenerateSummaries, 0, 0,
                           "Clearing cached summaries…");
    VANTOREL_ASSIGN_OR_RETURN(int64_t cleared, c.state.db->clear_all_summaries());
    // Clamped before the cast, since -1 would become 18446744073709551615. With 12 cleared, the
    // progress reads 12 of 12 and the answer carries 12.
    const uint64_t n = static_cast<uint64_t>(std::max<int64_t>(cleared, 0));
    tasks::report_progress(
        c.state.background_task, events, TaskKey::RegenerateSummaries, n, n,
        std::to_string(n) + " summaries cleared. Background queue will refill them in English.");
    // The pair is done and still to do, so the total is their sum: (0, 40) gives 0 of 40. Counting
    // again after the clearing keeps the page from showing the old progress.
    VANTOREL_ASSIGN_OR_RETURN(auto totals, c.state.db->count_library_summary_totals());
    const uint64_t done = static_cast<uint64_t>(std::max<int64_t>(totals.first, 0));
    const uint64_t todo = static_cast<uint64_t>(std::max<int64_t>(totals.second, 0));
    {
        std::lock_guard lock(c.state.summary_state->mutex);
        chat::BackgroundSummaryState& s = c.state.summary_state->value;
        s.done = done;
        s.total = done + todo;
        s.current.reset();
    }
    // Sent after the block above has let go of the mutex.
    emit(c.app.events, chat::snapshot(c.state.summary_state));
    // Frees the slot before the answer is built, so a page that reacts to the answer finds it
    // free.
    lease.release();
    Json out = Json::object();
    out["cleared"] = n;
    return out;
}

}  // namespace

// Checks in a fixed order, so with both database and models absent the error names the database.
Result<chat::SummaryWork> summary_work_of(const AppState& state, const AppHandle& app) {
    if (!state.db) return summaries_not_ready("database");
    if (!state.summary_llm) return summaries_not_ready("language models");
    if (!app.runtime) return summaries_not_ready("task runtime");
    return chat::SummaryWork{*state.db, *state.summary_llm, app.runtime,
                             hardware_recommended_profile};
}

// All conditions must hold: the feature is on, the profile isn't "lite" and memory is strictly
// above the limit, so a machine with exactly kLowMemoryMb is refused. An absent or unreadable
// profile counts as "balanced" and doesn't refuse by itself; an absent database does.
bool background_summaries_allowed(const AppState& state) {
    if (!state.db) return false;
    auto stored = state.db->get_setting(settings::kPerformanceProfile);
    const std::string profile = stored.ok() && *stored ? **stored : "balanced";
    return is_feature_enabled(*state.db, "summaries") && profile != "lite" &&
           state.total_ram_mb() > kLowMemoryMb;
}

void start_background_summaries(AppState& state, const AppHandle& app) {
    auto work = summary_work_of(state, app);
    if (!work.ok()) {
        VLOG_WARN(kSummariesLogTarget, "Background summary queue not started: {}",
                  work.error().message());
        return;
    }
    // The database is known to be present here, because summary_work_of has succeeded. This
    // profile only feeds the log line; the decision reads its own.
    auto stored = state.db->get_setting(settings::kPerformanceProfile);
    const std::string profile = stored.ok() && *stored ? **stored : "balanced";
    const bool enabled = background_summaries_allowed(state);
    {
        // Set before the loop is spawned, so its first look finds the right value. The loop is
        // started even when disabled, and the flag carries that fact.
        std::lock_guard lock(state.summary_state->mutex);
        chat::BackgroundSummaryState& s = state.summary_state->value;
        s.enabled = enabled;
        if (!enabled) {
            s.current.reset();
            s.pause_reason.reset();
        }
    }
    // The pacing callback holds its own shared pointer, so the throttle lives as long as the loop
    // needs it. It reads the knobs at each call, so later changes take effect.
    std::shared_ptr<resource_governor::Throttle> throttle = state.throttle;
    // Designated initialisers must follow the order in which SummaryLoopDeps declares its members.
    // `work` is moved from here and must not be used afterwards.
    chat::SummaryLoopDeps deps{
        .work = std::move(*work),
        .events = app.events,
        .state = state.summary_state,
        .activity = summary_activity_of(state),
        .background_task = state.background_task,
        .mode = state.app_mode,
        .index_queue = state.index_queue,
        .quiet = state.summary_quiet,
        .clock = system_clock(),
        .sleep = {},
        .gpu_usable = {},
        .active_hours = {},
        .pacing_factor = [throttle] { return throttle->knobs().pacing; },
    };
    chat::spawn_loop(*app.runtime, std::move(deps));
    VLOG_INFO(kSummariesLogTarget, "[Vantorel] Background summary queue started ({}, enabled={})",
              profile, enabled ? "true" : "false");
}

void add_summary_commands(CommandTable& table) {
    table.add("summarize_file", CommandRuns::AsTask, summarize_file_body);
    table.add("get_background_summary_state", CommandRuns::AsTask,
              [](CommandContext& c) -> Result<Json> {
                  // Gives the current state on request, for a page that wasn't listening when the
                  // last event went out.
                  return chat::snapshot(c.state.summary_state).to_json();
              });
    table.add("pause_background_summary", CommandRuns::AsTask, pause_body);
    table.add("resume_background_summary", CommandRuns::AsTask, resume_body);
    table.add("stop_background_summary", CommandRuns::AsTask, stop_body);
    table.add("get_summary_interrupt_count", CommandRuns::AsTask, interrupt_count_body);
    table.add("regenerate_all_summaries", CommandRuns::AsTask, regenerate_body);
}

}  // namespace vantorel
