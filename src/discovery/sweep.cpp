/*
 * Compares what a scoped walk of a folder returns with the rows the database holds for it, and
 * passes the differences to the re-index, name-only and removal steps. A folder's pass runs in a
 * fixed order: the checks that may refuse it, the walk and the state read side by side, one
 * decision per walked file, then a look at the rows that no file matched. A bit per row, set as
 * files are matched, links the last two stages, so the look at unmatched rows makes sense only
 * after a file loop that reached its end. The round over all folders runs such passes one after
 * another on the calling thread. Stop requests are polled between steps, and a stop during the
 * file loop returns without saving or clearing the folder's in-progress mark.
 */
#include "discovery/sweep.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "core/logging.h"
#include "core/settings_keys.h"
#include "core/system_info.h"
#include "core/time_format.h"
#include "discovery/index_calls.h"
#include "indexer/content_hash.h"
#include "sched/active_hours.h"
#include "sched/gpu_permit.h"
#include "scope/walk_scope.h"

namespace vantorel::discovery {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kSweepLogTarget = "app_lib::sweep";

// Read on entry to a round and to each folder's pass, but not inside the file loop: a switch to
// Gaming halfway through a folder lets that folder finish, and the next one returns at once.
bool mode_forbids(const SweepDeps& deps) {
    const AppMode m = deps.mode.load();
    return m == AppMode::Performance || m == AppMode::Gaming;
}

// Two independent sources end a sweep: the shared run state and the stop token of the surrounding
// task. Any run state other than kIndexingStopped lets the sweep go on.
bool stopped(const SweepDeps& deps) {
    return deps.control.state->load() == kIndexingStopped || deps.stop.stop_requested();
}

// Without an is_empty callback the queue counts as empty, so the sweep does not yield to it.
bool queue_empty(const SweepDeps& deps) {
    return !deps.queue.is_empty || deps.queue.is_empty();
}

// Without a contains callback no path counts as queued.
bool queued(const SweepDeps& deps, const std::string& path) {
    return deps.queue.contains && deps.queue.contains(path);
}

void report(const SweepDeps& deps, indexer::IndexingProgress record) {
    if (deps.on_progress) deps.on_progress(std::move(record));
}

// What the swept index's background pass has published.
indexer::UnderstandCounters understand(const SweepDeps& deps) {
    return deps.pipeline->activity().understand_counters();
}

// The clock is dereferenced here without a check, so deps.clock must not be null.
bool allowed_now(const SweepDeps& deps, const std::string& path) {
    return is_folder_allowed_now(deps.pipeline->db(), path, *deps.clock);
}

// The governor's pause after one handled file, slept in slices so that a stop ends it.
void pause_after(const SweepDeps& deps, SteadyClock::time_point file_start) {
    // The factor scales the time the file took: a file that took 2 s with a factor of 0.5 is
    // followed by a 1 s pause. With a factor of 3, a 4 s file would ask for 12 s and gets the
    // default cap of 5 s.
    const float factor =
        deps.yield_factor ? deps.yield_factor() : deps.pipeline->throttle().knobs().yield;
    // Written as a negated comparison so that NaN also means no pause.
    if (!(factor > 0.0f)) return;
    const auto spent = SteadyClock::now() - file_start;
    auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(spent * factor);
    pause = std::min(pause, deps.periods.max_pause);
    while (pause.count() > 0) {
        if (stopped(deps)) return;
        // The last slice is whatever is left: 500 ms with 200 ms slices sleeps 200, 200 and 100.
        // The slice period must be above zero, since the loop ends only by shrinking the pause or
        // by a stop.
        const auto slice = std::min(pause, deps.periods.pause_slice);
        std::this_thread::sleep_for(slice);
        pause -= slice;
    }
}

// Marks the folder as being swept and reads its indexed state. Never throws, so that a walk
// the caller started, which borrows the caller's frame, is always waited for.
Result<IndexedFileStates> mark_and_read_states(const Database& db,
                                               const std::string& path) noexcept {
    try {
        (void)db.set_folder_indexing_in_progress(path, true);
        return db.get_indexed_file_states(path);
    } catch (const std::exception& e) {
        return make_error("reading the indexed state of {}: {}", path, e.what());
    }
}

}  // namespace

