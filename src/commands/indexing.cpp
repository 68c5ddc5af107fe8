/*
 * Carries out the user's control over indexing: queueing and stopping folder runs, statistics,
 * speed, hours and schedule, background maintenance jobs, and wiping the index. A request reaches
 * a handler through the command table; the handler reads its arguments, works on the handles in
 * the shared state and answers with JSON or an error. Stopping takes two steps: a flag is raised
 * in the state, and the running work notices it when it next polls. The maintenance jobs with
 * progress share one task slot, held through a lease. The wipes depend on order: writers are
 * refused or stopped first, then rows, vectors and caches go.
 */
#include "commands/indexing.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/folder_path_rule.h"
#include "commands/run_stop.h"
#include "core/logging.h"
#include "core/settings_keys.h"
#include "core/utf8.h"
#include "discovery/file_watcher.h"
#include "indexer/indexer_activity.h"
#include "indexer/progress_relay.h"
#include "indexer/single_file_reindex.h"
#include "ml/caption_text.h"
#include "sched/active_hours.h"
#include "sched/app_mode.h"
#include "sched/resource_governor.h"

namespace vantorel {

namespace {

constexpr const char* kIndexingLogTarget = "app_lib::commands";

// "stopping" while a run is winding down, "stopped" when none is in progress.
indexer::ProgressStage stop_stage(const AppState& state) {
    return state.summary_activity->load() ? indexer::ProgressStage::Stopping
                                          : indexer::ProgressStage::Stopped;
}

// Takes back the database marks of folders whose run was ended by a stop. A failed write is
// ignored, so one bad path does not keep the remaining ones from being cleared.
void clear_in_progress(const AppState& state, const std::vector<std::string>& paths) {
    for (const std::string& path : paths)
        (void)state.db->set_folder_indexing_in_progress(path, false);
}

// Queues a folder for indexing after three checks in turn: the application mode allows it, the
// path passes the folder rule, and a folder row exists. An unregistered path therefore ends in
// not_found without touching the queue.
Result<Json> index_directory(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(auto path, c.args.required<std::string>("path"));
    VANTOREL_TRY(app_mode::require_allows(c.state.app_mode, "indexing"));
    VANTOREL_TRY(check_folder_path(path));
    // Rows of a folder that no row lists would be found by no folder command again.
    VANTOREL_ASSIGN_OR_RETURN(const std::optional<int64_t> folder_id,
                              c.state.db->folder_id_by_path(path));
    if (!folder_id)
        return Error(ErrorCode::not_found, "not a registered folder: " + log_escape(path));
    // No position is asked for, so the place in the queue is left to enqueue_at, and its answer is
    // passed back as the reply.
    return Json(c.state.index_queue->enqueue_at(path, std::nullopt));
}

// Ends the current run and also drops what was waiting. The queue is stopped first because that
// call returns the paths whose in-progress marks must then be cleared; cancel_active_indexing
// follows the same steps but leaves the waiting folders queued.
Result<Json> stop_indexing(CommandContext& c) {
    const std::vector<std::string> paths =
        stop_run_and_drop_pending(*c.state.index_queue, c.state.indexing_control);
    clear_in_progress(c.state, paths);
    reset_summary_counts(c.state, c.app);
    // Read once, after the stop was requested, so that the event and the log line name the same
    // stage even if the run finishes between them.
    const indexer::ProgressStage stage = stop_stage(c.state);
    emit_synthetic_indexing_progress(c.state, c.app, stage);
    VLOG_INFO(kIndexingLogTarget, "Indexing stop requested by user (queue cleared; ack={})",
              indexer::progress_stage_name(stage));
    return Json(nullptr);
}

// Ends just the run in progress. The paths returned by stop_active_run get their marks cleared,
// and the queue then goes on with the next folder.
Result<Json> cancel_active_indexing(CommandContext& c) {
    const std::vector<std::string> paths =
        stop_active_run(*c.state.index_queue, c.state.indexing_control);
    clear_in_progress(c.state, paths);
    reset_summary_counts(c.state, c.app);
    const indexer::ProgressStage stage = stop_stage(c.state);
    emit_synthetic_indexing_progress(c.state, c.app, stage);
    VLOG_INFO(kIndexingLogTarget,
              "Active folder indexing cancel requested (queue continues; ack={})",
              indexer::progress_stage_name(stage));
    return Json(nullptr);
}

// ---- Statistics -----------------------------------------------------------------------------

// The text store's size without waiting for it: a free lock gives the count now (kept for
// the next busy moment); a busy one gives the count read last, by this command or by a save;
// only before any such read does the chunk count stand in.
uint64_t vector_count(const ml::SharedVectorStore& store, int64_t chunk_count) {
    if (auto guard = store.try_lock()) {
        const uint64_t n = (*guard)->entries.size();
        store.note_count(n);
        return n;
    }
    // The chunk count is raised to zero before the cast: -1 turned into an unsigned 64-bit number
    // would otherwise show as 18446744073709551615 vectors.
    return store.last_count().value_or(static_cast<uint64_t>(std::max<int64_t>(0, chunk_count)));
}

// Answers with the database's totals plus a vector count that does not come from the database. A
// failed database read fails the command; a busy vector store does not, because vector_count falls
// back to an earlier figure.
Result<Json> get_stats(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(IndexStats stats, c.state.db->get_stats(c.state.app_data_dir));
    Json out = Json::object();
    out["chunk_count"] = stats.chunk_count;
    out["file_count"] = stats.file_count;
    out["folder_count"] = stats.folder_count;
    out["index_size_bytes"] = stats.index_size_bytes;
    out["last_indexed"] = stats.last_indexed ? Json(*stats.last_indexed) : Json(nullptr);
    // Without a vector store the chunk count stands in for the number of vectors.
    out["vector_count"] = c.state.vector_store
                              ? vector_count(*c.state.vector_store, stats.chunk_count)
                              : static_cast<uint64_t>(stats.chunk_count);
    return out;
}

// ---- Speed ----------------------------------------------------------------------------------

Result<Json> set_indexing_speed(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(auto text, c.args.required<std::string>("speed"));
    // Parsing comes before any change, so an unknown word leaves both the running level and the
    // stored one as they were.
    const std::optional<IndexingSpeed> speed = indexing_speed::parse(text);
    if (!speed)
        return make_error("invalid indexing speed {} (expected auto | quiet | balanced | fast)",
                          ml::quoted_debug(text));
    // Applied and announced first: a failed write leaves the new level in force until the end
    // of the process.
    const std::string name(indexing_speed::name(*speed));
    c.state.throttle->set_speed(*speed);
    // Listeners are told on a best-effort basis. An exception from the emitter must not skip the
    // write below, or the new level would be lost at the next start.
    try {
        c.app.events->emit("indexing-speed", Json(name));
    } catch (...) {
    }
    VLOG_INFO(kIndexingLogTarget, "[governor] indexing speed <- {}", name);
    VANTOREL_TRY(c.state.db->set_setting(settings::kIndexingSpeed, name));
    return Json(nullptr);
}

// ---- Active hours and schedule ----------------------------------------------------------------

constexpr int64_t kLastMinute = 1439;
// The fallback of read_interval_hours for a missing or unusable setting.
constexpr int64_t kDefaultIntervalHours = 24;
// Counted in bytes, not characters; a text of exactly 64 bytes is still accepted.
constexpr size_t kMaxScheduleTimeBytes = 64;

// Stores the daily window as one JSON setting, in minutes from 0 to 1439. Each end is clamped by
// itself, so -5 becomes 0 and 1500 becomes 1439. The two are not compared or swapped: a start of
// 1320 with an end of 360 is stored just so.
Result<Json> set_global_active_hours(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(bool enabled, c.args.required<bool>("enabled"));
    VANTOREL_ASSIGN_OR_RETURN(int64_t start, c.args.required<int64_t>("startMin"));
    VANTOREL_ASSIGN_OR_RETURN(int64_t end, c.args.required<int64_t>("endMin"));
    // The stored keys are "enabled", "end" and "start", unlike the argument names and unlike the
    // "end_min" and "start_min" of the reply to get_global_active_hours. Renaming one set does not
    // rename the others.
    Json window = Json::object();
    window["enabled"] = enabled;
    window["end"] = std::clamp<int64_t>(end, 0, kLastMinute);
    window["start"] = std::clamp<int64_t>(start, 0, kLastMinute);
    VANTOREL_TRY(c.state.db->set_setting(settings::kActiveHoursGlobal, dump_json(window)));
    // Comes after the write has succeeded; signalled earlier, the queue could look at the hours
    // again and still find the old window.
    c.state.index_queue->signal();
    return Json(nullptr);
}

// Reads through the shared helper instead of parsing the setting here, and renames the fields for
// the reply.
Result<Json> get_global_active_hours(CommandContext& c) {
    const settings::ActiveHours hours = read_global_active_hours(*c.state.db);
    Json out = Json::object();
    out["enabled"] = hours.enabled;
    out["end_min"] = hours.end;
    out["start_min"] = hours.start;
    return out;
}

// A stored setting, or nothing when it is missing or cannot be read.
settings::Stored stored_setting(const Database& db, const char* key) {
    auto v = db.get_setting(key);
    return v.ok() ? *v : std::nullopt;
}

// An optional sign and decimal digits only, within 64 signed bits; anything else is 24.
int64_t read_interval_hours(const settings::Stored& stored) {
    if (!stored) return kDefaultIntervalHours;
    std::string_view text = *stored;
    // The sign is remembered before it is cut off. Just one sign is removed, so "+12" gives 12 and
    // "-5" gives -5, while "+-5" still holds a minus at the digit check and falls back to 24.
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return kDefaultIntervalHours;
    // Parsed with its sign so that the most negative value fits.
    const std::string signed_text = (negative ? "-" : "") + std::string(text);
    // std::from_chars takes a leading minus but no plus, which is why a plus is dropped for good
    // and a minus is put back in front.
    int64_t value = 0;
    const auto [end, err] =
        std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    // Catches numbers too large for the type: "9223372036854775808" is one past the maximum and
    // gives 24, while "-9223372036854775808" still fits and is returned as it is.
    if (err != std::errc() || end != signed_text.data() + signed_text.size())
        return kDefaultIntervalHours;
    return value;
}

// Puts the schedule together from four separate settings. Each one falls back by itself, so an
// unreadable interval still leaves the time and the last run in the reply, and a failed read does
// not fail the command.
Result<Json> get_schedule(CommandContext& c) {
    const Database& db = *c.state.db;
    const settings::Stored enabled = stored_setting(db, settings::kScheduleEnabled);
    const settings::Stored interval = stored_setting(db, settings::kScheduleIntervalHours);
    const settings::Stored time = stored_setting(db, settings::kScheduleTime);
    const settings::Stored last_run = stored_setting(db, settings::kScheduleLastRun);
    Json out = Json::object();
    out["enabled"] = settings::read_exactly_true(enabled);
    out["interval_hours"] = read_interval_hours(interval);
    out["last_run"] = last_run ? Json(*last_run) : Json(nullptr);
    // The default applies to a time that is missing or cannot be read; a stored text is returned
    // unchanged.
    out["time"] = time.value_or("02:00");
    return out;
}

Result<Json> update_schedule(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(bool enabled, c.args.required<bool>("enabled"));
    VANTOREL_ASSIGN_OR_RETURN(int64_t interval, c.args.required<int64_t>("intervalHours"));
    VANTOREL_ASSIGN_OR_RETURN(auto time, c.args.required<std::string>("time"));
    // Checked before the first write, so a text that is too long leaves the whole schedule
    // untouched.
    if (time.size() > kMaxScheduleTimeBytes)
        return make_error("schedule time longer than {} bytes", kMaxScheduleTimeBytes);
    const Database& db = *c.state.db;
    // In this order, stopping at the first failure; what was written before it stays.
    VANTOREL_TRY(db.set_setting(settings::kScheduleEnabled, enabled ? "true" : "false"));
    VANTOREL_TRY(db.set_setting(settings::kScheduleIntervalHours, std::to_string(interval)));
    VANTOREL_TRY(db.set_setting(settings::kScheduleTime, time));
    return Json(nullptr);
}

// ---- Semantic switch, pipeline readiness, pending migration ---------------------------------

Result<Json> get_semantic_indexing_enabled(CommandContext& c) {
    // Unlike get_schedule, a failed read is reported as an error here and is not replaced by a
    // default.
    VANTOREL_ASSIGN_OR_RETURN(auto stored,
                              c.state.db->get_setting(settings::kSemanticIndexingEnabled));
    return Json(settings::read_semantic_indexing_enabled(stored));
}

Result<Json> get_pending_migration(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(auto stored, c.state.db->get_setting(settings::kPendingMigration));
    // Nothing stored and an empty text both answer null; other text goes through the JSON parser,
    // whose result is returned directly.
    if (!stored || stored->empty()) return Json(nullptr);
    return parse_json(*stored, "pending migration");
}

// ---- Background maintenance jobs --------------------------------------------------------------

// The three slot jobs and the repair refuse to start outside the active mode.
Status mode_gate(const AppState& state) {
    return app_mode::require_allows(state.app_mode, "indexing");
}

// The slot jobs ask this before each item, so a stop takes effect between items: the caption, file
// or chunk in hand is finished first.
bool task_cancelled(const AppState& state) {
    return state.background_task.task_cancel().load();
}

// Sends one progress step for the job that holds the slot. In the loops `done` is the number of
// items finished before the current one, and `current` names the file being worked on; steps
// without a file leave it out.
void report(const AppState& state, const AppHandle& app, TaskKey key, uint64_t done, uint64_t total,
            std::optional<std::string> current = std::nullopt) {
    tasks::report_progress(state.background_task, *app.events, key, done, total,
                           std::move(current));
}

// Under the engine's lock, held until the caller's guard goes: the caches emptied and the
// keyword cache rebuilt.
std::optional<FifoGuard<search::SearchEngine>> rebuild_search_caches(const AppState& state) {
    if (!state.search_engine) return std::nullopt;
    // The order matters: emptied first and warmed second, since emptying after the warm-up would
    // throw the rebuilt cache away.
    auto engine = state.search_engine->lock();
    engine->invalidate_caches();
    (void)engine->warm_bm25_cache();
    // The guard goes to the caller together with the lock. Both callers keep it in a local, so the
    // engine stays locked while they send the closing report and build the reply.
    return engine;
}

// One caption on the blocking pool, awaited. The outer error is the worker's own failure (a
// throw), which ends the job; the inner result is the captioner's answer.
Result<Result<std::string>> caption_on_pool(const AppHandle& app,
                                            std::shared_ptr<const indexer::ImageCaptioner> model,
                                            const std::string& path) {
    // The job owns its copy of the path and a share in the model, so neither depends on the
    // caller's variables while it runs on another thread.
    auto job = [model = std::move(model), path]() { return model->caption(path); };
    try {
        // Without a runtime the caption is made on the calling thread. That call lies inside the
        // try as well, so a throw becomes the same outer error as one from the pool.
        if (!app.runtime) return job();
        return app.runtime->blocking().submit(std::move(job)).get();
    } catch (const std::exception& e) {
        return make_error("caption worker failed: {}", e.what());
    } catch (...) {
        return Error("caption worker failed: unknown exception");
    }
}

// Gives a caption to images that have none and returns how many were stored. A picture that fails
// is logged and passed over; a throw in the captioner ends the job with an error. Captions stored
// before a stop or an error stay.
Result<Json> backfill_ai_metadata(CommandContext& c) {
    const AppState& state = c.state;
    VANTOREL_TRY(mode_gate(state));
    constexpr TaskKey kKey = TaskKey::BackfillCaptions;
    // The lease is not read again but must live as long as the function: it is what holds the
    // slot, on the early returns too.
    VANTOREL_ASSIGN_OR_RETURN(tasks::TaskLease lease,
                              tasks::acquire(state.background_task, c.app.events, kKey));
    // Taken once and shared with each caption job, so a model switch during the run does not
    // change or remove the captioner in use.
    const auto captioner = state.model_slots.image_captioner();
    if (!captioner)
        return Error(ErrorCode::unavailable,
                     "image captioner not loaded. Switch to Balanced or Max first");
    const Database& db = *state.db;
    VANTOREL_ASSIGN_OR_RETURN(auto records, db.list_image_files_without_caption());
    const uint64_t n = records.size();
    // `done` counts pictures tried and `captioned` those written. With 10 pictures of which 2
    // fail, the last report says 10 of 10 and the reply is 8.
    uint64_t done = 0;
    uint64_t captioned = 0;
    for (const FileRecord& record : records) {
        if (task_cancelled(state)) break;
        report(state, c.app, kKey, done, n, record.filename);
        VANTOREL_ASSIGN_OR_RETURN(Result<std::string> caption,
                                  caption_on_pool(c.app, captioner, record.path));
        ++done;
        if (!caption) {
            VLOG_WARN(kIndexingLogTarget, "backfill: caption failed for {}: {}",
                      log_escape(record.path), caption.error().message());
            continue;
        }
        // Starts as an empty object, which stays in place when the record has no metadata or its
        // text does not parse. Otherwise the parsed value is used, so existing keys survive and
        // just "ai_caption" is added or replaced.
        Json metadata = Json::object();
        if (record.metadata_json) {
            auto parsed = parse_json(*record.metadata_json);
            if (parsed) metadata = std::move(parsed).value();
        }
        // Valid JSON that is no object (a list, a text) has nowhere to keep the caption.
        if (!metadata.is_object()) {
            VLOG_WARN(kIndexingLogTarget, "backfill: metadata of {} is not a JSON object - skipped",
                      log_escape(record.path));
            continue;
        }
        metadata["ai_caption"] = *caption;
        // Written picture by picture, not in one batch at the end, so a stop does not lose
        // captions already made.
        if (Status st = db.update_file_metadata(record.id, dump_json(metadata)); !st) {
            VLOG_WARN(kIndexingLogTarget, "backfill: failed to persist caption for {}: {}",
                      log_escape(record.path), st.error().message());
            continue;
        }
        ++captioned;
    }
    // Reports the pictures really tried: a job stopped after 3 of 10 closes with 3 of 10.
    report(state, c.app, kKey, done, n);
    (void)db.set_setting(settings::kPendingMigration, "");
    return Json(captioned);
}

// Picks PDF files whose metadata shows no trace of "ocr_words". The extension is compared without
// its dot and in either letter case, so "PDF" matches and ".pdf", with four characters, does not.
// A file without metadata counts as a candidate.
bool is_scanned_pdf_candidate(const FileRecord& record) {
    const std::string& e = record.extension;
    // Lowers ASCII letters only and does not depend on the locale: 'P' is 80, and 80 + 32 is 112,
    // 'p'.
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch + 32) : ch; };
    if (e.size() != 3 || lower(e[0]) != 'p' || lower(e[1]) != 'd' || lower(e[2]) != 'f')
        return false;
    // The metadata is searched as text, without parsing it. The quotes belong to the pattern, so a
    // longer key such as "ocr_words_total" does not count as a match.
    return !record.metadata_json ||
           record.metadata_json->find("\"ocr_words\"") == std::string::npos;
}

