// The settings keys and how each is read: every user preference and small piece of state is
// one text value per key in the settings table; a reader turns an absent, empty or
// unrecognised value into the key's default and never rewrites a bad value. Pure functions
// over the stored text (std::nullopt when the key has no row or its read failed); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vantorel::settings {

// Keys.
inline constexpr const char* kTheme = "theme";
inline constexpr const char* kHotkey = "hotkey";
inline constexpr const char* kHotkeySecondary = "hotkey_secondary";
inline constexpr const char* kModeToggleHotkey = "mode_toggle_hotkey";
inline constexpr const char* kKeepOpenModifier = "keep_open_modifier";
inline constexpr const char* kLaunchAtStartup = "launch_at_startup";
inline constexpr const char* kWatcherEnabled = "watcher_enabled";
inline constexpr const char* kShowAdvanced = "show_advanced";
inline constexpr const char* kSetupCompleted = "setup_completed";
inline constexpr const char* kHasLaunchedBefore = "has_launched_before";
inline constexpr const char* kAutoReport = "auto_report";
inline constexpr const char* kAutoReportLastAt = "auto_report_last_at";
inline constexpr const char* kPanicSeenAt = "panic_seen_at";
inline constexpr const char* kAppMode = "app_mode";
inline constexpr const char* kPerformanceProfile = "performance_profile";
inline constexpr const char* kPerformanceProfileSource = "performance_profile_source";
inline constexpr const char* kIndexingSpeed = "indexing_speed";
inline constexpr const char* kActiveHoursGlobal = "active_hours_global";
inline constexpr const char* kFirstIndexNotified = "first_index_notified";
inline constexpr const char* kGpuEnabled = "gpu_enabled";
inline constexpr const char* kCustomModelPath = "custom_model_path";
inline constexpr const char* kOverlayMonitor = "overlay_monitor";
inline constexpr const char* kUpdateChannel = "update_channel";
inline constexpr const char* kSemanticIndexingEnabled = "semantic_indexing_enabled";
inline constexpr const char* kSearchPrefs = "search_prefs";
inline constexpr const char* kDisabledExtensions = "disabled_extensions";
inline constexpr const char* kPendingMigration = "pending_migration";
inline constexpr const char* kBgSummaryStopped = "bg_summary_stopped";
inline constexpr const char* kFeatureRagEnabled = "feature_rag_enabled";
inline constexpr const char* kFeatureSummariesEnabled = "feature_summaries_enabled";
inline constexpr const char* kFeatureRenameEnabled = "feature_rename_enabled";
inline constexpr const char* kFeatureWhisperEnabled = "feature_whisper_enabled";
inline constexpr const char* kFeatureVideoEnabled = "feature_video_enabled";
inline constexpr const char* kScheduleEnabled = "schedule_enabled";
inline constexpr const char* kScheduleIntervalHours = "schedule_interval_hours";
inline constexpr const char* kScheduleTime = "schedule_time";
inline constexpr const char* kScheduleLastRun = "schedule_last_run";
inline constexpr const char* kAppDataDir = "app_data_dir";

using Stored = std::optional<std::string>;

enum class Theme { System, Light, Dark };
Theme read_theme(const Stored& v);  // "dark" and "light" exactly; anything else: System

std::string read_hotkey(const Stored& v);  // absent or empty: "Alt+Space"
// No second key when absent, empty, or equal to the primary hot key.
std::optional<std::string> read_hotkey_secondary(const Stored& v, std::string_view primary);
std::string read_mode_toggle_hotkey(const Stored& v);  // absent or empty: "Alt+Shift+Space"
std::string read_keep_open_modifier(const Stored& v);  // "alt" exactly, else "shift"

// On only for exactly "true": launch_at_startup, show_advanced, auto_report,
// schedule_enabled, bg_summary_stopped.
bool read_exactly_true(const Stored& v);
// watcher_enabled: a missing key counts as on; a stored value only for exactly "true".
bool read_watcher_enabled(const Stored& v);
bool read_setup_completed(const Stored& v);  // exactly "1"
// gpu_enabled: off only for exactly "false".
bool read_gpu_enabled(const Stored& v);
// semantic_indexing_enabled: off only for "0" and "false".
bool read_semantic_indexing_enabled(const Stored& v);

// indexing_speed trimmed: "auto", "quiet", "balanced" or "fast"; anything else "auto".
std::string read_indexing_speed(const Stored& v);
// update_channel: "beta" exactly, else "stable"; and the text a write stores for an input.
std::string read_update_channel(const Stored& v);
std::string normalize_update_channel(std::string_view requested);

// active_hours_global: {"enabled", "start", "end"}, minutes after local midnight. Absent,
// empty or not JSON: (0, 0, disabled). "enabled" counts only as a JSON boolean (else false);
// "start" and "end" only as integers that fit 64 signed bits (else 0; a fraction too), and
// are not clamped: a negative start is kept.
struct ActiveHours {
    int64_t start = 0;
    int64_t end = 0;
    bool enabled = false;
};
ActiveHours read_active_hours_global(const Stored& v);

// disabled_extensions: a JSON array of texts; anything else reads as none.
std::vector<std::string> read_disabled_extensions(const Stored& v);

// schedule_interval_hours and schedule_time with their defaults "24" and "02:00".
std::string read_schedule_interval_hours(const Stored& v);
std::string read_schedule_time(const Stored& v);

// A switch with a default: absent or empty gives `fallback`; otherwise on exactly for "true".
bool read_flag(const Stored& v, bool fallback);

// The five feature switches: `profile` is the effective performance profile. "rag",
// "summaries" and "rename" default to on unless the profile is "lite"; "whisper" and "video"
// default to off. Absent or empty: the default; otherwise on exactly for "true".
enum class Feature { Rag, Summaries, Rename, Whisper, Video };
const char* feature_key(Feature f);
bool read_feature_enabled(Feature f, std::string_view profile, const Stored& v);

// search_prefs writes are refused above 8192 bytes with "search_prefs too large".
Status check_search_prefs(std::string_view value);

}  // namespace vantorel::settings
