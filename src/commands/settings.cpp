/*
 * Turns the page's requests about settings, hot keys, the first-run gate and the update channel
 * into reads and writes of database rows, and carries some changes on to live state: the tray
 * theme, the login entry, the registered keys and the gate. The bodies fetch their arguments and
 * services first and return early when one is missing, so such a failure changes nothing. A
 * hot-key change releases the old keys, registers the new ones, updates the application state, and
 * then stores and announces the result. Defaults are supplied when a row is read, so an absent row
 * is a normal case.
 */
#include "commands/settings.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "core/settings_keys.h"
#include "core/utf8.h"
#include "platform/autostart.h"
#include "platform/global_hotkeys.h"
#include "platform/hotkey.h"

namespace vantorel {

namespace {

constexpr const char* kSettingsLogTarget = "app_lib::commands";

Error settings_not_ready(const char* what) {
    return Error(ErrorCode::unavailable, std::string("state not ready: ") + what);
}

// Hands back a Database object of the caller's own, copied out of the state, so the bodies hold no
// reference into it.
Result<Database> database_of(const AppState& state) {
    if (!state.db) return settings_not_ready("database");
    return *state.db;
}

// The pointer is borrowed: the handle keeps ownership, so it must not be kept beyond the handle's
// life. Callers may use it unchecked, because the empty case has already become an error here.
Result<HotkeyService*> registrar_of(const AppHandle& app) {
    if (!app.hotkeys) return settings_not_ready("hot keys");
    return app.hotkeys.get();
}

// A setting as the readers want it: a failed read counts as an absent row.
settings::Stored settings_stored(const Database& db, const char* key) {
    // Only get_settings_body reads through this, so one unreadable row costs the page a default
    // instead of the whole answer. The getters for single settings below return the read error.
    auto v = db.get_setting(key);
    return v.ok() ? *v : std::nullopt;
}

// The pages' chat tabs (titles, pinned file names) as one JSON text: kept in the encrypted
// database, never in the web view's own storage, which lies on disk in clear.
constexpr const char* kChatTabs = "chat_tabs";
// Counted in bytes, not characters: a text of exactly 65536 bytes is accepted, one of 65537 is
// refused.
constexpr size_t kChatTabsMaxBytes = 64 * 1024;

// The spelling that get_settings_body compares against when it reads flags back. The
// setup-complete row is the exception, being written as "1" or "0".
const char* bool_text(bool on) {
    return on ? "true" : "false";
}

// Swallows whatever the sink throws, so a failed announcement can't turn a finished change into a
// failed command. The callers use it after both the state and the rows are updated.
void emit_quietly(const AppHandle& app, const std::string& event, const Json& payload) {
    try {
        app.events->emit(event, payload);
    } catch (...) {
        // A window that is gone misses the announcement; the change itself stands.
    }
}

// ---- General settings --------------------------------------------------------------------------

Result<Json> get_settings_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(Database db, database_of(c.state));
    Json out = Json::object();
    // The stored text goes out as it is, without passing through read_theme; "system" stands in
    // only when there is no readable row.
    out["theme"] = settings_stored(db, settings::kTheme).value_or("system");
    // A stored empty hot key is shown as it is, so the settings page shows what is stored.
    out["hotkey"] = settings_stored(db, settings::kHotkey).value_or("Alt+Space");
    out["hotkey_secondary"] = settings_stored(db, settings::kHotkeySecondary).value_or("");
    out["launch_at_startup"] =
        settings::read_exactly_true(settings_stored(db, settings::kLaunchAtStartup));
    out["watcher_enabled"] =
        settings::read_watcher_enabled(settings_stored(db, settings::kWatcherEnabled));
    out["keep_open_modifier"] =
        settings::read_keep_open_modifier(settings_stored(db, settings::kKeepOpenModifier));
    // Not a stored setting but the live state of the model slots, so it can differ between two
    // calls with no setting written in between.
    out["pipeline_ready"] = c.state.model_slots.embedder() != nullptr;
    // A stored row decides alone: "true" shows the advanced settings and anything else hides them.
    // Only without a row does the answer follow whether setup was completed.
    const settings::Stored advanced = settings_stored(db, settings::kShowAdvanced);
    out["show_advanced"] =
        advanced ? *advanced == "true"
                 : settings::read_setup_completed(settings_stored(db, settings::kSetupCompleted));
    // Three answers are possible: true, false, or null for "no choice stored". An empty optional
    // compares unequal to both texts, so an absent row needs no check of its own, and a row
    // holding "1" gives null too.
    const settings::Stored report = settings_stored(db, settings::kAutoReport);
    if (report == "true" || report == "false") {
        out["auto_report"] = *report == "true";
    } else {
        out["auto_report"] = nullptr;
    }
    out["model_path"] = nullptr;
    // Sent as one string, not as nested JSON; the text isn't parsed on this side.
    out["chat_tabs"] = settings_stored(db, kChatTabs).value_or("");
    return out;
}

// Gives the number the tray callback takes: 2 for dark, 1 for light, 0 for following the system.
// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// Theme grows; until it is handled, a new value yields 0.
uint8_t tray_theme_of(const std::string& theme) {
    switch (settings::read_theme(theme)) {
        case settings::Theme::Dark:
            return 2;
        case settings::Theme::Light:
            return 1;
        case settings::Theme::System:
            break;
    }
    return 0;
}

// A partial update: a key that is absent or has the wrong JSON type is skipped without an error,
// so the page can send just what changed. For example, a theme of "dark" beside a launch flag sent
// as the string "true" stores the theme and leaves the launch setting alone.
Result<Json> update_settings_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(Json input, c.args.required<Json>("settings"));
    VANTOREL_ASSIGN_OR_RETURN(Database db, database_of(c.state));
    // Anything but an object, such as null or an array, counts as an update without keys: it
    // succeeds and writes nothing.
    if (!input.is_object()) return Json(nullptr);
    auto text_of = [&input](const char* key) -> std::optional<std::string> {
        auto it = input.find(key);
        if (it == input.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // Strictly JSON booleans: 1, 0 and "true" are ignored, not converted.
    auto flag_of = [&input](const char* key) -> std::optional<bool> {
        auto it = input.find(key);
        if (it == input.end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };
    // In this order; the first failed write ends the command, with the rows before it kept.
    if (auto theme = text_of(settings::kTheme)) {
        // The row is written first, so the tray changes only when the choice has been stored. The
        // row keeps the text as sent, while the tray gets the number derived from it.
        VANTOREL_TRY(db.set_setting(settings::kTheme, *theme));
        if (c.app.set_tray_theme) c.app.set_tray_theme(tray_theme_of(*theme));
    }
    // Only the rows change here: the text is neither parsed nor registered. The keys in force are
    // changed by update_hotkeys_body.
    for (const char* key : {settings::kHotkey, settings::kHotkeySecondary})
        if (auto text = text_of(key)) VANTOREL_TRY(db.set_setting(key, *text));
    // Stored in the form the reader returns, not as sent.
    if (auto modifier = text_of(settings::kKeepOpenModifier))
        VANTOREL_TRY(db.set_setting(settings::kKeepOpenModifier,
                                    settings::read_keep_open_modifier(*modifier)));
    if (auto on = flag_of(settings::kAutoReport))
        VANTOREL_TRY(db.set_setting(settings::kAutoReport, bool_text(*on)));
    if (auto on = flag_of(settings::kLaunchAtStartup)) {
        VANTOREL_TRY(db.set_setting(settings::kLaunchAtStartup, bool_text(*on)));
        // The row stands either way; the next start tries the entry again.
        if (Status st = apply_launch_at_startup(*on); !st)
            VLOG_WARN(kSettingsLogTarget, "Failed to apply launch_at_startup={}: {}",
                      bool_text(*on), st.error().message());
    }
    for (const char* key : {settings::kWatcherEnabled, settings::kShowAdvanced})
        if (auto on = flag_of(key)) VANTOREL_TRY(db.set_setting(key, bool_text(*on)));
    if (auto tabs = text_of(kChatTabs)) {
        // The earlier keys are already stored when this check runs. An oversized text is refused
        // whole and the previous row stays, since a shortened one would no longer be valid JSON.
        if (tabs->size() > kChatTabsMaxBytes)
            return make_error("chat_tabs is {} bytes, more than {}", tabs->size(),
                              kChatTabsMaxBytes);
        VANTOREL_TRY(db.set_setting(kChatTabs, *tabs));
    }
    return Json(nullptr);
}

// ---- Hot keys --------------------------------------------------------------------------------

Result<Json> update_hotkeys_body(CommandContext& c) {
    // Both arguments, both services and both key texts are checked before any key is released, so
    // a typing mistake leaves the current keys working.
    VANTOREL_ASSIGN_OR_RETURN(std::string primary_arg, c.args.required<std::string>("primary"));
    VANTOREL_ASSIGN_OR_RETURN(std::optional<std::string> secondary_arg,
                              c.args.optional<std::string>("secondary"));
    VANTOREL_ASSIGN_OR_RETURN(Database db, database_of(c.state));
    VANTOREL_ASSIGN_OR_RETURN(HotkeyService * registrar, registrar_of(c.app));
    const std::string primary(trim_white_space(primary_arg));
    if (primary.empty()) return Error("Primary hotkey cannot be empty");
    const std::optional<Hotkey> primary_key = parse_hotkey(primary);
    if (!primary_key) return Error("Invalid hotkey: " + primary);
    const std::string backup(trim_white_space(secondary_arg.value_or("")));
    std::optional<Hotkey> backup_key;
    if (!backup.empty()) {
        backup_key = parse_hotkey(backup);
        if (!backup_key) return Error("Invalid backup hotkey: " + backup);
        // Compared after parsing, so two spellings that parse to the same combination count as
        // equal. Without this the backup would be registered over the primary.
        if (*backup_key == *primary_key) return Error("Backup hotkey must differ from primary");
    }

    // The list's lock is held only to copy and to replace it, never across a registration.
    const std::vector<Hotkey> previous = c.state.search_hotkeys.get();
    // The old keys go first because the new pair may reuse them, as when primary and backup are
    // swapped; a key still held could not be registered anew.
    for (const Hotkey& hk : previous) registrar->unregister_hotkey(hk);
    if (!registrar->register_hotkey(*primary_key).ok()) {
        // Puts the old keys back. The list in the state and the rows haven't been touched yet, so
        // they still describe this set; a key that can't be regained is passed over.
        for (const Hotkey& hk : previous) (void)registrar->register_hotkey(hk);
        return Error("Couldn't register " + primary + ". Another app may already use it");
    }
    std::vector<Hotkey> next = {*primary_key};
    if (backup_key) {
        // A backup that can't be registered doesn't fail the command. The list then holds the
        // primary alone, because it takes only keys that were really registered.
        if (registrar->register_hotkey(*backup_key).ok()) {
            next.push_back(*backup_key);
        } else {
            VLOG_WARN(kSettingsLogTarget,
                      "Backup hotkey '{}' couldn't be registered (already in use). Primary still "
                      "active.",
                      log_escape(backup));
        }
    }
    c.state.search_hotkeys.set(std::move(next));

    // Stored after registration, so a refused primary never reaches the database. If a write
    // fails, the command returns the error and sends no event, though the new keys are already in
    // force.
    VANTOREL_TRY(db.set_setting(settings::kHotkey, primary));
    // The backup's text is stored and returned even if it wasn't registered above: with the backup
    // taken by another program, the list has one key while the rows name two.
    VANTOREL_TRY(db.set_setting(settings::kHotkeySecondary, backup));
    Json out = Json::object();
    out["primary"] = primary;
    out["secondary"] = backup;
    emit_quietly(c.app, "hotkey-changed", out);
    return out;
}

Result<Json> get_mode_toggle_hotkey_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(Database db, database_of(c.state));
    // A failed read is returned as an error; the default is for an absent row only.
    VANTOREL_ASSIGN_OR_RETURN(settings::Stored v, db.get_setting(settings::kModeToggleHotkey));
    return Json(v.value_or("Alt+Shift+Space"));
}

Result<Json> set_mode_toggle_hotkey_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::string arg, c.args.required<std::string>("hotkey"));
    VANTOREL_ASSIGN_OR_RETURN(Database db, database_of(c.state));
    VANTOREL_ASSIGN_OR_RETURN(HotkeyService * registrar, registrar_of(c.app));
    const std::string text(trim_white_space(arg));
    if (text.empty()) return Error("Mode-toggle hotkey cannot be empty");
    const std::optional<Hotkey> key = parse_hotkey(text);
    if (!key) return Error("Invalid hotkey: " + text);