// Reindexes the candidate PDFs one after another while holding the task slot. A file that fails is
// logged and counted, and the loop goes on. Vectors are saved and search caches rebuilt once,
// after the last file, since doing so per file would repeat the work for each.
Result<Json> reindex_scanned_pdfs(CommandContext& c) {
    const AppState& state = c.state;
    VANTOREL_TRY(mode_gate(state));
    constexpr TaskKey kKey = TaskKey::ReindexScannedPdfs;
    VANTOREL_ASSIGN_OR_RETURN(tasks::TaskLease lease,
                              tasks::acquire(state.background_task, c.app.events, kKey));
    // Each reindex call below dereferences the runtime, so the job ends here when there is none.
    if (!c.app.runtime) return Error("reindex_scanned_pdfs: no task runtime");
    const Database& db = *state.db;
    VANTOREL_ASSIGN_OR_RETURN(auto files, db.get_all_files());
    std::vector<std::string> paths;
    for (const FileRecord& f : files)
        if (is_scanned_pdf_candidate(f)) paths.push_back(f.path);
    const uint64_t n = paths.size();
    // Held here for the whole loop because the reindex call gets a bare pointer, which would
    // dangle if the model were released meanwhile.
    const auto embedder = state.model_slots.embedder();
    // Filled with zeros first, so that the early return for an empty list has the same three
    // fields as a full run. After a stop, `failed` and `reindexed` together can be less than
    // `total`.
    Json out = Json::object();
    out["failed"] = 0;
    out["reindexed"] = 0;
    out["total"] = n;
    // With nothing to do the job still sends a closing report of 0 of 0, but neither saves vectors
    // nor takes the search engine's lock.
    if (n == 0) {
        report(state, c.app, kKey, 0, 0);
        return out;
    }
    indexer::ReindexHost host;
    // The job uses the pipeline's own write locks, so that its writes and those of the pipeline
    // are ordered by the same locks. Without a pipeline the host keeps its default.
    if (state.pipeline) host.write_locks = state.pipeline->write_locks();
    uint64_t reindexed = 0;
    uint64_t failed = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (task_cancelled(state)) break;
        const std::string& path = paths[i];
        const std::filesystem::path name = std::filesystem::path(path).filename();
        // Sent before the work on the file, so the first of 5 files shows as 0 of 5. A path that
        // ends in a separator has no file name and is reported without one.
        report(state, c.app, kKey, i, n,
               name.empty() ? std::nullopt : std::optional<std::string>(utf8_lossy(name.native())));
        Status st = indexer::reindex_single_file(path, db, *state.vector_store, embedder.get(),
                                                 nullptr, *c.app.runtime, host);
        if (st) {
            ++reindexed;
        } else {
            VLOG_WARN(kIndexingLogTarget, "Failed to reindex {}: {}", log_escape(path),
                      st.error().message());
            ++failed;
        }
    }
    if (state.pipeline) state.pipeline->save_vectors();
    // Comes after the last write, or the keyword cache would be built from chunks that are about
    // to change. As the later local, the guard is destroyed before the lease, so the engine is
    // unlocked before the slot is given up.
    auto engine = rebuild_search_caches(state);
    report(state, c.app, kKey, n, n);
    out["failed"] = failed;
    out["reindexed"] = reindexed;
    return out;
}

