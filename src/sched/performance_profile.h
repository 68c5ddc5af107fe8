// Performance profiles (lite, balanced, max: how much on-device AI runs), the five AI feature
// switches whose defaults follow the profile, and the rule by which the automatic upgrade
// raises a profile the application chose itself. The profile lives in the setting
// "performance_profile", who chose it in "performance_profile_source" ("user" or "auto").
// Free functions; the database reads block, so they run on workers. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/settings_keys.h"

namespace vantorel {

class ScheduleStore;

enum class PerformanceProfile : uint8_t { Lite = 0, Balanced = 1, Max = 2 };

// "lite", "balanced", "max".
std::string_view performance_profile_name(PerformanceProfile profile);
// ASCII lower-cased, not trimmed, then exactly one of the three names; anything else is the
// error "Unknown profile: " followed by the text as given.
Result<PerformanceProfile> performance_profile_from_str(std::string_view text);

// The feature names "rag", "summaries", "rename", "whisper", "video" (exact, case-sensitive).
std::optional<settings::Feature> feature_from_name(std::string_view name);
std::string_view feature_name(settings::Feature feature);

// The profile the hardware recommends; asked only when the stored profile is missing,
// unreadable or no profile name.
using RecommendedProfile = std::function<PerformanceProfile()>;
// detect_hardware's recommendation, probed afresh on each call.
PerformanceProfile hardware_recommended_profile();

// The profile in effect: the stored one when it parses, else the recommendation.
PerformanceProfile effective_profile(
    const ScheduleStore& db, const RecommendedProfile& recommended = hardware_recommended_profile);

// Whether the named feature is on: its setting when present and non-empty (on exactly for
// "true"), else the default of the effective profile ("rag", "summaries" and "rename" on
// unless lite; "whisper" and "video" off). A name outside the five is off. Read errors count
// as absent.
bool is_feature_enabled(const ScheduleStore& db, std::string_view feature,
                        const RecommendedProfile& recommended = hardware_recommended_profile);

// One switch with an explicit default, by the same rule (settings::read_flag).
bool read_feature_flag(const ScheduleStore& db, std::string_view key, bool fallback);

// The profile the automatic upgrade switches to, if any. Nothing without a current profile,
// when the user chose it, or when the recommendation is not higher: "max" never changes,
// "balanced" only to a recommended "max", "lite" to "balanced" or "max", any other current
// text to either. The result is only ever "balanced" or "max", so a profile is never
// lowered.
std::optional<std::string> auto_tier_decision(const std::optional<std::string>& current,
                                              const std::optional<std::string>& source,
                                              std::string_view recommended);

}  // namespace vantorel