    // Empty while no mode-toggle key is set; then there is nothing to release here and nothing to
    // restore if the registration fails.
    const std::optional<Hotkey> old = c.state.mode_toggle_hotkey.get();
    if (old) registrar->unregister_hotkey(*old);
    if (Status st = registrar->register_hotkey(*key); !st) {
        if (old) (void)registrar->register_hotkey(*old);
        return Error("Couldn't register " + text + " (" + st.error().message() +
                     "). Another app may already use it");
    }
    // Reached only once the new key is registered; on failure the state and the row both keep the
    // old one.
    c.state.mode_toggle_hotkey.set(*key);
    VANTOREL_TRY(db.set_setting(settings::kModeToggleHotkey, text));
    // The same event as for the search keys, but with a different field, so a listener must look
    // at which fields are present.
    emit_quietly(c.app, "hotkey-changed", Json{{"mode_toggle", text}});
    return Json(nullptr);
}

// ---- The first-run gate ----------------------------------------------------------------------

Result<Json> gate_status_body(CommandContext& c) {
    // Looks at the list in place through the callback instead of copying it. The three answers are
    // read one after another, so they aren't a single snapshot.
    const bool registered =
        c.state.search_hotkeys.with([](const std::vector<Hotkey>& list) { return !list.empty(); });
    const HotkeyGate& gate = *c.state.hotkey_gate;
    Json out = Json::object();
    out["press_count"] = gate.press_count();
    out["setup_complete"] = gate.setup_complete();
    out["search_hotkey_registered"] = registered;
    return out;
}