// Removes stray caption words from stored chunks in two steps: a broad search in the database,
// then an exact check of each row. The reply gives the rows found as `scanned` and those rewritten
// as `updated`; a row whose write fails is simply not counted.
Result<Json> scrub_blip_artifacts_command(CommandContext& c) {
    const AppState& state = c.state;
    constexpr TaskKey kKey = TaskKey::ScrubBlipArtifacts;
    VANTOREL_ASSIGN_OR_RETURN(tasks::TaskLease lease,
                              tasks::acquire(state.background_task, c.app.events, kKey));
    const Database& db = *state.db;
    // Deliberately broad: "arafe" also occurs inside "carafe", so a row in this list is merely a
    // candidate. The spaces around " araf " keep that short form from matching inside longer
    // words.
    VANTOREL_ASSIGN_OR_RETURN(auto rows, db.find_chunks_containing({"arafed", "araffed", "araffe",
                                                                    "araffes", "arafe", " araf "}));
    const uint64_t n = rows.size();
    report(state, c.app, kKey, 0, n);
    uint64_t updated = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (task_cancelled(state)) break;
        const auto& [id, text] = rows[i];
        // Only a chunk that loses a word is written: the clean-up also rejoins white space
        // and raises the first letter, which would rewrite ordinary text holding "carafe".
        if (ml::holds_blip_artifact(text) &&
            db.update_chunk_text(id, ml::scrub_blip_artifacts(text)).ok())
            ++updated;
        // One report in 64 rows, as a row takes little time: 150 rows give reports at 0, 64 and
        // 128, besides those before and after the loop.
        if (i % 64 == 0) report(state, c.app, kKey, i, n);
    }
    auto engine = rebuild_search_caches(state);
    report(state, c.app, kKey, n, n);
    Json out = Json::object();
    out["scanned"] = n;
    out["updated"] = updated;
    return out;
}

