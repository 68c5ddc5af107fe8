#include "commands/indexing.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "commands/folder_path_rule.h"
#include "commands/run_stop.h"
#include "core/logging.h"
#include "db/settings_keys.h"
#include "indexer/indexer_activity.h"
#include "indexer/progress_relay.h"
#include "ml/caption_text.h"
#include "sched/active_hours.h"
#include "sched/app_mode.h"
#include "sched/resource_governor.h"

namespace vantorel {

namespace {

constexpr const char* kTarget = "app_lib::commands";

// "stopping" while a run is winding down, "stopped" when none is in progress.
std::string_view stop_stage(const AppState& state) {
    return state.summary_activity->load() ? "stopping" : "stopped";
}

void clear_in_progress(const AppState& state, const std::vector<std::string>& paths) {
    for (const std::string& path : paths)
        (void)state.db->set_folder_indexing_in_progress(path, false);
}

Result<Json> index_directory(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(auto path, c.args.required<std::string>("path"));
    VANTOREL_TRY(app_mode::require_allows(c.state.app_mode, "indexing"));
    VANTOREL_TRY(check_folder_path(path));
    // Rows of a folder that no row lists would be found by no folder command again.
    if (!c.state.db->folder_id_by_path(path))
        return Error("not a registered folder: " + log_escape(path));
    return Json(c.state.index_queue->enqueue_at(path, std::nullopt));
}

Result<Json> stop_indexing(CommandContext& c) {
    const std::vector<std::string> paths =
        stop_run_and_drop_pending(*c.state.index_queue, c.state.indexing_control);
    clear_in_progress(c.state, paths);
    reset_summary_counts(c.state, c.app);
    const std::string_view stage = stop_stage(c.state);
    emit_synthetic_indexing_progress(c.state, c.app, stage);
    VLOG_INFO(kTarget, "Indexing stop requested by user (queue cleared; ack={})", stage);
    return Json(nullptr);
}

Result<Json> cancel_active_indexing(CommandContext& c) {
    const std::vector<std::string> paths =
        stop_active_run(*c.state.index_queue, c.state.indexing_control);
    clear_in_progress(c.state, paths);
    reset_summary_counts(c.state, c.app);
    const std::string_view stage = stop_stage(c.state);
    emit_synthetic_indexing_progress(c.state, c.app, stage);
    VLOG_INFO(kTarget, "Active folder indexing cancel requested (queue continues; ack={})", stage);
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
    return store.last_count().value_or(static_cast<uint64_t>(std::max<int64_t>(0, chunk_count)));
}

Result<Json> get_stats(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(IndexStats stats, c.state.db->get_stats(c.state.app_data_dir));
    Json out = Json::object();
    out["chunk_count"] = stats.chunk_count;
    out["file_count"] = stats.file_count;
    out["folder_count"] = stats.folder_count;
    out["index_size_bytes"] = stats.index_size_bytes;
    out["last_indexed"] = stats.last_indexed ? Json(*stats.last_indexed) : Json(nullptr);
    out["vector_count"] = c.state.vector_store
                              ? vector_count(*c.state.vector_store, stats.chunk_count)
                              : static_cast<uint64_t>(stats.chunk_count);
    return out;
}

// ---- Speed ----------------------------------------------------------------------------------

Result<Json> set_indexing_speed(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(auto text, c.args.required<std::string>("speed"));
    const std::optional<IndexingSpeed> speed = indexing_speed::parse(text);
    if (!speed)
        return make_error("invalid indexing speed {} (expected auto | quiet | balanced | fast)",
                          ml::quoted_debug(text));
    // Applied and announced first: a failed write leaves the new level in force until the end
    // of the process.
    const std::string name(indexing_speed::name(*speed));
    c.state.throttle->set_speed(*speed);
    try {
        c.app.events->emit("indexing-speed", Json(name));
    } catch (...) {
    }
    VLOG_INFO(kTarget, "[governor] indexing speed <- {}", name);
    VANTOREL_TRY(c.state.db->set_setting(settings::kIndexingSpeed, name));
    return Json(nullptr);
}

// ---- Active hours and schedule ----------------------------------------------------------------

constexpr int64_t kLastMinute = 1439;
constexpr int64_t kDefaultIntervalHours = 24;
constexpr size_t kMaxScheduleTimeBytes = 64;

Result<Json> set_global_active_hours(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(bool enabled, c.args.required<bool>("enabled"));
    VANTOREL_ASSIGN_OR_RETURN(int64_t start, c.args.required<int64_t>("startMin"));
    VANTOREL_ASSIGN_OR_RETURN(int64_t end, c.args.required<int64_t>("endMin"));
    Json window = Json::object();
    window["enabled"] = enabled;
    window["end"] = std::clamp<int64_t>(end, 0, kLastMinute);
    window["start"] = std::clamp<int64_t>(start, 0, kLastMinute);
    VANTOREL_TRY(c.state.db->set_setting(settings::kActiveHoursGlobal, dump_json(window)));
    c.state.index_queue->signal();
    return Json(nullptr);
}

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
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return kDefaultIntervalHours;
    // Parsed with its sign so that the most negative value fits.
    const std::string signed_text = (negative ? "-" : "") + std::string(text);
    int64_t value = 0;
    const auto [end, err] =
        std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (err != std::errc() || end != signed_text.data() + signed_text.size())
        return kDefaultIntervalHours;
    return value;
}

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
    out["time"] = time.value_or("02:00");
    return out;
}

Result<Json> update_schedule(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(bool enabled, c.args.required<bool>("enabled"));
    VANTOREL_ASSIGN_OR_RETURN(int64_t interval, c.args.required<int64_t>("intervalHours"));
    VANTOREL_ASSIGN_OR_RETURN(auto time, c.args.required<std::string>("time"));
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
    VANTOREL_ASSIGN_OR_RETURN(auto stored,
                              c.state.db->get_setting(settings::kSemanticIndexingEnabled));
    return Json(settings::read_semantic_indexing_enabled(stored));
}

Result<Json> get_pending_migration(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(auto stored, c.state.db->get_setting(settings::kPendingMigration));
    if (!stored || stored->empty()) return Json(nullptr);
    return parse_json(*stored, "pending migration");
}

}  // namespace

void emit_synthetic_indexing_progress(const AppState& state, const AppHandle& app,
                                      std::string_view stage) {
    indexer::emit_synthetic_progress(stage, state.last_progress, *app.events);
}

void reset_summary_counts(const AppState& state, const AppHandle& app) {
    if (state.reset_summary_counts) state.reset_summary_counts(app);
}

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
        c.state.indexing_control.state->store(kIndexingPaused);
        emit_synthetic_indexing_progress(c.state, c.app, "paused");
        VLOG_INFO(kTarget, "Indexing paused by user");
        return Json(nullptr);
    });
    table.add("resume_indexing", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        c.state.indexing_control.state->store(kIndexingRunning);
        c.state.indexing_control.backfill_cancel->store(false);
        emit_synthetic_indexing_progress(c.state, c.app, "extracting");
        VLOG_INFO(kTarget, "Indexing resumed by user");
        return Json(nullptr);
    });
    table.add("stop_indexing", CommandRuns::AsTask, stop_indexing);
    table.add("cancel_active_indexing", CommandRuns::AsTask, cancel_active_indexing);

    table.add("get_stats", CommandRuns::AsTask, get_stats);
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
                  return Json(activity.semantic_backfill_active(activity.boot_millis()));
              });
    table.add("initialize_pipeline", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        if (!c.state.model_slots.embedder()) return Error("model not loaded");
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