Result<Json> set_gate_complete_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(bool complete, c.args.required<bool>("complete"));
    // Moves the live gate only and writes no row; set_setup_completed_body does both.
    c.state.hotkey_gate->set_setup_complete(complete);
    VLOG_INFO(kSettingsLogTarget, "[hotkey-gate] setup_complete <- {}", bool_text(complete));
    return Json(nullptr);
}

Result<Json> get_setup_completed_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(Database db, database_of(c.state));
    VANTOREL_ASSIGN_OR_RETURN(settings::Stored v, db.get_setting(settings::kSetupCompleted));
    return Json(settings::read_setup_completed(v));
}

Result<Json> set_setup_completed_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(bool completed, c.args.required<bool>("completed"));
    VANTOREL_ASSIGN_OR_RETURN(Database db, database_of(c.state));
    // The gate follows at once, whether or not the row can be written.
    c.state.hotkey_gate->set_setup_complete(completed);
    // This row is also what get_settings_body falls back on for the advanced view, so its format
    // must stay one that read_setup_completed understands.
    VANTOREL_TRY(db.set_setting(settings::kSetupCompleted, completed ? "1" : "0"));
    return Json(nullptr);
}

// ---- Update channel and disk access ----------------------------------------------------------

Result<Json> get_update_channel_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(Database db, database_of(c.state));
    VANTOREL_ASSIGN_OR_RETURN(settings::Stored v, db.get_setting(settings::kUpdateChannel));
    return Json(v.value_or("stable"));
}

