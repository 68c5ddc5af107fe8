/*
 * Keeps the list of command names as compile-time data and answers two questions on it: what the
 * names are, and whether a given name is one of them. CommandTable::add asserts membership, so in
 * a build with assertions a new command has to be entered here before its body can be registered.
 * Being listed does not mean that a body exists; CommandTable::find decides that.
 */
#include "commands/command_names.h"

#include <algorithm>
#include <array>

namespace vantorel {

namespace {

// The size is written out and has to follow the entries, which now fill it exactly. One entry too
// many does not compile, but a name removed without lowering the number leaves an empty
// string_view at the end, and is_command_name("") would then be true. The order has no effect on
// the result of a lookup, which scans from the front; the groups are there for the reader.
constexpr std::array<std::string_view, 150> kNames = {
    // Windows, tray, Services hand-over and developer hooks of the shell.
    "show_search_overlay", "dismiss_overlay", "open_main_window", "quit_app", "list_monitors",
    "get_overlay_monitor", "set_overlay_monitor", "show_tray_popup", "hide_tray_popup",
    "take_pending_service_query", "dev_driver_result",
    // Folders and indexing control.
    "add_folder", "add_folder_scheduled", "add_folder_scoped", "add_whole_pc", "apply_type_groups",
    "backfill_ai_metadata", "cancel_active_indexing", "cancel_background_task", "clear_all_data",
    "clear_index", "dismiss_pending_migration", "estimate_scope", "get_background_task",
    "get_disabled_extensions", "get_extension_counts", "get_folder_extension_breakdown",
    "get_folders", "get_global_active_hours", "get_home_folder_roots", "get_index_queue",
    "get_indexing_speed", "get_pending_migration", "get_schedule", "get_semantic_backfill_active",
    "get_semantic_indexing_enabled", "get_stats", "get_type_groups", "get_watcher_status",
    "heal_clip_vectors", "index_directory", "initialize_pipeline", "is_pipeline_ready",
    "pause_indexing", "promote_in_index_queue", "reindex_scanned_pdfs", "remove_folder",
    "remove_from_index_queue", "reorder_index_queue", "resume_indexing",
    "scrub_blip_artifacts_command", "set_app_watcher_enabled", "set_disabled_extensions",
    "set_folder_watcher_enabled", "set_global_active_hours", "set_indexing_speed",
    "set_semantic_indexing_enabled", "stop_indexing", "update_folder_active_hours",
    "update_folder_ai_flags", "update_folder_priority", "update_schedule",
    // Search, files and previews.
    "analyze_query", "caption_image", "clear_search_history", "decode_audio_preview", "delete_view",
    "find_all_duplicates", "find_duplicates", "find_similar_files", "generate_exotic_thumbnail",
    "get_distinct_metadata_values", "get_file_chunks", "get_file_metadata", "get_image_thumbnail",
    "get_ocr_words", "get_recent_files", "get_search_history", "get_search_prefs", "list_views",
    "open_file", "open_file_at_page", "open_folder", "quick_look", "read_sheet_window",
    "rename_file", "save_view", "search", "set_search_prefs", "suggest_rename", "trash_files",
    // Questions, chat jobs and background summaries.
    "cancel_active_llm_work", "cancel_chat_job", "delete_chat_conversation", "enqueue_chat",
    "get_background_summary_state", "get_chat_conversation", "get_summary_interrupt_count",
    "list_recent_chat_conversations", "pause_background_summary", "qa_query",
    "regenerate_all_summaries", "resume_background_summary", "stop_background_summary",
    "suggest_followups", "summarize_file",
    // Settings, app modes and models.
    "cycle_app_mode", "download_cuda_pack", "ensure_llm_loaded", "full_disk_access_granted",
    "get_app_mode", "get_cuda_pack_status", "get_hardware_info", "get_hotkey_gate_status",
    "get_hotkey_press_count", "get_media_transcription_available", "get_mode_toggle_hotkey",
    "get_model_info", "get_model_loaded_status", "get_model_status", "get_performance_profile",
    "get_settings", "get_setup_completed", "get_update_channel", "llm_load", "llm_status",
    "llm_unload", "load_custom_model", "open_full_disk_access_settings", "remove_cuda_pack",
    "retry_model_download", "revert_to_default_model", "set_app_mode", "set_feature_enabled",
    "set_hotkey_gate_setup_complete", "set_mode_toggle_hotkey", "set_performance_profile",
    "set_setup_completed", "set_update_channel", "toggle_gpu", "update_hotkeys", "update_settings",
    // Diagnostics, reports and the performance audit.
    "build_diagnostics_preview", "dev_verify_log", "dev_verify_mode", "mark_panic_seen",
    "open_data_folder", "open_log_folder", "panic_log_status", "submit_bug_report"};

}  // namespace

// The view points at static storage, so it stays valid for the whole run and callers need not copy
// it; the names come in table order.
std::span<const std::string_view> all_command_names() {
    return kNames;
}

// Compares whole names, case included, until one matches: "search" is found, "Search" and
// "search_" are not. An unknown name costs a pass over all 150 entries.
bool is_command_name(std::string_view name) {
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

}  // namespace vantorel
