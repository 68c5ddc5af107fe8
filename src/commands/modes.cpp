/*
 * Switches the app mode and stores, applies and reports the performance profile with its feature
 * switches. Mode changes go through the handle's mode switcher, with a callback that emits the new
 * mode. Profile and feature choices are written to the settings first; the handlers then pass them
 * on to the language models, the re-ranker and the background-summary state, which all live in the
 * shared application state. Applying a profile blanks the feature rows so that its defaults hold,
 * while switching one feature writes an explicit true or false.
 */
#include "commands/modes.h"

#include <array>
#include <mutex>
#include <string>

#include "chat/background_summary.h"
#include "core/settings_keys.h"
#include "core/system_info.h"
#include "llm/llm_handle.h"
#include "sched/app_mode.h"
#include "sched/mode_switch.h"
#include "sched/performance_profile.h"

namespace vantorel {

namespace {

// The unavailable code sets a part of the state that is still missing apart from an argument the
// caller got wrong.
Error modes_not_ready(const char* what) {
    return Error(ErrorCode::unavailable, std::string("state not ready: ") + what);
}

// Both the reset in apply_performance_profile and the profile query walk this array; a feature
// left out would keep its old override across a profile change and be absent from the answer.
constexpr std::array<settings::Feature, 5> kFeatures = {
    settings::Feature::Rag, settings::Feature::Summaries, settings::Feature::Rename,
    settings::Feature::Whisper, settings::Feature::Video};

// The uncaptioned images an upgrade may now caption.
constexpr const char* kMissingCaptionsSql =
    "SELECT COUNT(*) FROM files WHERE LOWER(extension) IN "
    "('jpg','jpeg','png','gif','bmp','webp','tiff','tif','heic') AND (metadata_json IS NULL OR "
    "json_extract(metadata_json, '$.ai_caption') IS NULL)";

// 1 to 3 for the three exact names, 0 for any other text.
int profile_rank(std::string_view name) {
    // The ranks serve comparison only: lite to max is 1 to 3, an upgrade, and max to balanced is 3
    // to 2, a downgrade.
    if (name == "lite") return 1;
    if (name == "balanced") return 2;
    if (name == "max") return 3;
    return 0;
}

// A failed read looks the same as a setting that was never written, so the callers fall back to a
// default instead of failing.
settings::Stored stored(const Database& db, const char* key) {
    auto v = db.get_setting(key);
    return v.ok() ? *v : std::nullopt;
}

// Background summaries run only on a profile above lite and with more than 12,288 MB.
bool summaries_may_run(const AppState& state, std::string_view profile) {
    // The comparison is strict: a machine with exactly 12,288 MB is still refused.
    return profile != "lite" && state.total_ram_mb() > kLowMemoryMb;
}

// ---- App modes -------------------------------------------------------------------------------

Result<ModeSwitcher*> switcher_of(const AppHandle& app) {
    // The pointer is borrowed. The handle keeps ownership, so use it only while the handle lives.
    if (!app.modes) return modes_not_ready("mode switcher");
    return app.modes.get();
}

// Announces the new mode as soon as it is stored; the cascade announces it again when done.
std::function<void(AppMode)> announce(const AppHandle& app) {
    // The callback captures its own copy of the events pointer and no reference to the handle, so
    // it does not depend on how long the handle lives.
    return [events = app.events](AppMode next) {
        try {
            events->emit("app-mode", std::string(app_mode_name(next)));
        } catch (...) {
            // A window that is gone misses the announcement; the switch itself stands.
        }
    };
}

Result<Json> get_app_mode_body(CommandContext& c) {
    return Json(std::string(app_mode_name(c.state.app_mode.load())));
}

// The text is parsed before the switcher is asked for, so an unknown mode is reported as such even
// while the switcher is missing.
Result<Json> set_app_mode_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::string text, c.args.required<std::string>("mode"));
    const std::optional<AppMode> next = app_mode::parse(text);
    if (!next) return Error(ErrorCode::invalid_argument, "unknown mode: " + text);
    VANTOREL_ASSIGN_OR_RETURN(ModeSwitcher * modes, switcher_of(c.app));
    modes->switch_to(*next, announce(c.app));
    return Json(std::string(app_mode_name(*next)));
}

// The switcher itself picks the next mode. Reading the current mode here and then setting another
// would leave a gap for a second switch to slip in.
Result<Json> cycle_app_mode_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(ModeSwitcher * modes, switcher_of(c.app));
    const auto [previous, next] = modes->toggle(announce(c.app));
    (void)previous;
    return Json(std::string(app_mode_name(next)));
}

// ---- Profiles and features -------------------------------------------------------------------

Result<Json> get_performance_profile_body(CommandContext& c) {
    if (!c.state.db) return modes_not_ready("database");
    const Database& db = *c.state.db;
    // The switches below are worked out for this same name, so the profile and the features in one
    // answer agree.
    const std::string profile(
        performance_profile_name(effective_profile(db, c.state.recommended_profile)));
    Json features = Json::object();
    // Each switch is decided from the profile and the feature's own row; a row that is missing or
    // unreadable arrives as an empty optional.
    for (settings::Feature f : kFeatures)
        features[std::string(feature_name(f))] =
            settings::read_feature_enabled(f, profile, stored(db, settings::feature_key(f)));
    Json out = Json::object();
    out["profile"] = profile;
    out["features"] = std::move(features);
    return out;
}

