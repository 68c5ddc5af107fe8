/*
 * Turns the optional text of a setting into a typed value, with the default supplied here rather
 * than by callers. Plain switches and names go through `stored_is` and `stored_or`, which treat an
 * absent value as matching nothing. The two JSON settings are parsed and fall back to an empty
 * result. For a feature, `feature_key` names the row to read, and `read_feature_enabled` derives
 * the default from the profile and lets `read_flag` apply the stored text over it.
 */
#include "core/settings_keys.h"

#include <algorithm>
#include <cctype>

#include "core/json.h"
#include "core/utf8.h"

namespace vantorel::settings {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string lowered_setting(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool stored_is(const Stored& v, std::string_view text) {
    return v && *v == text;
}

// Only a zero-length text counts as empty; a value of blanks is returned as it stands.
std::string stored_or(const Stored& v, std::string_view fallback) {
    return v && !v->empty() ? *v : std::string(fallback);
}

}  // namespace

Theme read_theme(const Stored& v) {
    if (stored_is(v, "dark")) return Theme::Dark;
    if (stored_is(v, "light")) return Theme::Light;
    return Theme::System;
}

std::string read_hotkey(const Stored& v) {
    return stored_or(v, "Alt+Space");
}

std::optional<std::string> read_hotkey_secondary(const Stored& v, std::string_view primary) {
    if (!v || v->empty() || *v == primary) return std::nullopt;
    return *v;
}

std::string read_mode_toggle_hotkey(const Stored& v) {
    return stored_or(v, "Alt+Shift+Space");
}

std::string read_keep_open_modifier(const Stored& v) {
    return stored_is(v, "alt") ? "alt" : "shift";
}

bool read_exactly_true(const Stored& v) {
    return stored_is(v, "true");
}

// An empty stored text turns this off, whereas `read_flag` would give its fallback.
bool read_watcher_enabled(const Stored& v) {
    return !v || *v == "true";
}

bool read_setup_completed(const Stored& v) {
    return stored_is(v, "1");
}

bool read_gpu_enabled(const Stored& v) {
    return !stored_is(v, "false");
}

bool read_semantic_indexing_enabled(const Stored& v) {
    return !stored_is(v, "0") && !stored_is(v, "false");
}

// Trimming comes before an exact match, so " fast " gives "fast" but "Fast" gives "auto".
std::string read_indexing_speed(const Stored& v) {
    if (!v) return "auto";
    std::string_view s = trim_white_space(*v);
    if (s == "quiet" || s == "balanced" || s == "fast") return std::string(s);
    return "auto";
}

std::string read_update_channel(const Stored& v) {
    return stored_is(v, "beta") ? "beta" : "stable";
}

// Input is folded before it is stored, since `read_update_channel` matches exactly: " Beta "
// becomes "beta".
std::string normalize_update_channel(std::string_view requested) {
    return lowered_setting(trim_white_space(requested)) == "beta" ? "beta" : "stable";
}

// Fields fall back one by one: {"start": 540} gives start 540, end 0, disabled.
ActiveHours read_active_hours_global(const Stored& v) {
    ActiveHours out;
    if (!v || v->empty()) return out;
    auto parsed = parse_json(*v, "active_hours_global");
    if (!parsed || !parsed->is_object()) return out;
    out.enabled = json_bool(*parsed, "enabled").value_or(false);
    out.start = json_int(*parsed, "start").value_or(0);
    out.end = json_int(*parsed, "end").value_or(0);
    return out;
}

std::vector<std::string> read_disabled_extensions(const Stored& v) {
    std::vector<std::string> out;
    if (!v) return out;
    auto parsed = parse_json(*v, "disabled_extensions");
    if (!parsed || !parsed->is_array()) return out;
    // Elements that are not strings are skipped without rejecting the rest: ["a", 1, "b"] gives a
    // and b.
    for (const auto& item : *parsed)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

std::string read_schedule_interval_hours(const Stored& v) {
    return stored_or(v, "24");
}

std::string read_schedule_time(const Stored& v) {
    return stored_or(v, "02:00");
}

const char* feature_key(Feature f) {
    switch (f) {
        case Feature::Rag:
            return kFeatureRagEnabled;
        case Feature::Summaries:
            return kFeatureSummariesEnabled;
        case Feature::Rename:
            return kFeatureRenameEnabled;
        case Feature::Whisper:
            return kFeatureWhisperEnabled;
        case Feature::Video:
            return kFeatureVideoEnabled;
    }
    // Reached only by a value outside the enumerators.
    return kFeatureRagEnabled;
}

bool read_flag(const Stored& v, bool fallback) {
    if (!v || v->empty()) return fallback;
    return *v == "true";
}

bool read_feature_enabled(Feature f, std::string_view profile, const Stored& v) {
    bool fallback = false;
    // The profile sets only the default: with "Lite", a stored "true" still turns Rag on.
    if (f == Feature::Rag || f == Feature::Summaries || f == Feature::Rename)
        fallback = lowered_setting(trim_white_space(profile)) != "lite";
    return read_flag(v, fallback);
}

Status check_search_prefs(std::string_view value) {
    // The limit counts bytes, not characters: 8192 passes, 8193 is refused.
    if (value.size() > 8192) return Error("search_prefs too large");
    return {};
}

}  // namespace vantorel::settings