// Asks for a repair of the image vectors and does not take the task slot. The reply is true even
// when a repair is already going on or there is no job runner, so it does not tell whether one was
// started.
Result<Json> heal_clip_vectors(CommandContext& c) {
    AppState& state = c.state;
    VANTOREL_TRY(mode_gate(state));
    // The repair itself is single flight: a start during a repair ends at once.
    if (state.heal_jobs)
        state.heal_jobs->start_clip_heal(indexer::ClipHealState{*state.db,
                                                                *state.vector_store,
                                                                *state.clip_vector_store,
                                                                state.model_slots,
                                                                state.indexing_control,
                                                                {},
                                                                state.total_ram_mb});
    return Json(true);
}

// ---- Clearing ---------------------------------------------------------------------------------

// Empties a store in memory (its dimension stays) and deletes its file; a missing file or a
// failed deletion is no error.
void empty_store(const std::optional<ml::SharedVectorStore>& store) {
    if (!store) return;
    // The lock lasts for this one statement, so the file is deleted after the store has been
    // released.
    store->lock()->entries.clear();
    std::error_code ec;
    std::filesystem::remove(store->path(), ec);
}

// Empties the caches without warming them again, unlike rebuild_search_caches: after a wipe there
// is no content to build from. Taking the lock waits for whoever is using the engine.
void invalidate_search_caches(const AppState& state) {
    if (state.search_engine) state.search_engine->lock()->invalidate_caches();
}

