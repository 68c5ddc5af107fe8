/*
 * Answers, from fixed tables, whether a window with a given label may call a given operation.
 * Calls come in two kinds: shell operations, told apart by their "plugin:" prefix through
 * is_shell_operation and checked by window_may_call, and the application's own commands, checked
 * by window_may_call_command. Shell operations share one list for all known windows, while each
 * command row carries its own window list. The remaining functions list the tables' contents and
 * word a refusal. Nothing here changes after compilation, so the functions can be called in any
 * order and their results depend on the arguments alone.
 */
#include "app/window_permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vantorel {

namespace {

// Labels are compared whole and case-sensitively, so "Main" would not match "main". A label added
// here gains every operation in kGrants and, through kAppWindows, every command row that uses that
// list. The array size has to grow with it.
constexpr std::array<std::string_view, 3> kWindows = {"main", "search", "tray-popup"};

// The size is written out by hand. One entry too many fails to compile, but one too few compiles
// and leaves an empty string at the end, which would then match an empty operation name. Change
// the number together with the list.
constexpr std::array<std::string_view, 29> kGrants = {
    // Events between the back end and the pages; the window's own focus changes.
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    // The folder picker.
    "plugin:dialog|open",
    // The application's version and data folder; the update server's origin (the pages fetch
    // the update manifest's extras from it).
    "plugin:app|version",
    "plugin:app|update_origin",
    "plugin:path|resolve_directory",
    // Links handed to the default application.
    "plugin:shell|open",
    // Updates and the restart after one.
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:resources|close",
    "plugin:process|restart",
    // The current window's handle: show, hide, focus, size and position.
    "plugin:window|show",
    "plugin:window|hide",
    "plugin:window|set_focus",
    "plugin:window|set_size",
    "plugin:window|is_visible",
    "plugin:window|is_focused",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|scale_factor",
    "plugin:window|current_monitor",
    "plugin:window|primary_monitor",
    "plugin:window|available_monitors",
};

// The application's own commands, one row per name of the command list, each with the
// windows that may call it: the three application windows, or the main window alone.
struct CommandGrant {
    // The bare command name, without the "plugin:" prefix. It has to equal the name the caller
    // passes, character for character.
    std::string_view name;
    // A view, not a copy: the array behind it must live as long as the table. Both lists used
    // below are namespace-scope constants, so this holds.
    std::span<const std::string_view> windows;
};

// Views the same array that window_may_call searches, so the command rows and the shell operations
// cannot disagree about which windows exist.
constexpr std::span<const std::string_view> kAppWindows = kWindows;
// The commands that gather and send files away answer only the main window, whose Help &
// Support page uses them: a page showing document text could otherwise send any readable file.
constexpr std::array<std::string_view, 1> kMainOnly = {"main"};
// The one-element array exists because a span needs storage to point at. Giving a row this list
// instead of kAppWindows is all it takes to restrict a command to "main".
constexpr std::span<const std::string_view> kMainWindowAlone = kMainOnly;

// Keep the names unique: the lookup stops at the first row with a matching name, so a later
// duplicate with another window list would have no effect. The count must match the rows, since a
// spare slot would be a row with an empty name and no windows, and granted_commands would list it.
constexpr std::array<CommandGrant, 150> kCommandGrants = {{
    // Windows, tray, Services hand-over and developer hooks of the shell.
    {"show_search_overlay", kAppWindows},
    {"dismiss_overlay", kAppWindows},
    {"open_main_window", kAppWindows},
    {"quit_app", kAppWindows},
    {"list_monitors", kAppWindows},
    {"get_overlay_monitor", kAppWindows},
    {"set_overlay_monitor", kAppWindows},
    {"show_tray_popup", kAppWindows},
    {"hide_tray_popup", kAppWindows},
    {"take_pending_service_query", kAppWindows},
    {"dev_driver_result", kAppWindows},
    // Folders and indexing control.
    {"add_folder", kAppWindows},
    {"add_folder_scheduled", kAppWindows},
    {"add_folder_scoped", kAppWindows},
    {"add_whole_pc", kAppWindows},
    {"apply_type_groups", kAppWindows},
    {"backfill_ai_metadata", kAppWindows},
    {"cancel_active_indexing", kAppWindows},
    {"cancel_background_task", kAppWindows},
    {"clear_all_data", kAppWindows},
    {"clear_index", kAppWindows},
    {"dismiss_pending_migration", kAppWindows},
    {"estimate_scope", kAppWindows},
    {"get_background_task", kAppWindows},
    {"get_disabled_extensions", kAppWindows},
    {"get_extension_counts", kAppWindows},
    {"get_folder_extension_breakdown", kAppWindows},
    {"get_folders", kAppWindows},
    {"get_global_active_hours", kAppWindows},
    {"get_home_folder_roots", kAppWindows},
    {"get_index_queue", kAppWindows},
    {"get_indexing_speed", kAppWindows},
    {"get_pending_migration", kAppWindows},
    {"get_schedule", kAppWindows},
    {"get_semantic_backfill_active", kAppWindows},
    {"get_semantic_indexing_enabled", kAppWindows},
    {"get_stats", kAppWindows},
    {"get_type_groups", kAppWindows},
    {"get_watcher_status", kAppWindows},
    {"heal_clip_vectors", kAppWindows},
    {"index_directory", kAppWindows},
    {"initialize_pipeline", kAppWindows},
    {"is_pipeline_ready", kAppWindows},
    {"pause_indexing", kAppWindows},
    {"promote_in_index_queue", kAppWindows},
    {"reindex_scanned_pdfs", kAppWindows},
    {"remove_folder", kAppWindows},
    {"remove_from_index_queue", kAppWindows},
    {"reorder_index_queue", kAppWindows},
    {"resume_indexing", kAppWindows},
    {"scrub_blip_artifacts_command", kAppWindows},
    {"set_app_watcher_enabled", kAppWindows},
    {"set_disabled_extensions", kAppWindows},
    {"set_folder_watcher_enabled", kAppWindows},
    {"set_global_active_hours", kAppWindows},
    {"set_indexing_speed", kAppWindows},
    {"set_semantic_indexing_enabled", kAppWindows},
    {"stop_indexing", kAppWindows},
    {"update_folder_active_hours", kAppWindows},
    {"update_folder_ai_flags", kAppWindows},
    {"update_folder_priority", kAppWindows},
    {"update_schedule", kAppWindows},
    // Search, files and previews.
    {"analyze_query", kAppWindows},
    {"caption_image", kAppWindows},
    {"clear_search_history", kAppWindows},
    {"decode_audio_preview", kAppWindows},
    {"delete_view", kAppWindows},
    {"find_all_duplicates", kAppWindows},
    {"find_duplicates", kAppWindows},
    {"find_similar_files", kAppWindows},
    {"generate_exotic_thumbnail", kAppWindows},
    {"get_distinct_metadata_values", kAppWindows},
    {"get_file_chunks", kAppWindows},
    {"get_file_metadata", kAppWindows},
    {"get_image_thumbnail", kAppWindows},
    {"get_ocr_words", kAppWindows},
    {"get_recent_files", kAppWindows},
    {"get_search_history", kAppWindows},
    {"get_search_prefs", kAppWindows},
    {"list_views", kAppWindows},
    {"open_file", kAppWindows},
    {"open_file_at_page", kAppWindows},
    {"open_folder", kAppWindows},
    {"quick_look", kAppWindows},
    {"read_sheet_window", kAppWindows},
    {"rename_file", kAppWindows},
    {"save_view", kAppWindows},
    {"search", kAppWindows},
    {"set_search_prefs", kAppWindows},
    {"suggest_rename", kAppWindows},
    {"trash_files", kAppWindows},
    // Questions, chat jobs and background summaries.
    {"cancel_active_llm_work", kAppWindows},
    {"cancel_chat_job", kAppWindows},
    {"delete_chat_conversation", kAppWindows},
    {"enqueue_chat", kAppWindows},
    {"get_background_summary_state", kAppWindows},
    {"get_chat_conversation", kAppWindows},
    {"get_summary_interrupt_count", kAppWindows},
    {"list_recent_chat_conversations", kAppWindows},
    {"pause_background_summary", kAppWindows},
    {"qa_query", kAppWindows},
    {"regenerate_all_summaries", kAppWindows},
    {"resume_background_summary", kAppWindows},
    {"stop_background_summary", kAppWindows},
    {"suggest_followups", kAppWindows},
    {"summarize_file", kAppWindows},
    // Settings, app modes and models.
    {"cycle_app_mode", kAppWindows},
    {"download_cuda_pack", kAppWindows},
    {"ensure_llm_loaded", kAppWindows},
    {"full_disk_access_granted", kAppWindows},
    {"get_app_mode", kAppWindows},
    {"get_cuda_pack_status", kAppWindows},
    {"get_hardware_info", kAppWindows},
    {"get_hotkey_gate_status", kAppWindows},
    {"get_hotkey_press_count", kAppWindows},
    {"get_media_transcription_available", kAppWindows},
    {"get_mode_toggle_hotkey", kAppWindows},
    {"get_model_info", kAppWindows},
    {"get_model_loaded_status", kAppWindows},
    {"get_model_status", kAppWindows},
    {"get_performance_profile", kAppWindows},
    {"get_settings", kAppWindows},
    {"get_setup_completed", kAppWindows},
    {"get_update_channel", kAppWindows},
    {"llm_load", kAppWindows},
    {"llm_status", kAppWindows},
    {"llm_unload", kAppWindows},
    {"load_custom_model", kAppWindows},
    {"open_full_disk_access_settings", kAppWindows},
    {"remove_cuda_pack", kAppWindows},
    {"retry_model_download", kAppWindows},
    {"revert_to_default_model", kAppWindows},
    {"set_app_mode", kAppWindows},
    {"set_feature_enabled", kAppWindows},
    {"set_hotkey_gate_setup_complete", kAppWindows},
    {"set_mode_toggle_hotkey", kAppWindows},
    {"set_performance_profile", kAppWindows},
    {"set_setup_completed", kAppWindows},
    {"set_update_channel", kAppWindows},
    {"toggle_gpu", kAppWindows},
    {"update_hotkeys", kAppWindows},
    {"update_settings", kAppWindows},
    // Diagnostics, reports and the performance audit.
    {"build_diagnostics_preview", kMainWindowAlone},
    {"dev_verify_log", kAppWindows},
    {"dev_verify_mode", kAppWindows},
    {"mark_panic_seen", kAppWindows},
    {"open_data_folder", kAppWindows},
    {"open_log_folder", kAppWindows},
    {"panic_log_status", kAppWindows},
    {"submit_bug_report", kMainWindowAlone},
}};

}  // namespace

