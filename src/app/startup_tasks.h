// The short one-shot tasks of a start: each repairs or completes what the previous process
// left behind, or tells the pages about the state the process starts in. The start-up
// sequence starts each on the task runtime with copies of its inputs and waits for none;
// each may run on any thread at the same time as the others and never throws. Failures are
// logged where a line is due and otherwise dropped: none stops the start.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "core/result.h"
#include "db/database.h"
#include "sched/app_mode.h"
#include "sched/index_queue.h"

namespace vantorel::startup_tasks {

// A duration with one decimal in the largest of s, ms, µs and ns in which it is at least 1,
// the unit right after the number: "1.5s", "820.4ms", "12.0µs", "0.0ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// Stamps the owning folder's id on file rows written without one and logs how many it
// stamped and how long it took ("[folder-id] ..."); a failure is a warning.
void backfill_folder_ids(const Database& db);

// First launch only: `has_launched_before` = "1".
void mark_launched(const Database& db);

// First launch only: the recommended profile as the chosen one, chosen automatically
// (`performance_profile`, then `performance_profile_source` = "auto" in any case).
void store_first_profile(const Database& db, std::string_view profile);

// `app_data_dir` = the data folder's path as text (invalid UTF-8 replaced).
void record_data_dir(const Database& db, const std::filesystem::path& data_dir);

// Sets the tray's theme from `theme` ("dark" 2, "light" 1, any other text 0) and redraws
// the icon; a missing value or a failed read changes nothing. Without a tray: nothing.
void apply_theme(const Database& db, const AppHandle& app);

// After `delay` (woken by `stop`, which ends the task silently): "app-mode" with the mode as
// it is then (a switch made during the delay has already been announced, and the boot mode
// would take it back in the windows), then "first-run-setup-incomplete" (null) when due.
void boot_notices(std::stop_token stop, const AppHandle& app, const AppModeState& mode,
                  bool first_run_notice_due,
                  std::chrono::nanoseconds delay = std::chrono::seconds(2));

// Makes the start-at-login entry follow `launch_at_startup`: on for exactly "true", off for
// anything else and for a missing value. A failed read changes nothing (the entry the user
// made stays). A failure of `apply` is a warning.
using ApplyLaunchAtStartup = std::function<Status(bool on)>;
void reconcile_launch_at_startup(const Database& db, const ApplyLaunchAtStartup& apply);

// Chat jobs left running or queued become "interrupted"; none is resumed.
void mark_interrupted_chat_jobs(const Database& db);

// Disarms the first-completion notice for an index that already exists (a folder fully
// indexed and no `first_index_notified`: "preexisting"), then queues every folder whose run
// was interrupted (`indexing_in_progress`, disabled folders too) in path order and announces
// them as "indexing-resumed-on-launch" with their number.
void resume_half_indexed(const Database& db, const IndexQueue& queue, const AppHandle& app);

// Files whose summary was being written or had failed become candidates again; announced as
// "ai-summary-resumed-on-launch" with their number when there were any.
void reset_interrupted_summaries(const Database& db, const AppHandle& app);

}  // namespace vantorel::startup_tasks