// Stops the watching of folders, which could otherwise bring new files into an index being
// emptied. clear_index passes false and so keeps the whole-computer roots; clear_all_data passes
// true and forgets them.
void unwatch_everything(const AppState& state, bool forget_whole_pc_roots) {
    state.file_watcher.with([&](discovery::FileWatcher* watcher) {
        if (!watcher) return;
        watcher->unwatch_all();
        if (forget_whole_pc_roots) watcher->whole_pc_roots().set({});
    });
}

// Looks at a copy of the queue, so the answer can be out of date as soon as it is returned.
bool has_active_item(const AppState& state) {
    const std::vector<QueueItem> items = state.index_queue->snapshot();
    return std::any_of(items.begin(), items.end(),
                       [](const QueueItem& item) { return item.is_active(); });
}

// Either sign alone counts as a run; clear_index goes ahead only when the activity flag is down
// and no queue item is active.
bool run_in_progress(const AppState& state) {
    return state.summary_activity->load() || has_active_item(state);
}

// Empties the indexed content but refuses while work is going on, where clear_all_data stops that
// work itself. The rows go first: if the database fails, the command returns before the vector
// stores are touched, and rows and vectors still match.
Result<Json> clear_index(CommandContext& c) {
    const AppState& state = c.state;
    // A run or a slot job would write into the emptied index; the wipe waits for neither.
    if (run_in_progress(state)) return Error(ErrorCode::busy, "indexing_in_progress");
    if (auto task = tasks::snapshot(state.background_task))
        return Error("task_already_running:" + std::string(task_key_name(task->key)));
    // Stays raised after the wipe; resume_indexing is the command that lowers it again.
    state.indexing_control.backfill_cancel->store(true);
    unwatch_everything(state, false);
    VANTOREL_TRY(state.db->clear_indexed_content());
    // The image vectors go too: ids are never reused, so kept vectors would never match a row
    // again and would still fill image hits.
    empty_store(state.vector_store);
    empty_store(state.clip_vector_store);
    invalidate_search_caches(state);
    return Json(nullptr);
}