// Looks at the prefix alone, not at whether the operation exists or is granted.
// "plugin:window|close" counts as a shell operation although kGrants has no such entry, while
// "search" does not count as one.
bool is_shell_operation(std::string_view command) {
    return command.starts_with(kShellOperationPrefix);
}

// Both tests must pass, and the label is checked first, so an unknown window is refused whatever
// it asks for. For example, "search" may call "plugin:window|show", but "plugin:window|close" is
// refused for each window because it is not listed. False does not tell which of the two tests
// failed.
bool window_may_call(std::string_view window_label, std::string_view operation) {
    if (std::find(kWindows.begin(), kWindows.end(), window_label) == kWindows.end()) return false;
    return std::find(kGrants.begin(), kGrants.end(), operation) != kGrants.end();
}

// The returned span points into the constant table, so it stays valid for the life of the program
// and must not be treated as a copy. It says nothing about windows, because the list is the same
// for each known one.
std::span<const std::string_view> granted_operations() {
    return kGrants;
}

// Three outcomes: "submit_bug_report" gives true for "main" and false for "search", and a name
// without a row gives nullopt. Test the contained value for permission; testing the optional
// itself only tells whether a row exists.
std::optional<bool> window_may_call_command(std::string_view window_label, std::string_view name) {
    for (const CommandGrant& grant : kCommandGrants) {
        if (grant.name != name) continue;
        // The first row with the name decides, whichever way it goes. An unknown label is in
        // neither window list and so ends in false here.
        return std::find(grant.windows.begin(), grant.windows.end(), window_label) !=
               grant.windows.end();
    }
    // Kept apart from false so that a caller can tell a name missing from the table from a window
    // that is refused.
    return std::nullopt;
}

// Builds a new vector on each call, but its elements still view the string literals of the table,
// so they outlive the vector. Commands restricted to the main window are included as well.
std::vector<std::string_view> granted_commands() {
    std::vector<std::string_view> names;
    names.reserve(kCommandGrants.size());
    for (const CommandGrant& grant : kCommandGrants) names.push_back(grant.name);
    return names;
}

// Only formats and checks nothing, so call it after a check has refused. The command name comes
// first, then the window: "submit_bug_report not allowed on window search".
std::string command_not_allowed_error(std::string_view name, std::string_view window_label) {
    return fmt::format("{} not allowed on window {}", name, window_label);
}

}  // namespace vantorel