Result<Json> set_update_channel_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::string channel, c.args.required<std::string>("channel"));
    VANTOREL_ASSIGN_OR_RETURN(Database db, database_of(c.state));
    // Normalised on the way in, which is why the getter can return the row without checking it.
    VANTOREL_TRY(
        db.set_setting(settings::kUpdateChannel, settings::normalize_update_channel(channel)));
    return Json(nullptr);
}

}  // namespace

// The names are what callers look the commands up by, so they must not change on one side alone.
// The bodies capture nothing and get the state and handle from the context of each call.
void add_settings_commands(CommandTable& table) {
    table.add("get_settings", CommandRuns::AsTask, get_settings_body);
    table.add("update_settings", CommandRuns::AsTask, update_settings_body);
    table.add("update_hotkeys", CommandRuns::AsTask, update_hotkeys_body);
    table.add("get_mode_toggle_hotkey", CommandRuns::AsTask, get_mode_toggle_hotkey_body);
    table.add("set_mode_toggle_hotkey", CommandRuns::AsTask, set_mode_toggle_hotkey_body);
    table.add("get_hotkey_gate_status", CommandRuns::AsTask, gate_status_body);
    table.add("get_hotkey_press_count", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        return Json(c.state.hotkey_gate->press_count());
    });
    table.add("set_hotkey_gate_setup_complete", CommandRuns::AsTask, set_gate_complete_body);
    table.add("get_setup_completed", CommandRuns::AsTask, get_setup_completed_body);
    table.add("set_setup_completed", CommandRuns::AsTask, set_setup_completed_body);
    table.add("get_update_channel", CommandRuns::AsTask, get_update_channel_body);
    table.add("set_update_channel", CommandRuns::AsTask, set_update_channel_body);
    // This desktop has no Full Disk Access: every readable file is readable already, and there
    // is no settings page to open.
    table.add("full_disk_access_granted", CommandRuns::InHandler,
              [](CommandContext&) -> Result<Json> { return Json(true); });
    table.add("open_full_disk_access_settings", CommandRuns::InHandler,
              [](CommandContext&) -> Result<Json> { return Json(nullptr); });
}

}  // namespace vantorel