// The record "indexing-progress" carries after a wipe.
Json reset_progress_record() {
    // Names each field with its empty value instead of leaving it out, so a listener that copies
    // fields overwrites what it showed of the last run.
    Json j = Json::object();
    j["current_file"] = nullptr;
    j["estimated_remaining_secs"] = 0;
    j["files_processed"] = 0;
    j["files_total"] = 0;
    j["progress_percent"] = 0.0;
    j["stage"] = "idle";
    return j;
}

// Waits for the slot job to see the stop, at most `limit`. The cancel is raised again in each
// slice: a job that took the slot meanwhile cleared it.
bool wait_for_slot_job(const AppState& state, std::chrono::nanoseconds limit) {
    // A limit of 120 ms is waited out in slices of about 50, 50 and 20 ms, with the cancel raised
    // before each. The steady clock keeps the deadline fixed when the system time is changed.
    const auto slice = std::chrono::milliseconds(50);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        state.background_task.task_cancel().store(true);
        const auto left = until - std::chrono::steady_clock::now();
        // At the deadline the slot is looked at once more, so a job that ended just then still
        // counts as stopped. A limit of zero raises the cancel once and answers at once.
        if (left <= std::chrono::nanoseconds::zero())
            return !tasks::snapshot(state.background_task);
        if (tasks::wait_until_free(state.background_task,
                                   std::min<std::chrono::nanoseconds>(slice, left)))
            return true;
    }
}

