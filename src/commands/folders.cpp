/*
 * Adds, removes and configures the indexed folders, and stores which file extensions are switched
 * off. The add commands meet in one helper that writes the folder's row before it queues the path.
 * Removal cuts off new work first (watch, queue item, current run), then deletes the row, and
 * leaves file rows and vectors to a cleanup that normally runs in the background. The commands
 * share the database, the queue and the watcher slot of the app state; the watcher is reached
 * through a callback and may be null there.
 */
#include "commands/folders.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>

#include "commands/app_discovery.h"
#include "commands/folder_path_rule.h"
#include "commands/indexing.h"
#include "commands/previews.h"
#include "commands/run_stop.h"
#include "core/debug_text.h"
#include "core/logging.h"
#include "core/settings_keys.h"
#include "core/time_format.h"
#include "core/utf8.h"
#include "discovery/file_watcher.h"
#include "scope/home_folders.h"
#include "scope/scope_estimate.h"
#include "scope/system_exclusions.h"
#include "scope/walk_scope.h"

namespace vantorel {

namespace {

constexpr const char* kFoldersLogTarget = "app_lib::commands";
// Both limits apply to a list sent as extensions (set_disabled_extensions). A list worked out from
// type groups is stored without them.
constexpr size_t kMaxDisabledExtensions = 1000;
constexpr size_t kMaxExtensionBytes = 64;

// The latest Unix millisecond a TimePoint (nanoseconds in 64 bits) can hold.
constexpr uint64_t kLatestStoredMs =
    static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000);

// Dereferences the handle unchecked: the state's database must be set before a command runs.
const Database& db_of(const CommandContext& c) {
    return *c.state.db;
}

// The disabled extensions of a group choice, sorted by bytes: the stored form.
std::vector<std::string> sorted_disabled(const std::vector<std::string>& groups) {
    const scope::ExtensionSet set = scope::disabled_extensions_for_groups(groups);
    std::vector<std::string> list(set.begin(), set.end());
    // The fixed order makes equal choices give equal stored text, in whatever order the set hands
    // out its entries.
    std::sort(list.begin(), list.end());
    return list;
}

// Replaces the whole list under one settings key, as a JSON array; stored_disabled reads it back.
Status store_disabled(const Database& db, const std::vector<std::string>& list) {
    return db.set_setting(settings::kDisabledExtensions, dump_json(Json(list)));
}

// Registers one folder: its row, the scope (and the whole-computer roots), the start time,
// then the queue, which answers with the folder's 1-based position. The writes come before
// the queue so that the worker always finds the row.
Result<uint64_t> register_folder(const CommandContext& c, const std::string& path,
                                 std::optional<uint64_t> start_ms,
                                 std::optional<scope::WalkScope> scope) {
    // Comes before the first write, so a refused path leaves no row and no queue item behind.
    VANTOREL_TRY(check_folder_path(path));
    const Database& db = db_of(c);
    VANTOREL_TRY(db.insert_folder(path));
    refresh_asset_roots(c.state);
    if (scope) {
        VANTOREL_TRY(db.set_folder_scope(path, scope::stored_name(*scope)));
        // A watcher made later reads the scopes from the rows.
        const bool whole_pc = *scope == scope::WalkScope::WholePc;
        c.state.file_watcher.with([&](discovery::FileWatcher* watcher) {
            if (watcher) watcher->whole_pc_roots().note_folder_scope(path, whole_pc);
        });
    }
    // A time past what a stored time can hold still reaches the queue; only the column waits.
    if (start_ms && *start_ms <= kLatestStoredMs) {
        // The bound above keeps this conversion to nanoseconds in range: the largest value let
        // through, 9223372036854 ms, becomes 9223372036854000000 ns, just below the 64-bit limit
        // of 9223372036854775807. One millisecond more would overflow. A failed write of the
        // column does not stop the queueing.
        const TimePoint at{std::chrono::milliseconds(static_cast<int64_t>(*start_ms))};
        (void)db.set_folder_scheduled_at(path, format_rfc3339(at));
    }
    // The queue gets the time as the caller gave it, also when the column was skipped; an empty
    // one means no start time was asked for.
    return c.state.index_queue->enqueue_at(path, start_ms);
}

// Stores the extension choice before the first root is queued, then registers each fixed drive as
// a folder of its own. A root that fails is logged and skipped, so the answer counts the roots
// that got in: three drives with one failure give 2, and no drives at all give 0 rather than an
// error.
Result<Json> add_whole_pc(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(auto groups, c.args.required<std::vector<std::string>>("groups"));
    const std::vector<std::string> disabled = sorted_disabled(groups);
    VANTOREL_TRY(store_disabled(db_of(c), disabled));
    std::vector<std::string> roots;
    for (const auto& root : scope::fixed_drive_roots()) roots.push_back(utf8_lossy(root.native()));
    VLOG_INFO(kFoldersLogTarget,
              "[scope] whole PC: {} fixed drive(s) {}, groups {}, {} extension(s) off",
              roots.size(), debug_list(roots), debug_list(groups), disabled.size());
    uint64_t added = 0;
    for (const std::string& root : roots) {
        auto position = register_folder(c, root, std::nullopt, scope::WalkScope::WholePc);
        if (position) {
            ++added;
        } else {
            VLOG_WARN(kFoldersLogTarget, "[scope] whole PC: could not add {}: {}", log_escape(root),
                      position.error().message());
        }
    }
    VLOG_INFO(kFoldersLogTarget, "[scope] whole PC: {} root(s) added and enqueued", added);
    return Json(added);
}

// Builds the answer from the constant table alone, in the table's order, and so needs neither the
// database nor the app state.
Json type_groups_json() {
    Json groups = Json::array();
    for (const scope::TypeGroup& g : scope::TYPE_GROUPS) {
        Json j = Json::object();
        j["id"] = g.id;
        j["label"] = g.label;
        Json exts = Json::array();
        for (std::string_view e : g.exts) exts.push_back(e);
        j["exts"] = std::move(exts);
        j["default_on"] = g.default_on;
        groups.push_back(std::move(j));
    }
    return groups;
}

// Falls back to an empty array whenever the stored value can't be used: the read failed, nothing
// was stored yet, the text is not JSON, or it is not an array. One entry of the wrong type
// discards the whole list: ["iso", 5] gives [], not ["iso"].
Json stored_disabled(const Database& db) {
    auto stored = db.get_setting(settings::kDisabledExtensions);
    if (!stored || !*stored) return Json::array();
    auto parsed = parse_json(**stored);
    if (!parsed || !parsed->is_array()) return Json::array();
    for (const Json& e : *parsed)
        if (!e.is_string()) return Json::array();
    return std::move(parsed).value();
}

// Checks the whole list before storing, so a refused one leaves the previous list in place.
// Entries are kept in the order given, unlike the sorted lists that come from type groups. The
// limit is inclusive: 1000 entries pass, 1001 are refused.
Result<Json> set_disabled_extensions(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(auto list, c.args.required<std::vector<std::string>>("extensions"));
    if (list.size() > kMaxDisabledExtensions)
        return make_error("too many extensions: {} given, at most {}", list.size(),
                          kMaxDisabledExtensions);
    // Counts bytes, not characters: 64 pass, 65 are refused. The message quotes only the first 64
    // bytes, which keeps it short however long the entry is.
    for (const std::string& e : list)
        if (e.size() > kMaxExtensionBytes)
            return make_error("extension longer than {} bytes: {}", kMaxExtensionBytes,
                              log_escape(e.substr(0, kMaxExtensionBytes)) + "...");
    VANTOREL_TRY(store_disabled(db_of(c), list));
    return Json(nullptr);
}

// The walk on the blocking pool, awaited; a throw inside becomes the command's error.
Result<Json> estimate_scope(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(auto groups, c.args.required<std::vector<std::string>>("groups"));
    scope::ExtensionSet disabled = scope::disabled_extensions_for_groups(groups);
    // The job owns its set and captures nothing of the command's context.
    auto job = [disabled = std::move(disabled)]() -> Result<Json> {
        try {
            return scope::estimate_scope(disabled, scope::EstimateHost::current()).to_json();
        } catch (const std::exception& e) {
            return make_error("scope estimate failed: {}", e.what());
        }
    };
    // Without a runtime the walk runs on the calling thread. With one, this thread still blocks in
    // get() until the walk is done.
    if (!c.app.runtime) return job();
    return c.app.runtime->blocking().submit(std::move(job)).get();
}

// Serves both the count over the whole index and the one for a single folder; per_folder is handed
// on to to_json for each row. A query error passes through unchanged, and no rows give an empty
// array.
Result<Json> extension_rows(const Result<std::vector<ExtensionCount>>& rows, bool per_folder) {
    if (!rows) return rows.error();
    Json out = Json::array();
    for (const ExtensionCount& e : *rows) out.push_back(to_json(e, per_folder));
    return out;
}

// ---- Folder removal ------------------------------------------------------------------------

// What the removal's cleanup works on: copies of the shared handles, so the detached task
// never reaches into the command's context.
struct FolderCleanup {
    // Read before the folder's row is deleted. When empty, no rows are released by id before the
    // deletion.
    std::optional<int64_t> folder_id;
    std::string path;
    // True when a run of this folder was told to stop; only then does the cleanup wait for a
    // hand-back.
    bool being_indexed = false;
    Database db;
    // Either vector store may be absent, and is then skipped.
    std::optional<ml::SharedVectorStore> vector_store;
    std::optional<ml::SharedVectorStore> clip_vector_store;
    std::optional<search::SharedSearchEngine> search_engine;
    // Without a key the vectors are dropped from memory but the stores are not saved.
    std::optional<DatabaseKey> key;
    // Refers to the same queue as the app state, so waiting and removing here act on the live
    // items.
    IndexQueue queue;
    // Bounds the first wait only; the later one lasts until the hand-back or a stop request.
    std::chrono::nanoseconds hand_back_limit;
    std::function<void(const AppHandle&)> reset_summary_counts;  // empty: nothing to reset
};

// The rows of the folder and their vectors. Rows inside another registered folder (an outer
// one) first take that folder's id and stay: the removed row is gone, so the back-fill finds
// the next owner of each row released from the removed id and of each row without an id.
// Returns the deleted ids, or the database's error.
Result<std::vector<int64_t>> delete_folder_rows(const FolderCleanup& c) {
    // Must come before the back-fill, which gives an owner only to rows without an id. With /data
    // and /data/photos both registered, removing /data/photos releases its rows here, the
    // back-fill gives them the id of /data, and the delete below passes them by.
    if (c.folder_id) {
        if (Status detached = c.db.detach_files_from_folder(*c.folder_id); !detached)
            VLOG_WARN(kFoldersLogTarget, "folder_id release before removal failed: {}",
                      detached.error().message());
    }
    if (auto stamped = c.db.backfill_file_folder_ids(); !stamped)
        VLOG_WARN(kFoldersLogTarget, "folder_id backfill before removal failed: {}",
                  stamped.error().message());
    // The returned ids are the link to the vectors: once the rows are gone, nothing else here
    // tells which vectors belonged to them.
    auto ids = c.db.delete_files_by_folder_id(c.folder_id, c.path);
    if (!ids) {
        VLOG_WARN(kFoldersLogTarget, "Failed to clean up files for folder {}: {}",
                  log_escape(c.path), ids.error().message());
        return ids;
    }
    // With nothing deleted, the vector stores are neither locked nor written again.
    if (ids->empty()) return ids;
    auto drop = [&](const std::optional<ml::SharedVectorStore>& store, const char* failure) {
        if (!store) return;
        // The lock is held by a temporary that ends with this statement, so the save below starts
        // after it has been released.
        store->lock()->remove_by_file_ids(*ids);
        if (!c.key) return;
        // A failed save is only logged: the rows are already gone, and the caller still needs
        // their ids.
        if (Status saved = store->save(*c.key); !saved)
            VLOG_WARN(kFoldersLogTarget, "{}{}", failure, saved.error().message());
    };
    drop(c.vector_store, "Failed to save vectors after folder removal: ");
    drop(c.clip_vector_store, "Failed to save CLIP vectors after folder removal: ");
    return ids;
}

// The keyword cache rebuilt under the engine's lock, then the file compacted.
void refresh_after_removal(const FolderCleanup& c, size_t removed) {
    // One lock spans both steps, so no one else holding it finds the cache dropped but not yet
    // rebuilt. It ends with this block, before the compaction.
    if (c.search_engine) {
        auto engine = c.search_engine->lock();
        engine->invalidate_caches();
        (void)engine->warm_bm25_cache();
    }
    if (Status compacted = c.db.compact(); !compacted)
        VLOG_WARN(kFoldersLogTarget, "Failed to compact DB after folder removal: {}",
                  compacted.error().message());
    VLOG_INFO(kFoldersLogTarget, "Cleaned up {} files from removed folder: {}", removed,
              log_escape(c.path));
}

// The background half of remove_folder. A run of the folder that was told to stop may still
// write rows until it hands its item back: the cleanup waits for that, and when the wait ran
// out it deletes anyway and repeats the row and vector steps once the run has handed back.
void run_folder_cleanup(const FolderCleanup& c, const AppHandle& app, std::stop_token stop) {
    // Stays true for a folder that had no run to stop, which then skips both the wait and the
    // second pass.
    bool handed_back = true;
    if (c.being_indexed) {
        // False means the limit ran out while the run may still be writing.
        handed_back = c.queue.wait_until_handed_back(c.path, c.hand_back_limit);
        // A run handed back for a mode change returns to the queue; the folder has gone.
        (void)c.queue.remove(c.path);
    }
    auto ids = delete_folder_rows(c);
    // Rebuilding the cache and compacting are worth their cost only when rows really went.
    if (ids && !ids->empty()) refresh_after_removal(c, ids->size());
    if (c.reset_summary_counts) c.reset_summary_counts(app);
    Json payload = Json::object();
    payload["path"] = c.path;
    // Null on success, otherwise the database's message. The event reports this first pass, even
    // when a second one is still to come.
    payload["error"] = ids ? Json(nullptr) : Json(ids.error().message());
    // An exception from the event must not leave the task or keep the second pass from running.
    try {
        app.events->emit("folder-cleanup-complete", payload);
    } catch (...) {
    }
    if (handed_back) return;
    // Waits in slices of one second, so a stop request is noticed within about that time; the
    // second pass is then skipped. When the cleanup was called without a runtime its token is
    // empty and never asks for a stop, so only the hand-back ends this loop.
    while (!c.queue.wait_until_handed_back(c.path, std::chrono::seconds(1)))
        if (stop.stop_requested()) return;
    (void)c.queue.remove(c.path);
    // Catches the rows the run wrote between the first deletion and its hand-back. No second event
    // is sent.
    auto late = delete_folder_rows(c);
    if (late && !late->empty()) refresh_after_removal(c, late->size());
}

// The path check and the id lookup come first, as both can fail with nothing changed yet. Then
// everything that could bring new rows is cut off, the folder's row is deleted, and the cleanup
// takes over the slow part.
Result<Json> remove_folder(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(auto path, c.args.required<std::string>("path"));
    VANTOREL_TRY(check_folder_path(path));
    AppState& state = c.state;
    const Database& db = db_of(c);
    // Read before anything is undone: without the id, files that carry it would outlive the
    // folder's row.
    VANTOREL_ASSIGN_OR_RETURN(const std::optional<int64_t> folder_id, db.folder_id_by_path(path));
    // The watch goes before the queue item, so that changes on disk raise no further events for a
    // folder on its way out.
    state.file_watcher.with([&](discovery::FileWatcher* watcher) {
        if (watcher) watcher->unwatch(path);
    });
    (void)state.index_queue->remove(path);
    // The stop is stored under the queue's lock, so it reaches the run of this very item.
    const bool being_indexed = stop_run_of(*state.index_queue, state.indexing_control, path);
    // The pages hear of the stop at once instead of when the run winds down. A failure to clear
    // the progress flag is ignored, since the row itself is deleted below.
    if (being_indexed) {
        emit_synthetic_indexing_progress(state, c.app, indexer::ProgressStage::Stopped);
        (void)db.set_folder_indexing_in_progress(path, false);
    }
    // The call takes no path: it is aimed at whichever summary is active, not just one that
    // concerns this folder.
    if (state.summary_llm) state.summary_llm->cancel_active_summary();
    // Undoes the mark register_folder may have set. A watcher made later reads the rows, where
    // this folder will be missing.
    state.file_watcher.with([&](discovery::FileWatcher* watcher) {
        if (watcher) watcher->whole_pc_roots().note_folder_scope(path, false);
    });
    // Has to happen before the cleanup: while the row existed, the back-fill could hand the
    // released files straight back to this folder. On an error the command ends here and no
    // cleanup starts.
    VANTOREL_TRY(db.delete_folder(path));

    // Filled by position, so the values must follow the order of the fields in FolderCleanup.
    FolderCleanup cleanup{folder_id,
                          path,
                          being_indexed,
                          db,
                          state.vector_store,
                          state.clip_vector_store,
                          state.search_engine,
                          state.database_key,
                          *state.index_queue,
                          state.hand_back_limit,
                          state.reset_summary_counts};
    // Without a runtime the cleanup is finished before the command answers.
    if (!c.app.runtime) {
        run_folder_cleanup(cleanup, c.app, {});
        return Json(nullptr);
    }
    // The command returns without waiting, so the task takes the cleanup data by move and its own
    // copy of the app handle. The outcome reaches the pages through the folder-cleanup-complete
    // event, not through this command's answer.
    c.app.runtime->spawn("folder-cleanup",
                         [cleanup = std::move(cleanup), app = c.app](std::stop_token stop) {
                             run_folder_cleanup(cleanup, app, std::move(stop));
                         });
    return Json(nullptr);
}

// ---- Per-folder settings -----------------------------------------------------------------

Result<Json> update_folder_active_hours(CommandContext& c) {
    // Either end of the window may be left out; both values go to the database as they came, with
    // no range check here.
    VANTOREL_ASSIGN_OR_RETURN(auto path, c.args.required<std::string>("path"));
    VANTOREL_ASSIGN_OR_RETURN(auto start, c.args.optional<int64_t>("startMin"));
    VANTOREL_ASSIGN_OR_RETURN(auto end, c.args.optional<int64_t>("endMin"));
    VANTOREL_TRY(db_of(c).update_folder_active_hours(path, start, end));
    // The queue decides again at once under the new window.
    c.state.index_queue->signal();
    return Json(nullptr);
}

// ---- Watchers ---------------------------------------------------------------------------

bool watching_on(const Database& db) {
    // A failed read counts the same as a setting that was never stored; read_watcher_enabled
    // decides what that means.
    auto stored = db.get_setting(settings::kWatcherEnabled);
    return settings::read_watcher_enabled(stored.ok() ? *stored : std::nullopt);
}

Result<Json> set_app_watcher_enabled(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(bool enabled, c.args.required<bool>("enabled"));
    const Database& db = db_of(c);
    // Stored before the watcher is touched, so a failed write leaves the current watches as they
    // are.
    VANTOREL_TRY(db.set_setting(settings::kWatcherEnabled, enabled ? "true" : "false"));
    c.state.file_watcher.with([&](discovery::FileWatcher* watcher) {
        // With no watcher to act on, the switch still holds through the stored setting.
        if (!watcher) return;
        if (enabled)
            watch_watchable_folders(*watcher, db);
        else
            watcher->unwatch_all();
    });
    // Follows the setting of the watches on purpose of order: a change that falls between the two
    // steps then already meets a watch. The sweep needs a runtime to run on and is left out
    // without one.
    if (enabled && c.app.runtime) spawn_sweep_all_watched(c.state, c.app);
    return Json(nullptr);
}

Result<Json> set_folder_watcher_enabled(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(auto path, c.args.required<std::string>("path"));
    VANTOREL_ASSIGN_OR_RETURN(bool enabled, c.args.required<bool>("enabled"));
    const Database& db = db_of(c);
    // The column is written whatever follows. The early returns below therefore report success:
    // the choice is stored, and only the live watch is left alone.
    VANTOREL_TRY(db.set_folder_watcher_enabled(path, enabled));
    // With the global switch off the column waits for it; a folder that never finished a run
    // gets its watch when its run completes.
    if (!watching_on(db)) return Json(nullptr);
    auto folders = db.get_folders();
    if (!folders) return Json(nullptr);
    // A path without a row ends quietly below, as does a folder with no completed run.
    auto row = std::find_if(folders->begin(), folders->end(),
                            [&](const FolderRecord& f) { return f.path == path; });
    if (row == folders->end() || !row->fully_indexed_at) return Json(nullptr);
    c.state.file_watcher.with([&](discovery::FileWatcher* watcher) {
        if (!watcher) return;
        // Only the error of the status call matters, not its result. A folder that can't be
        // reached, for example because it was deleted, loses its watch even when enabled is true.
        std::error_code ec;
        (void)std::filesystem::status(path, ec);
        if (enabled && !ec)
            (void)watcher->watch(path);
        else
            watcher->unwatch(path);
    });
    // Only this folder is swept, again after its watch was dealt with.
    if (enabled && c.app.runtime) spawn_sweep_folder(c.state, c.app, path);
    return Json(nullptr);
}

// The answer is built inside the callback, so its three values describe the same watcher. With
// none, it is inactive, 0 folders and an empty list.
Result<Json> get_watcher_status(CommandContext& c) {
    return c.state.file_watcher.with([](discovery::FileWatcher* watcher) {
        Json out = Json::object();
        out["active"] = watcher != nullptr;
        out["watched_folders"] = watcher ? watcher->watched_paths().size() : 0;
        out["partly_watched"] = watcher ? Json(watcher->partly_watched()) : Json::array();
        return out;
    });
}

}  // namespace