SweepAction decide_sweep_action(const IndexedFileState* state, const scope::FileInfo& file) {
    // A name-only file is judged by a hash of its size and time, without reading its content. A
    // missing row, a row without a hash and a row with a content hash all differ from it and give
    // NameOnly.
    if (file.name_only) {
        const std::string hash = indexer::name_only_hash(file.size, file.modified);
        return state != nullptr && state->content_hash == hash ? SweepAction::Skip
                                                               : SweepAction::NameOnly;
    }
    if (state == nullptr) return SweepAction::Reindex;
    // The row was written while the file was name-only, and the file now comes with its content.
    // Its time may be older than indexed_at, so this test has to come before the time comparison.
    if (state->content_hash && state->content_hash->starts_with("nameonly:"))
        return SweepAction::Reindex;
    // With a row present and no modification time there is nothing to compare, so the row is kept.
    if (!file.modified) return SweepAction::Skip;
    // The comparison is strict: a time whose text equals indexed_at counts as already indexed.
    return Rfc3339Text(*file.modified).view() > state->indexed_at ? SweepAction::Reindex
                                                                  : SweepAction::Skip;
}

indexer::IndexingProgress make_sweep_progress(uint64_t total, uint64_t processed,
                                              std::optional<std::string> current_file,
                                              SteadyClock::time_point started,
                                              const indexer::UnderstandCounters& understand) {
    indexer::IndexingProgress p;
    p.stage = indexer::ProgressStage::Sweeping;
    p.files_found = total;
    p.files_total = total;
    p.files_processed = processed;
    p.current_file = std::move(current_file);
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - started).count();
    // With 50 of 200 files done in 2 s the rate is 25 per second, and the 150 left give an
    // estimate of 6 s. The lower bound on elapsed keeps a record made right after the start from
    // dividing by zero.
    p.files_per_second =
        static_cast<float>(static_cast<double>(processed) / std::max(elapsed, 0.001));
    // These conditions also protect the arithmetic: total - processed is unsigned and would wrap
    // if processed were larger, and a zero rate would be a division by zero.
    if (processed > 0 && processed < total && p.files_per_second > 0.0f)
        p.estimated_remaining_secs = static_cast<uint64_t>(
            std::llround(static_cast<double>(total - processed) / p.files_per_second));
    return std::move(p).with_derived_phase(understand);
}