// Stops the work in progress and then wipes the content. Requests to stop go out to summary, chat,
// search, slot job and folder run before the first wait, so they wind down side by side. A wait
// that runs out is logged and the wipe goes on; a failed wipe of the database ends the command
// before the stores are emptied.
Result<Json> clear_all_data(CommandContext& c) {
    AppState& state = c.state;
    if (state.summary_llm) state.summary_llm->cancel_active_summary();
    if (state.chat_llm) state.chat_llm->cancel_active_qa();
    // The exchange takes the signal out of the state while reading it, so the same search is not
    // raised a second time by a later caller.
    if (auto search = state.search_cancel.exchange(std::nullopt)) search->raise();

    // Counted before the stop, which changes the queue; the number is used for the closing log
    // line. Each active item adds 1 and each other item 0.
    size_t active = 0;
    for (const QueueItem& item : state.index_queue->snapshot()) active += item.is_active();
    state.background_task.task_cancel().store(true);
    (void)stop_run_and_drop_pending(*state.index_queue, state.indexing_control);
    unwatch_everything(state, true);
    // Writers stop before the wipe: a run that has not polled its stop yet, or a slot job
    // between two items, would write into the emptied index.
    if (!state.index_queue->wait_until_none_active(state.hand_back_limit))
        VLOG_WARN(kIndexingLogTarget, "clear_all_data: the folder run did not stop within {} s",
                  std::chrono::duration_cast<std::chrono::seconds>(state.hand_back_limit).count());
    // This wait has the full limit again, so with a limit of 10 s both waits together can take
    // about 20 s.
    if (!wait_for_slot_job(state, state.hand_back_limit))
        VLOG_WARN(kIndexingLogTarget,
                  "clear_all_data: the background task did not stop within {} s",
                  std::chrono::duration_cast<std::chrono::seconds>(state.hand_back_limit).count());

    VANTOREL_TRY(state.db->clear_all_content());
    empty_store(state.vector_store);
    empty_store(state.clip_vector_store);
    invalidate_search_caches(state);
    // By now the content is gone, so a failure to shrink the database is logged and does not fail
    // the command.
    if (Status compacted = state.db->compact(); !compacted)
        VLOG_WARN(kIndexingLogTarget, "Failed to compact DB after clear_all_data: {}",
                  compacted.error().message());
    // A run still in progress keeps its stop until it hands back.
    if (!has_active_item(state)) {
        // Done only with no active item left: after a wait that ran out, setting the state to
        // running would lift the stop of a run still at work and let it write into the emptied
        // index.
        state.indexing_control.state->store(kIndexingRunning);
        state.indexing_control.ended_by_active_hours->store(0);
        state.summary_activity->store(false);
    }
    reset_summary_counts(state, c.app);
    // Each event has its own try, so a failure in the first does not hold back "data-cleared", and
    // neither turns a finished wipe into an error.
    try {
        c.app.events->emit("indexing-progress", reset_progress_record());
    } catch (...) {
    }
    try {
        c.app.events->emit("data-cleared", nullptr);
    } catch (...) {
    }
    VLOG_INFO(kIndexingLogTarget,
              "clear_all_data: wiped indexed content; preserved settings + saved_views; "
              "cancelled {} active queue path(s)",
              active);
    return Json(nullptr);
}

}  // namespace

// Lets the pause, resume and stop commands announce a stage at once instead of waiting for the
// run's next report. The last known progress is handed over together with the stage.
void emit_synthetic_indexing_progress(const AppState& state, const AppHandle& app,
                                      indexer::ProgressStage stage) {
    indexer::emit_synthetic_progress(stage, state.last_progress, *app.events);
}

// Calls the hook of the same name held in the state, not itself; while no hook is set, nothing
// happens.
void reset_summary_counts(const AppState& state, const AppHandle& app) {
    if (state.reset_summary_counts) state.reset_summary_counts(app);
}

