/*
 * Summarises library files in the background, one file per pass, and reports progress and the
 * reason for waiting as events. SummaryLoop::run calls start once and then pass until a stop is
 * requested; a pass polls, checks the user's flags, asks pause_reason for other obstacles, then
 * picks a folder and a file, summarises it, recounts and rests. Other threads steer the loop
 * through the shared state: the setters change flags under its mutex, and the next pass reads them
 * from a snapshot. The last published reason belongs to the thread driving the loop and is not
 * covered by that mutex.
 */
#include "chat/background_summary.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "core/logging.h"
#include "core/utf8.h"
#include "ml/compute_device.h"
#include "sched/active_hours.h"

namespace vantorel::chat {

namespace {

constexpr const char* kBackgroundSummaryLogTarget = "app_lib::background_summary";
constexpr auto kPoll = std::chrono::milliseconds(500);
constexpr auto kRetryAfterError = std::chrono::seconds(5);
constexpr auto kCaughtUpWait = std::chrono::seconds(60);
// Compared with a strict "less than": 4999 ms after the last interaction the loop still waits, at
// 5000 ms it may go on.
constexpr int64_t kRecentActivityMs = 5000;

// Absent text becomes an explicit null, so the key stays in the event and receivers see that the
// value was cleared.
Json optional_text(const std::optional<std::string>& s) {
    return s ? Json(*s) : Json(nullptr);
}

// Runs `change` on the state under its lock, then emits the result while still holding it,
// so that events leave in the order of the changes.
template <typename F>
void change_and_emit(const std::shared_ptr<EventSink>& events, const SharedSummaryState& state,
                     F&& change) {
    // The mutex is not recursive, so neither `change` nor the event sink may lock this state again
    // on the same thread; it would deadlock.
    std::lock_guard lock(state->mutex);
    change(state->value);
    emit(events, state->value);
}

struct LibraryCounts {
    uint64_t done = 0;
    uint64_t todo = 0;
};

// The pair holds the files done first and those still to do second. Negative values are raised to
// 0 before the cast, as -1 would otherwise become a huge unsigned number. A failed query gives
// nullopt and leaves the choice of fallback to the caller.
std::optional<LibraryCounts> count_library(const Database& db) {
    auto totals = db.count_library_summary_totals();
    if (!totals.ok()) return std::nullopt;
    return LibraryCounts{static_cast<uint64_t>(std::max<int64_t>(totals->first, 0)),
                         static_cast<uint64_t>(std::max<int64_t>(totals->second, 0))};
}

uint64_t count_or_zero(const Result<int64_t>& count) {
    return count.ok() && *count > 0 ? static_cast<uint64_t>(*count) : 0;
}

// A path ending in a separator has an empty file name; the whole path is used then, so the label
// is not blank.
std::string display_name(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    return utf8_lossy(name.empty() ? path : name);
}

// The arithmetic is valid only if the name starts with a lower-case ASCII letter: 'g' - 'a' + 'A'
// gives 'G'.
std::string mode_label(AppMode mode) {
    std::string name(app_mode_name(mode));
    if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

}  // namespace

// These keys are what receivers of the event read, so renaming one changes the event's format.
Json BackgroundSummaryState::to_json() const {
    Json j = Json::object();
    j["enabled"] = enabled;
    j["paused_by_user"] = paused_by_user;
    j["stopped_by_user"] = stopped_by_user;
    j["done"] = done;
    j["total"] = total;
    j["current_folder_path"] = optional_text(current_folder_path);
    j["current_folder_done"] = current_folder_done;
    j["current_folder_total"] = current_folder_total;
    j["current"] = optional_text(current);
    j["pause_reason"] = optional_text(pause_reason);
    return j;
}

SharedSummaryState new_state(bool enabled) {
    auto cell = std::make_shared<SummaryStateCell>();
    cell->value.enabled = enabled;
    return cell;
}

// Returns a copy so that a caller can examine a consistent set of fields without holding the lock.
BackgroundSummaryState snapshot(const SharedSummaryState& state) {
    std::lock_guard lock(state->mutex);
    return state->value;
}

// Takes no lock itself. The callers in this file hold the state's mutex during the call, so a slow
// sink delays every other user of the state. Exceptions stop here, because a failed event must not
// end the loop or a setter.
void emit(const std::shared_ptr<EventSink>& events, const BackgroundSummaryState& state) {
    if (!events) return;
    try {
        events->emit("background-summary-state", state.to_json());
    } catch (...) {
        // A window that cannot take the event sees the next one.
    }
}

// Sends no event. The loop's next pass sees the flag and publishes the reason through
// publish_reason if it differs from the last one published.
void set_paused(const SharedSummaryState& state, bool paused) {
    std::lock_guard lock(state->mutex);
    BackgroundSummaryState& s = state->value;
    s.paused_by_user = paused;
    if (paused) {
        s.current.reset();
        s.current_folder_path.reset();
        s.pause_reason = kPausedByYou;
    } else {
        s.pause_reason.reset();
    }
}

void set_stopped_with_emit(const std::shared_ptr<EventSink>& events,
                           const SharedSummaryState& state, bool stopped) {
    {
        // This scope must close before change_and_emit below, which locks the same mutex again.
        std::lock_guard lock(state->mutex);
        BackgroundSummaryState& s = state->value;
        s.stopped_by_user = stopped;
        if (stopped) {
            s.current.reset();
            s.current_folder_path.reset();
            s.paused_by_user = false;
            s.current_folder_done = 0;
            s.current_folder_total = 0;
            s.pause_reason = kStoppedByYou;
        } else {
            s.pause_reason.reset();
        }
    }
    change_and_emit(events, state, [](BackgroundSummaryState&) {});
}

// A pass that finds the flag off returns without publishing anything, so the event sent here is
// what shows the change.
void set_enabled_with_emit(const std::shared_ptr<EventSink>& events,
                           const SharedSummaryState& state, bool enabled) {
    change_and_emit(events, state, [enabled](BackgroundSummaryState& s) {
        s.enabled = enabled;
        if (!enabled) {
            s.current.reset();
            s.pause_reason.reset();
        }
    });
}

void reset_counts_with_emit(const std::shared_ptr<EventSink>& events,
                            const SharedSummaryState& state) {
    change_and_emit(events, state, [](BackgroundSummaryState& s) {
        s.done = 0;
        s.total = 0;
        s.current_folder_done = 0;
        s.current_folder_total = 0;
        s.current.reset();
        s.current_folder_path.reset();
        // A stop or pause by the user outlasts the reset, so its reason has to stay on show as
        // well.
        if (!s.stopped_by_user && !s.paused_by_user) s.pause_reason.reset();
    });
}

// clock_ is declared before start_ and therefore initialised first, which is why start_ can read
// the member after the parameter has been moved from. The clock must not be null.
StartupQuiet::StartupQuiet(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), start_(clock_->monotonic()) {}

uint64_t StartupQuiet::since_start_ms() const {
    const auto elapsed = clock_->monotonic() - start_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

void StartupQuiet::defer_startup(uint64_t seconds) {
    const uint64_t until = since_start_ms() + seconds * 1000;
    uint64_t seen = quiet_until_ms_.load();
    // A failed exchange reloads `seen`, so the comparison is repeated against the newest value. If
    // a call at 2000 ms asks for 10 s, the limit is 12000; a call at 3000 ms asking for 5 s
    // computes 8000 and leaves 12000 in place.
    while (seen < until && !quiet_until_ms_.compare_exchange_weak(seen, until)) {
    }
    VLOG_INFO(kBackgroundSummaryLogTarget,
              "[summary] holding the backfill for {}s while startup settles", seconds);
}

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new key without a label. The return after it covers values that match no case.
std::string_view task_label(TaskKey key) {
    switch (key) {
        case TaskKey::BackfillCaptions:
            return "Add AI captions";
        case TaskKey::ReindexScannedPdfs:
            return "Re-index scanned PDFs";
        case TaskKey::ScrubBlipArtifacts:
            return "Clean AI image captions";
        case TaskKey::FindDuplicates:
            return "Find duplicates";
        case TaskKey::ModelReload:
            return "Model reload";
        case TaskKey::RegenerateSummaries:
            return "Regenerate AI summaries";
    }
    return "Model reload";
}

// A 200 ms file counts as 500 and a 10 s file as 3000. With factor 2 the pauses are 1000 and 6000
// ms; with factor 20 the second would be 60000 and is cut to 30000. The factor applies after the
// clamp, so one below 1 can bring the pause under 500 ms.
double pacing_sleep_ms(double elapsed_ms, double factor) {
    return std::min(std::max(std::min(elapsed_ms, 3000.0), 500.0) * factor, 30000.0);
}

SummaryLoop::SummaryLoop(SummaryLoopDeps deps) : deps_(std::move(deps)) {}

// False means the stop came first. Only the poll at the top of pass needs that answer; the other
// sleeps are the last step of a pass, and run tests the stop right after them.
bool SummaryLoop::sleep(std::stop_token stop, std::chrono::milliseconds d) const {
    if (deps_.sleep) return deps_.sleep(stop, d);
    return vantorel::sleep_for(stop, d);
}

void SummaryLoop::start() {
    // Forgetting the last reason makes sure that the first one found after a start is published.
    last_pause_reason_.reset();
    auto stopped = deps_.work.db.get_setting(settings::kBgSummaryStopped);
    // Restores a stop saved in the settings. A failed read, a missing setting or a value other
    // than exactly "true" leaves the flag as it was. No event is sent at this point; the one for
    // the counts below carries the change.
    if (stopped.ok() && *stopped && **stopped == "true") {
        std::lock_guard lock(deps_.state->mutex);
        deps_.state->value.stopped_by_user = true;
        deps_.state->value.pause_reason = kStoppedByYou;
    }
    // The total is derived: 120 done and 30 to do give 150. If the count fails, the old values
    // stay and nothing is sent.
    if (std::optional<LibraryCounts> counts = count_library(deps_.work.db)) {
        change_and_emit(deps_.events, deps_.state, [&](BackgroundSummaryState& s) {
            s.done = counts->done;
            s.total = counts->done + counts->todo;
            s.current_folder_done = 0;
            s.current_folder_total = 0;
        });
    }
}

// The checks run in a fixed order and the first hit is returned, so with several obstacles only
// the earliest is shown. The text is also what publish_reason compares, so a reason whose wording
// changed on each call would send an event on each pass.
std::optional<std::string> SummaryLoop::pause_reason() const {
    if (deps_.quiet && deps_.quiet->holding()) return "Starting up";
    const AppMode mode = deps_.mode.load();
    if (mode == AppMode::Performance || mode == AppMode::Gaming) return "Mode: " + mode_label(mode);
    if (!is_feature_enabled(deps_.work.db, "summaries", deps_.work.recommended_profile))
        return "AI summaries off";
    const bool gpu = deps_.gpu_usable ? deps_.gpu_usable() : ml::metal_probe().ok;
    if (!gpu) return "GPU unavailable";
    if (deps_.activity.indexing()) return "Indexing";
    if (deps_.index_queue) {
        // One active or pending entry is enough to wait; entries in neither state do not hold the
        // loop back.
        for (const QueueItem& item : deps_.index_queue->snapshot())
            if (item.is_active() || item.is_pending()) return "Indexing queue";
    }
    const settings::ActiveHours hours =
        deps_.active_hours ? deps_.active_hours() : read_global_active_hours(deps_.work.db);
    if (hours.enabled && !window_allows(hours.start, hours.end, local_minute_of_day(*deps_.clock)))
        return "Outside active hours";
    if (std::optional<BackgroundTaskInfo> task = tasks::snapshot(deps_.background_task))
        return std::string(task_label(task->key));
    const uint64_t last = deps_.activity.last_interactive();
    // Zero stands for no interaction so far. A timestamp ahead of the clock gives a negative
    // difference, which is raised to 0 and so counts as recent.
    if (last != 0) {
        const int64_t now = deps_.clock->unix_ms();
        const int64_t since = std::max<int64_t>(now - static_cast<int64_t>(last), 0);
        if (since < kRecentActivityMs) return "Recent activity";
    }
    return std::nullopt;
}

// Passes repeat about every 500 ms while waiting, and without this comparison each would send the
// same event again. The folder counts are cleared for a stop only; other waits keep them, so the
// progress shown stays in place.
void SummaryLoop::publish_reason(const std::string& reason, bool clear_folder_counts) {
    if (last_pause_reason_ == reason) return;
    last_pause_reason_ = reason;
    change_and_emit(deps_.events, deps_.state, [&](BackgroundSummaryState& s) {
        s.current.reset();
        s.current_folder_path.reset();
        if (clear_folder_counts) {
            s.current_folder_done = 0;
            s.current_folder_total = 0;
        }
        s.pause_reason = reason;
    });
}

void SummaryLoop::pass(std::stop_token stop) {
    // Sleeping before anything else keeps the early returns below from turning run into a busy
    // loop.
    if (!sleep(stop, kPoll)) return;
    const BackgroundSummaryState seen = snapshot(deps_.state);
    if (!seen.enabled) return;
    // Stop is tested before pause, and both before pause_reason, so the user's own choice is the
    // reason shown even when other obstacles exist.
    if (seen.stopped_by_user) return publish_reason(kStoppedByYou, true);
    if (seen.paused_by_user) return publish_reason(kPausedByYou, false);
    if (std::optional<std::string> reason = pause_reason()) return publish_reason(*reason, false);

    const Database& db = deps_.work.db;
    auto folder = db.pick_next_folder_for_summary();
    if (!folder.ok()) {
        VLOG_WARN(kBackgroundSummaryLogTarget, "background_summary: pick folder failed: {}",
                  folder.error().message());
        sleep(stop, kRetryAfterError);
        return;
    }
    // No folder has work left. Fresh totals are published and the loop rests for a minute, so a
    // file that becomes eligible during that time waits until the rest and the next poll are over.
    if (!*folder) {
        last_pause_reason_.reset();
        const LibraryCounts counts = count_library(db).value_or(LibraryCounts{});
        change_and_emit(deps_.events, deps_.state, [&](BackgroundSummaryState& s) {
            s.current.reset();
            s.current_folder_path.reset();
            s.pause_reason.reset();
            s.current_folder_done = 0;
            s.current_folder_total = 0;
            s.done = counts.done;
            s.total = counts.done + counts.todo;
        });
        sleep(stop, kCaughtUpWait);
        return;
    }
    const std::string& folder_path = **folder;
    auto next = db.find_next_file_to_summarise(folder_path);
    if (!next.ok()) {
        VLOG_WARN(kBackgroundSummaryLogTarget, "background_summary: find_next in {} failed: {}",
                  folder_path, next.error().message());
        sleep(stop, kRetryAfterError);
        return;
    }
    // The folder may have run out of files since it was picked. The next pass picks again after
    // its poll.
    if (!*next) return;
    const int64_t file_id = (*next)->first;
    const std::string name = display_name((*next)->second);
    {
        std::lock_guard lock(deps_.state->mutex);
        deps_.state->value.current_folder_path = folder_path;
        deps_.state->value.current = name;
        deps_.state->value.pause_reason.reset();
        // Without this reset, a wait for the same reason before and after the file would not be
        // published again, and the state would go on showing the file as current.
        last_pause_reason_.reset();
        emit(deps_.events, deps_.state->value);
    }

    const auto began = deps_.clock->monotonic();
    // Runs without the state's lock, so the setters and snapshot stay usable during a long
    // summary. A pause or stop set meanwhile is acted on by the next pass.
    const Result<std::string> result = summarize_file_internal(deps_.work, nullptr, file_id, false);
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(deps_.clock->monotonic() - began).count();

    // Counted again from the database instead of adding one, so changes made by others in the
    // meantime are included, and a failed or cancelled file does not raise the number.
    const LibraryCounts counts = count_library(db).value_or(LibraryCounts{});
    const uint64_t folder_done = count_or_zero(db.count_files_with_summary_for_folder(folder_path));
    const uint64_t folder_todo =
        count_or_zero(db.count_files_without_summary_for_folder(folder_path));
    change_and_emit(deps_.events, deps_.state, [&](BackgroundSummaryState& s) {
        s.done = counts.done;
        s.total = counts.done + counts.todo;
        s.current_folder_done = folder_done;
        s.current_folder_total = folder_done + folder_todo;
    });

    if (result.ok()) {
        // A cancelled file raises neither counter and is not marked as failed, since it was
        // interrupted and did not fail by itself.
        ++summarised_;
    } else if (result.error().is(ErrorCode::cancelled)) {
        VLOG_DEBUG(kBackgroundSummaryLogTarget,
                   "background_summary: {} cancelled mid-stream (interactive summarize stole the "
                   "LLM)",
                   name);
    } else {
        ++failed_;
        (void)db.set_file_summary_status(file_id, "failed");
        VLOG_WARN(kBackgroundSummaryLogTarget,
                  "background_summary: failed to summarise {}: {} — marked failed (retry next "
                  "launch)",
                  name, result.error().message());
    }

    // The rest follows failures and cancellations too, so a row of failing files is also paced.
    const double factor = deps_.pacing_factor ? deps_.pacing_factor() : 1.0;
    const double pause_ms = pacing_sleep_ms(elapsed_ms, factor);
    sleep(stop, std::chrono::milliseconds(static_cast<int64_t>(pause_ms)));
}

void SummaryLoop::run(std::stop_token stop) {
    start();
    while (!stop.stop_requested()) pass(stop);
}

TaskHandle spawn_loop(TaskRuntime& runtime, SummaryLoopDeps deps) {
    // The task's function shares ownership of the loop, which keeps it alive after this function
    // has returned.
    auto loop = std::make_shared<SummaryLoop>(std::move(deps));
    return runtime.spawn("background-summary", [loop](std::stop_token stop) { loop->run(stop); });
}

}  // namespace vantorel::chat