// The summary is returned on every path, but swept turns true only at the very end. A pass that
// yielded to the queue also reaches that end, so swept together with processed < walked means an
// early yield.
SweepSummary sweep_folder_inner(const SweepDeps& deps, const std::string& path) {
    SweepSummary summary;
    if (mode_forbids(deps)) return summary;
    if (queued(deps, path)) {
        VLOG_INFO(kSweepLogTarget, "[sweep] {} skipped — already in index queue", path);
        return summary;
    }
    if (!allowed_now(deps, path)) {
        VLOG_INFO(kSweepLogTarget, "[sweep] {} skipped — outside active hours", path);
        return summary;
    }
    const indexer::IndexingPipeline& p = *deps.pipeline;
    const Database& db = p.db();
    {
        // A failed listing and a path that is not listed both leave the flag false, so the folder
        // is skipped just like one that was never fully indexed.
        auto folders = db.get_folders();
        bool fully = false;
        if (folders)
            for (const FolderRecord& f : *folders)
                if (f.path == path) fully = f.fully_indexed_at.has_value();
        if (!fully) {
            VLOG_INFO(kSweepLogTarget, "[sweep] {} skipped — not fully indexed", path);
            return summary;
        }
    }
    scope::ExtensionSet disabled;
    if (auto stored = db.get_setting(settings::kDisabledExtensions); stored)
        disabled = scope::extension_set(settings::read_disabled_extensions(*stored));

    // A scope that cannot be read leaves the folder as it is for the next sweep: walking under
    // a guessed scope would delete the files the guess leaves out.
    const auto stored_scope = db.get_folder_scope(path);
    if (!stored_scope) {
        VLOG_WARN(kSweepLogTarget, "[sweep] {} skipped — cannot read its scope: {}", path,
                  stored_scope.error().message());
        return summary;
    }
    const scope::WalkScope walk_scope = scope::walk_scope_from_stored(*stored_scope);

    // The cancel watch turns a stop of the run state into the walk's cancel flag.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Polls at the cancel_watch period, 50 ms by default, and ends after raising the flag once. As
    // a jthread it is also stopped and joined by its destructor on the early return below.
    std::jthread cancel_watch([&deps, cancel](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (stopped(deps)) {
                cancel->store(true);
                return;
            }
            sleep_for(stop, deps.periods.cancel_watch);
        }
    });
    std::vector<scope::FileInfo> files;
    Result<IndexedFileStates> states = Error("the indexed state was not read");
    try {
        // The walk borrows path, cancel, disabled and walk_scope from this frame. Nothing between
        // the submit and the get may leave the function, or the walk would read destroyed locals.
        auto walk = deps.runtime->blocking().submit([&] {
            const scope::ExtensionSet* set = disabled.empty() ? nullptr : &disabled;
            return deps.walk_host
                       ? scope::FileWalker::walk_with_scope(path, cancel.get(), set, walk_scope,
                                                            *deps.walk_host)
                       : scope::FileWalker::walk_with_scope(path, cancel.get(), set, walk_scope);
        });
        // The folder is marked and its indexed state read while the walk runs: neither needs
        // the walk, and in an unchanged folder the read costs a good part of the pass.
        states = mark_and_read_states(db, path);
        // Waits for the walk and rethrows what it threw, which the handler below turns into a
        // skipped folder.
        files = walk.get();
    } catch (const std::exception& e) {
        cancel_watch.request_stop();
        VLOG_WARN(kSweepLogTarget, "[sweep] walker panicked for {}: {}", path, e.what());
        return summary;
    }
    cancel_watch.request_stop();
    cancel_watch.join();
    // A cancelled walk may have returned only part of the files, so its list must not be compared
    // with the rows.
    if (stopped(deps)) return summary;

    const uint64_t total = files.size();
    summary.walked = total;
    const SteadyClock::time_point start = SteadyClock::now();
    report(deps, make_sweep_progress(total, 0, std::nullopt, start, understand(deps)));

    // Each walked file marks its row as met, so the rows left unmet at the end of a complete
    // pass are those the walk did not return.
    if (!states) {
        VLOG_WARN(kSweepLogTarget, "[sweep] {} could not load indexed state: {} — sweep skipped",
                  path, states.error().message());
        (void)db.set_folder_indexing_in_progress(path, false);
        return summary;
    }
    // Read once, so every file of this pass is handled with the same set of models.
    const BatchModels models =
        read_batch_models(p.model_slots(), db, deps.gpu_usable,
                          deps.total_ram_mb ? deps.total_ram_mb() : vantorel::total_ram_mb());

    // Runs parallel to the rows of states: met[n] belongs to row n, and both later loops rely on
    // that index.
    std::vector<bool> met(states->size(), false);
    bool complete = true;
    for (const scope::FileInfo& file : files) {
        // A stop ends the pass where it is: no save, no final record, the mark stays.
        if (stopped(deps)) return summary;
        // Since 0 % 25 is 0, the queue is asked before the first file as well, then after 25, 50
        // and so on. Yielding clears complete, because rows of files not yet reached would
        // otherwise look unmatched.
        if (summary.processed % kSweepQueueCheckEvery == 0 && !queue_empty(deps)) {
            VLOG_INFO(kSweepLogTarget, "[sweep] {} yielding mid-sweep — index queue became busy",
                      path);
            complete = false;
            break;
        }
        // A row is met once: a second file of the same path would find none, as it would
        // in a map the first one had taken its row out of.
        std::optional<IndexedFileState> row;
        if (const std::optional<size_t> n = states->find(file.path); n && !met[*n]) {
            row = states->state(*n);
            met[*n] = true;
        }
        const SweepAction action = decide_sweep_action(row ? &*row : nullptr, file);
        if (action != SweepAction::Skip) {
            const SteadyClock::time_point file_start = SteadyClock::now();
            Status st;
            if (action == SweepAction::Reindex) {
                // Held for this one re-index and released at the end of the block, before the
                // pause, so that other GPU work is not kept waiting while this thread sleeps.
                // Name-only writes take no permit.
                const gpu::BackgroundGpuPermit permit = gpu::background_gpu_permit();
                st = deps.reindex(file.path, models);
            } else {
                st = deps.write_name_only(file, models);
            }
            if (!st) {
                // One failing file does not end the pass. It counts as processed but not as
                // re-indexed.
                VLOG_WARN(kSweepLogTarget, "[sweep] reindex failed {}: {}", file.path,
                          st.error().message());
            } else {
                ++summary.reindexed;
            }
            // Runs after failures too, since they also cost time. Skipped files never get here, so
            // an unchanged folder is compared without pauses.
            pause_after(deps, file_start);
        }
        ++summary.processed;
        // The callback is tested here as well as in report, which saves building the record and
        // reading the counters when nobody listens.
        if (deps.on_progress && summary.processed % kSweepQueueCheckEvery == 0)
            report(deps, make_sweep_progress(total, summary.processed, file.path, start,
                                             understand(deps)));
    }

    std::error_code ec;
    // The error_code overload returns false instead of throwing when the root cannot be examined.
    // Without this test an unmounted root would make every stat below fail, and each row would be
    // removed.
    if (complete && !fs::is_directory(path, ec)) {
        VLOG_WARN(kSweepLogTarget,
                  "[sweep] {} — root not accessible; SKIPPING deletion-heal so a "
                  "temporarily-offline drive can't wipe its index",
                  path);
    } else if (complete) {
        for (size_t n = 0; n < states->size(); ++n) {
            if (met[n]) continue;
            // Leaves only this loop, unlike a stop among the walked files: removals already made
            // still have to be saved below.
            if (stopped(deps)) break;
            const std::string row_path(states->path(n));
            struct stat st {};
            if (::stat(row_path.c_str(), &st) == 0) {
                // Still there but no longer walked. An empty or oversized file goes to the
                // re-index, which empties its row: its old text is no longer in the file.
                const bool outside_bounds =
                    S_ISREG(st.st_mode) && (st.st_size == 0 || static_cast<uint64_t>(st.st_size) >
                                                                   scope::MAX_WALK_FILE_BYTES);
                if (outside_bounds) {
                    Status r;
                    {
                        const gpu::BackgroundGpuPermit permit = gpu::background_gpu_permit();
                        r = deps.reindex(row_path, models);
                    }
                    if (!r) {
                        VLOG_WARN(kSweepLogTarget, "[sweep] reindex failed {}: {}", row_path,
                                  r.error().message());
                    } else {
                        ++summary.reindexed;
                    }
                }
                continue;
            }
            // Counted only when the removal reports success, so deleted can be lower than the
            // number of vanished files.
            if (remove_from_index(p, row_path, kSweepLogTarget)) ++summary.deleted;
        }
        if (summary.deleted > 0)
            VLOG_INFO(kSweepLogTarget, "[sweep] {} healed {} deleted file(s)", path,
                      summary.deleted);
    }

    // Failed files raise neither counter, so a pass in which nothing succeeded skips the save and
    // the cache refresh.
    if (summary.reindexed > 0 || summary.deleted > 0) {
        // Both files, the image one also when empty, so removed vectors stay removed.
        p.save_vectors();
        if (deps.refresh_search_cache) {
            // The callback is copied into the task because the task may run after deps is gone.
            deps.runtime->background().post([refresh = deps.refresh_search_cache] {
                if (Status st = refresh(); !st)
                    VLOG_WARN(kSweepLogTarget, "[sweep] failed to warm search cache: {}",
                              st.error().message());
            });
        }
    }
    (void)db.set_folder_indexing_in_progress(path, false);
    indexer::IndexingProgress idle;
    idle.stage = indexer::ProgressStage::Idle;
    idle.files_found = total;
    idle.files_total = total;
    // After a yield this stays below files_total, for example 50 of 200, although the stage is
    // Idle.
    idle.files_processed = summary.processed;
    report(deps, std::move(idle).with_derived_phase(understand(deps)));
    VLOG_INFO(kSweepLogTarget, "[sweep] {} → {} files walked, {} reindexed", path, total,
              summary.reindexed);
    summary.swept = true;
    return summary;
}