Result<Json> set_performance_profile_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::string profile, c.args.required<std::string>("profile"));
    VANTOREL_ASSIGN_OR_RETURN(std::optional<std::string> source,
                              c.args.optional<std::string>("source"));
    // The view points into `source`, which outlives the call below. Without a source it stays
    // empty and the choice counts as the user's.
    std::optional<std::string_view> from;
    if (source) from = *source;
    VANTOREL_TRY(apply_performance_profile(c.state, c.app, profile, from));
    return Json(nullptr);
}

Result<Json> set_feature_enabled_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::string name, c.args.required<std::string>("feature"));
    VANTOREL_ASSIGN_OR_RETURN(bool enabled, c.args.required<bool>("enabled"));
    const std::optional<settings::Feature> feature = feature_from_name(name);
    if (!feature) return Error("Unknown feature: " + name);
    if (!c.state.db) return modes_not_ready("database");
    const Database& db = *c.state.db;
    // A failed write returns here, before any running work is cancelled or the summary state is
    // changed.
    VANTOREL_TRY(db.set_setting(settings::feature_key(*feature), enabled ? "true" : "false"));
    // Switching Rag off also ends the answer in flight; switching it on needs nothing beyond the
    // stored row.
    if (!enabled && *feature == settings::Feature::Rag && c.state.chat_llm)
        c.state.chat_llm->cancel_active_qa();
    if (*feature == settings::Feature::Summaries) {
        if (!enabled && c.state.summary_llm) c.state.summary_llm->cancel_active_summary();
        const std::string profile = stored(db, settings::kPerformanceProfile).value_or("");
        // The switch alone does not start summaries: on lite, or with too little memory, the state
        // is set to off although the row says true.
        chat::set_enabled_with_emit(c.app.events, c.state.summary_state,
                                    enabled && summaries_may_run(c.state, profile));
    }
    return Json(nullptr);
}

}  // namespace

Status apply_performance_profile(AppState& state, const AppHandle& app, std::string_view profile,
                                 std::optional<std::string_view> source) {
    // Parsing and the database check come before the lock, so a bad name fails without waiting for
    // another run to finish.
    VANTOREL_ASSIGN_OR_RETURN(PerformanceProfile parsed, performance_profile_from_str(profile));
    if (!state.db) return modes_not_ready("database");
    const Database& db = *state.db;
    // Made from the parsed value rather than the caller's text, so the setting, the models and the
    // rank comparison all see one spelling.
    const std::string name(performance_profile_name(parsed));
    // A user's choice and the automatic tier may come at once: without the lock their writes
    // and hand-overs could interleave and leave the setting on one profile, a model on the other.
    std::lock_guard lock(*state.profile_lock);

    (void)db.set_setting(settings::kPerformanceProfileSource,
                         source && *source == "auto" ? "auto" : "user");
    // Must be read before the next write replaces it; the upgrade or downgrade below is judged
    // against it.
    const std::string previous = stored(db, settings::kPerformanceProfile).value_or("");
    // Of all the writes here only this one can fail the call; errors from the others are ignored.
    VANTOREL_TRY(db.set_setting(settings::kPerformanceProfile, name));
    // Comes after the profile's own write, so that a failure there leaves the user's switches as
    // they were.
    for (settings::Feature f : kFeatures) (void)db.set_setting(settings::feature_key(f), "");

    // A model missing from the state is skipped. The summary model gets a profile derived from the
    // name, not the name itself.
    if (state.chat_llm) state.chat_llm->set_profile(name);
    if (state.summary_llm) state.summary_llm->set_profile(llm::summary_profile_for(name));
    if (state.reranker) state.reranker->set_profile(name);

    // The first profile ever stored has nothing to be compared with and leaves no notice. Choosing
    // the same profile again has equal ranks, so a notice already pending stays.
    if (!previous.empty()) {
        const int before = profile_rank(previous);
        const int after = profile_rank(name);
        if (after > before) {
            // Going from lite to max with 40 uncaptioned images stores from "lite",
            // missing_captions 40 and to "max". If the count fails, the notice is still left, with
            // 0.
            auto counted = db.query_int(kMissingCaptionsSql);
            Json notice = Json::object();
            notice["from"] = previous;
            notice["missing_captions"] = counted.ok() ? *counted : 0;
            notice["to"] = name;
            (void)db.set_setting(settings::kPendingMigration, notice.dump());
        } else if (after < before) {
            (void)db.set_setting(settings::kPendingMigration, "");
        }
    }

    // The feature rows were just reset, so the profile and the memory decide alone and no row is
    // read.
    chat::set_enabled_with_emit(app.events, state.summary_state, summaries_may_run(state, name));
    // Summaries are switched off above before the running one is cancelled; the other way round, a
    // new one could start in between.
    if (parsed == PerformanceProfile::Lite) {
        if (state.summary_llm) state.summary_llm->cancel_active_summary();
        if (state.chat_llm) state.chat_llm->cancel_active_qa();
    }
    return {};
}

// The pages call these commands by name, so a name changed here must change there as well.
void add_modes_commands(CommandTable& table) {
    table.add("get_app_mode", CommandRuns::AsTask, get_app_mode_body);
    table.add("set_app_mode", CommandRuns::AsTask, set_app_mode_body);
    table.add("cycle_app_mode", CommandRuns::AsTask, cycle_app_mode_body);
    table.add("get_performance_profile", CommandRuns::AsTask, get_performance_profile_body);
    table.add("set_performance_profile", CommandRuns::AsTask, set_performance_profile_body);
    table.add("set_feature_enabled", CommandRuns::AsTask, set_feature_enabled_body);
}

}  // namespace vantorel
