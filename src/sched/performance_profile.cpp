/*
 * Works out which performance profile is in effect and, from it, whether an AI feature is on. A
 * stored profile that parses wins; otherwise the recommendation callback is asked. A feature query
 * resolves the name, then the profile, then the feature's own stored setting, and
 * settings::read_feature_enabled decides from these. The automatic upgrade rule stands apart: it
 * reads no database and compares only the texts passed in.
 */
#include "sched/performance_profile.h"

#include <array>

#include "core/schedule_store.h"
#include "sched/hardware.h"

namespace vantorel {

namespace {

struct FeatureName {
    std::string_view name;
    settings::Feature feature;
};
constexpr std::array<FeatureName, 5> kFeatures = {{
    {"rag", settings::Feature::Rag},
    {"summaries", settings::Feature::Summaries},
    {"rename", settings::Feature::Rename},
    {"whisper", settings::Feature::Whisper},
    {"video", settings::Feature::Video},
}};

// Folds a failed read into an absent setting, so callers fall back to their defaults and need no
// error path.
settings::Stored read_stored_or_absent(const ScheduleStore& db, std::string_view key) {
    auto v = db.get_setting(key);
    return v.ok() ? *v : std::nullopt;
}

// Orders profile names for comparison. The match is exact, so "Max" ranks 0 like unknown text,
// below "lite".
int rank(std::string_view name) {
    if (name == "max") return 3;
    if (name == "balanced") return 2;
    if (name == "lite") return 1;
    return 0;
}

}  // namespace

std::string_view performance_profile_name(PerformanceProfile profile) {
    switch (profile) {
        case PerformanceProfile::Balanced:
            return "balanced";
        case PerformanceProfile::Max:
            return "max";
        default:
            return "lite";
    }
}

Result<PerformanceProfile> performance_profile_from_str(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "lite") return PerformanceProfile::Lite;
    if (lower == "balanced") return PerformanceProfile::Balanced;
    if (lower == "max") return PerformanceProfile::Max;
    return Error("Unknown profile: " + std::string(text));
}

std::optional<settings::Feature> feature_from_name(std::string_view name) {
    for (const auto& f : kFeatures)
        if (f.name == name) return f.feature;
    return std::nullopt;
}

std::string_view feature_name(settings::Feature feature) {
    for (const auto& f : kFeatures)
        if (f.feature == feature) return f.name;
    // Reached only for a value with no row in kFeatures, so a new feature needs its row there to
    // get its own name.
    return "rag";
}

PerformanceProfile hardware_recommended_profile() {
    return detect_hardware().recommended_profile;
}

PerformanceProfile effective_profile(const ScheduleStore& db,
                                     const RecommendedProfile& recommended) {
    auto stored = read_stored_or_absent(db, settings::kPerformanceProfile);
    if (stored) {
        auto parsed = performance_profile_from_str(*stored);
        if (parsed.ok()) return *parsed;
    }
    return recommended();
}

bool is_feature_enabled(const ScheduleStore& db, std::string_view feature,
                        const RecommendedProfile& recommended) {
    auto f = feature_from_name(feature);
    if (!f) return false;
    // Resolved before the feature's own setting is read, so without a usable stored profile the
    // recommendation is asked even when that setting is present.
    PerformanceProfile profile = effective_profile(db, recommended);
    return settings::read_feature_enabled(*f, performance_profile_name(profile),
                                          read_stored_or_absent(db, settings::feature_key(*f)));
}

bool read_feature_flag(const ScheduleStore& db, std::string_view key, bool fallback) {
    return settings::read_flag(read_stored_or_absent(db, key), fallback);
}

std::optional<std::string> auto_tier_decision(const std::optional<std::string>& current,
                                              const std::optional<std::string>& source,
                                              std::string_view recommended) {
    if (!current) return std::nullopt;
    if (source && *source == "user") return std::nullopt;
    const int wanted = rank(recommended);
    bool changes = false;
    if (*current == "max") {
        changes = false;
    } else if (*current == "balanced") {
        changes = wanted == 3;
    } else if (*current == "lite") {
        changes = wanted >= 2;
    } else {
        changes = wanted > 0;
    }
    // The floor of 2 matters for an unknown current text, which a recommended "lite" (rank 1)
    // would otherwise replace. Current "lite" with recommended "max" gives 3 and returns "max".
    if (!changes || wanted < 2) return std::nullopt;
    return std::string(recommended);
}

}  // namespace vantorel