// Binds the command names to their handlers. The four commands marked InHandler read or set a
// value in memory and use neither the database nor the index queue; commands that use the database
// are added as AsTask.
void add_indexing_commands(CommandTable& table) {
    table.add("get_index_queue", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        return queue_json(c.state.index_queue->snapshot());
    });
    table.add("promote_in_index_queue", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(auto path, c.args.required<std::string>("path"));
        return Json(c.state.index_queue->promote(path));
    });
    table.add("remove_from_index_queue", CommandRuns::AsTask,
              [](CommandContext& c) -> Result<Json> {
                  VANTOREL_ASSIGN_OR_RETURN(auto path, c.args.required<std::string>("path"));
                  const bool removed = c.state.index_queue->remove(path);
                  // The mark is cleared only for an entry that was really removed; a path the
                  // queue did not give up may belong to a run that still needs it.
                  if (removed) (void)c.state.db->set_folder_indexing_in_progress(path, false);
                  return Json(removed);
              });
    table.add("reorder_index_queue", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(auto order,
                                  c.args.required<std::vector<std::string>>("newOrder"));
        c.state.index_queue->reorder(order);
        return Json(true);
    });
    table.add("index_directory", CommandRuns::AsTask, index_directory);

    table.add("pause_indexing", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        // Pausing sets a flag and leaves the queue as it is; the reply does not wait for the run
        // to notice.
        c.state.indexing_control.state->store(kIndexingPaused);
        emit_synthetic_indexing_progress(c.state, c.app, indexer::ProgressStage::Paused);
        VLOG_INFO(kIndexingLogTarget, "Indexing paused by user");
        return Json(nullptr);
    });
    table.add("resume_indexing", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        c.state.indexing_control.state->store(kIndexingRunning);
        // Lowers the cancel that clear_index raises; without this, backfill work would still see
        // itself cancelled after a resume.
        c.state.indexing_control.backfill_cancel->store(false);
        emit_synthetic_indexing_progress(c.state, c.app, indexer::ProgressStage::Extracting);
        VLOG_INFO(kIndexingLogTarget, "Indexing resumed by user");
        return Json(nullptr);
    });
    table.add("stop_indexing", CommandRuns::AsTask, stop_indexing);
    table.add("cancel_active_indexing", CommandRuns::AsTask, cancel_active_indexing);

    table.add("get_stats", CommandRuns::AsTask, get_stats);

    table.add("get_background_task", CommandRuns::InHandler, [](CommandContext& c) -> Result<Json> {
        auto info = tasks::snapshot(c.state.background_task);
        // Null means that no job holds the slot.
        return info ? info->to_json() : Json(nullptr);
    });
    table.add("cancel_background_task", CommandRuns::InHandler,
              [](CommandContext& c) -> Result<Json> {
                  // Raises the flag and returns at once; the job lets go of the slot later, when
                  // it reaches its next check.
                  c.state.background_task.task_cancel().store(true);
                  return Json(nullptr);
              });
    table.add("heal_clip_vectors", CommandRuns::AsTask, heal_clip_vectors);
    table.add("backfill_ai_metadata", CommandRuns::AsTask, backfill_ai_metadata);
    table.add("reindex_scanned_pdfs", CommandRuns::AsTask, reindex_scanned_pdfs);
    table.add("scrub_blip_artifacts_command", CommandRuns::AsTask, scrub_blip_artifacts_command);
    table.add("clear_index", CommandRuns::AsTask, clear_index);
    table.add("clear_all_data", CommandRuns::AsTask, clear_all_data);
    table.add("get_indexing_speed", CommandRuns::InHandler, [](CommandContext& c) -> Result<Json> {
        return Json(std::string(indexing_speed::name(c.state.throttle->speed())));
    });
    table.add("set_indexing_speed", CommandRuns::AsTask, set_indexing_speed);

    table.add("get_global_active_hours", CommandRuns::AsTask, get_global_active_hours);
    table.add("set_global_active_hours", CommandRuns::AsTask, set_global_active_hours);
    table.add("get_schedule", CommandRuns::AsTask, get_schedule);
    table.add("update_schedule", CommandRuns::AsTask, update_schedule);

    table.add("get_semantic_indexing_enabled", CommandRuns::AsTask, get_semantic_indexing_enabled);
    table.add("set_semantic_indexing_enabled", CommandRuns::AsTask,
              [](CommandContext& c) -> Result<Json> {
                  VANTOREL_ASSIGN_OR_RETURN(bool enabled, c.args.required<bool>("enabled"));
                  VANTOREL_TRY(c.state.db->set_setting(settings::kSemanticIndexingEnabled,
                                                       enabled ? "true" : "false"));
                  return Json(nullptr);
              });
    table.add("get_semantic_backfill_active", CommandRuns::InHandler,
              [](CommandContext& c) -> Result<Json> {
                  const indexer::IndexerActivity& activity = *c.state.indexer_activity;
                  // The present time comes from the same activity object, so it is compared on the
                  // scale on which that object keeps its times.
                  return Json(activity.semantic_backfill_active(activity.boot_millis()));
              });
    table.add("initialize_pipeline", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        // Loads nothing: it checks that an embedder is in its slot and otherwise reports
        // unavailable. is_pipeline_ready makes the same check but answers true or false instead of
        // failing.
        if (!c.state.model_slots.embedder())
            return Error(ErrorCode::unavailable, "model not loaded");
        return Json(nullptr);
    });
    table.add("is_pipeline_ready", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        return Json(c.state.model_slots.embedder() != nullptr);
    });
    table.add("get_pending_migration", CommandRuns::AsTask, get_pending_migration);
    table.add("dismiss_pending_migration", CommandRuns::AsTask,
              [](CommandContext& c) -> Result<Json> {
                  VANTOREL_TRY(c.state.db->set_setting(settings::kPendingMigration, ""));
                  return Json(nullptr);
              });
}

}  // namespace vantorel