// Ties the command names the pages use to their bodies. The two InHandler commands answer from
// constants and ignore their context; a body that reaches the database, the disk or the watcher is
// registered AsTask.
void add_folders_commands(CommandTable& table) {
    table.add("add_folder", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(auto path, c.args.required<std::string>("path"));
        // The empty last argument means no scope: neither the scope column nor the watcher's
        // whole-computer marks are touched.
        VANTOREL_ASSIGN_OR_RETURN(uint64_t pos, register_folder(c, path, std::nullopt, {}));
        return Json(pos);
    });
    table.add("add_folder_scheduled", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(auto path, c.args.required<std::string>("path"));
        VANTOREL_ASSIGN_OR_RETURN(uint64_t at, c.args.required<uint64_t>("scheduledAtMs"));
        VANTOREL_ASSIGN_OR_RETURN(uint64_t pos, register_folder(c, path, at, {}));
        return Json(pos);
    });
    table.add("add_folder_scoped", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(auto path, c.args.required<std::string>("path"));
        VANTOREL_ASSIGN_OR_RETURN(auto scope, c.args.required<std::string>("scope"));
        // Stays empty for "picked", which registers the folder without writing a scope. Any other
        // word but "home" is refused before a row is written, so the whole-computer scope can't be
        // set through this command.
        std::optional<scope::WalkScope> stored;
        if (scope == "home")
            stored = scope::WalkScope::Home;
        else if (scope != "picked")
            return Error(ErrorCode::invalid_argument, "unknown folder scope: " + scope);
        VANTOREL_ASSIGN_OR_RETURN(uint64_t pos, register_folder(c, path, std::nullopt, stored));
        return Json(pos);
    });
    table.add("add_whole_pc", CommandRuns::AsTask, add_whole_pc);
    table.add("remove_folder", CommandRuns::AsTask, remove_folder);
    table.add("get_folders", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(auto folders, db_of(c).get_folders());
        Json out = Json::array();
        for (const FolderRecord& f : folders) out.push_back(to_json(f));
        return out;
    });
    // Only lists the roots that fit the chosen groups; none of them is registered here.
    table.add("get_home_folder_roots", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(auto groups, c.args.required<std::vector<std::string>>("groups"));
        Json out = Json::array();
        for (const auto& root : scope::home_folder_roots(groups))
            out.push_back(utf8_lossy(root.native()));
        return out;
    });

    table.add("get_type_groups", CommandRuns::InHandler,
              [](CommandContext&) -> Result<Json> { return type_groups_json(); });
    table.add("apply_type_groups", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(auto groups, c.args.required<std::vector<std::string>>("groups"));
        // Stores the same sorted form as add_whole_pc, but queues nothing. The answer is the list
        // just stored, which spares the caller a second read.
        const std::vector<std::string> disabled = sorted_disabled(groups);
        VANTOREL_TRY(store_disabled(db_of(c), disabled));
        return Json(disabled);
    });
    table.add("get_disabled_extensions", CommandRuns::AsTask,
              [](CommandContext& c) -> Result<Json> { return stored_disabled(db_of(c)); });
    table.add("set_disabled_extensions", CommandRuns::AsTask, set_disabled_extensions);
    table.add("estimate_scope", CommandRuns::AsTask, estimate_scope);
    table.add("get_extension_counts", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        return extension_rows(db_of(c).get_extension_counts(), false);
    });
    table.add("get_folder_extension_breakdown", CommandRuns::AsTask,
              [](CommandContext& c) -> Result<Json> {
                  VANTOREL_ASSIGN_OR_RETURN(auto path, c.args.required<std::string>("path"));
                  return extension_rows(db_of(c).get_folder_extension_breakdown(path), true);
              });

    // Stored as given: no range check, no row check, nothing woken.
    table.add("update_folder_priority", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(auto path, c.args.required<std::string>("path"));
        VANTOREL_ASSIGN_OR_RETURN(int64_t priority, c.args.required<int64_t>("priority"));
        VANTOREL_TRY(db_of(c).update_folder_priority(path, priority));
        return Json(nullptr);
    });
    table.add("update_folder_ai_flags", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        // All the arguments are required and are read before the write, so a call that lacks one
        // changes nothing.
        VANTOREL_ASSIGN_OR_RETURN(auto path, c.args.required<std::string>("path"));
        VANTOREL_ASSIGN_OR_RETURN(bool audio, c.args.required<bool>("transcribeAudio"));
        VANTOREL_ASSIGN_OR_RETURN(bool video, c.args.required<bool>("analyzeVideo"));
        VANTOREL_ASSIGN_OR_RETURN(int64_t minutes, c.args.required<int64_t>("maxMediaMinutes"));
        VANTOREL_TRY(db_of(c).update_folder_ai_flags(path, audio, video, minutes));
        return Json(nullptr);
    });
    // The media options above are stored only: nothing transcribes audio or video.
    table.add("get_media_transcription_available", CommandRuns::InHandler,
              [](CommandContext&) -> Result<Json> { return Json(false); });
    table.add("update_folder_active_hours", CommandRuns::AsTask, update_folder_active_hours);

    table.add("set_app_watcher_enabled", CommandRuns::AsTask, set_app_watcher_enabled);
    table.add("set_folder_watcher_enabled", CommandRuns::AsTask, set_folder_watcher_enabled);
    table.add("get_watcher_status", CommandRuns::AsTask, get_watcher_status);
}

}  // namespace vantorel