SweepSummary sweep_folder(const SweepDeps& deps, const std::string& path) {
    return sweep_folder_inner(deps, path);
}

void sweep_all_watched(const SweepDeps& deps) {
    if (mode_forbids(deps)) return;
    const Database& db = deps.pipeline->db();
    // Only a setting that was read and says no ends the round. If it cannot be read, the sweep
    // goes ahead.
    if (auto stored = db.get_setting(settings::kWatcherEnabled);
        stored && !settings::read_watcher_enabled(*stored))
        return;
    if (!queue_empty(deps)) {
        VLOG_INFO(kSweepLogTarget, "[sweep] deferred — index queue is busy");
        return;
    }
    auto folders = db.get_folders();
    if (!folders) {
        VLOG_WARN(kSweepLogTarget, "[sweep] failed to load folders: {}", folders.error().message());
        return;
    }
    std::vector<FolderRecord> ordered = std::move(*folders);
    std::sort(ordered.begin(), ordered.end(),
              [](const FolderRecord& a, const FolderRecord& b) { return a.path < b.path; });
    for (const FolderRecord& f : ordered) {
        if (!f.enabled || !f.watcher_enabled || !f.fully_indexed_at) continue;
        if (queued(deps, f.path)) continue;
        // A stop ends the whole round, while a queued folder or one outside its hours is passed
        // over on its own.
        if (stopped(deps)) return;
        if (!allowed_now(deps, f.path)) {
            VLOG_INFO(kSweepLogTarget, "[sweep] {} skipped — outside active hours", f.path);
            continue;
        }
        // Each call repeats the mode, queue and hours checks, because the folders before it may
        // have taken long enough for them to change.
        sweep_folder_inner(deps, f.path);
    }
}

}  // namespace vantorel::discovery
