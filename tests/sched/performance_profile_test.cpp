/*
 * Checks how a performance profile decides which features are on. Names are parsed first, then the
 * flag lookup runs against a test database: for a known feature a non-empty setting wins,
 * otherwise the stored profile's default applies, and a missing or unparsable profile falls back
 * to the hardware recommendation. The last test covers a separate decision, whether a new
 * recommendation may replace the stored profile, and needs no database.
 */
#include "sched/performance_profile.h"

#include <gtest/gtest.h>

#include "db/db_test_support.h"

namespace vantorel {
namespace {

using testing::DbFixture;
using testing::must;

TEST(PerformanceProfileNames, FromStrLowerCasesButDoesNotTrim) {
    using P = PerformanceProfile;
    EXPECT_EQ(*performance_profile_from_str("MAX"), P::Max);
    EXPECT_EQ(*performance_profile_from_str("Balanced"), P::Balanced);
    EXPECT_EQ(*performance_profile_from_str("lite"), P::Lite);
    for (const char* bad : {" max", "max ", "", "maxi", "light"}) {
        auto r = performance_profile_from_str(bad);
        ASSERT_FALSE(r.ok()) << "'" << bad << "'";
        EXPECT_EQ(r.error().message(), std::string("Unknown profile: ") + bad);
    }
}

struct FeatureFlags : DbFixture {
    // Counts calls to hardware, which lets a test prove that the recommendation is not asked for
    // while the stored profile is usable.
    int recommended_asked = 0;
    PerformanceProfile recommended = PerformanceProfile::Lite;
    // Reads recommended at call time through this, so a test can change the answer between two
    // lookups.
    RecommendedProfile hardware = [this] {
        ++recommended_asked;
        return recommended;
    };
    bool enabled(const char* feature) { return is_feature_enabled(db, feature, hardware); }
};

TEST_F(FeatureFlags, SettingOverridesTheProfileDefault) {
    struct Case {
        const char* profile;
        const char* feature;
        std::optional<const char*> value;
        bool want;
    };
    // An override switches a feature on only when it is exactly true: 1 and True give off, and
    // under max an unknown feature stays off even with true.
    const Case cases[] = {
        {"lite", "rag", std::nullopt, false},
        {"lite", "rag", "true", true},
        {"lite", "rag", "1", false},
        {"lite", "rag", "", false},  // empty counts as absent
        {"LITE", "summaries", std::nullopt, false},
        {"balanced", "summaries", std::nullopt, true},
        {"balanced", "rename", "True", false},
        {"max", "rename", std::nullopt, true},
        {"max", "whisper", std::nullopt, false},
        {"max", "video", std::nullopt, false},
        {"max", "video", "true", true},
        {"max", "export", "true", false},  // no such feature
        {"max", "RAG", std::nullopt, false},
    };
    for (const Case& c : cases) {
        must(db.set_setting("performance_profile", c.profile));
        // The rows share one database, so a value left by an earlier row would override the
        // profile default under test.
        for (const char* key :
             {"feature_rag_enabled", "feature_summaries_enabled", "feature_rename_enabled",
              "feature_whisper_enabled", "feature_video_enabled"})
            must(db.delete_setting(key));
        if (c.value)
            must(db.set_setting(std::string("feature_") + c.feature + "_enabled", *c.value));
        EXPECT_EQ(enabled(c.feature), c.want)
            << c.profile << " " << c.feature << " " << c.value.value_or("<absent>");
    }
    EXPECT_EQ(recommended_asked, 0);  // every stored profile parsed
}

TEST_F(FeatureFlags, UnusableStoredProfileTakesTheRecommendation) {
    for (std::optional<const char*> stored : {std::optional<const char*>(), {" max"}, {"turbo"}}) {
        if (stored) {
            must(db.set_setting("performance_profile", *stored));
        } else {
            must(db.delete_setting("performance_profile"));
        }
        // The default for rag differs between Lite and Balanced, so changing only the
        // recommendation must flip the result.
        recommended = PerformanceProfile::Lite;
        EXPECT_FALSE(enabled("rag")) << stored.value_or("<absent>");
        recommended = PerformanceProfile::Balanced;
        EXPECT_TRUE(enabled("rag")) << stored.value_or("<absent>");
        EXPECT_EQ(effective_profile(db, hardware), PerformanceProfile::Balanced);
    }
}

TEST_F(FeatureFlags, ReadFeatureFlagTakesItsDefault) {
    EXPECT_TRUE(read_feature_flag(db, "feature_video_enabled", true));
    EXPECT_FALSE(read_feature_flag(db, "feature_video_enabled", false));
    must(db.set_setting("feature_video_enabled", ""));
    EXPECT_TRUE(read_feature_flag(db, "feature_video_enabled", true));
    // TRUE is present but not the exact word, so it reads as off; the default applies only to an
    // absent or empty setting.
    must(db.set_setting("feature_video_enabled", "TRUE"));
    EXPECT_FALSE(read_feature_flag(db, "feature_video_enabled", true));
    must(db.set_setting("feature_video_enabled", "true"));
    EXPECT_TRUE(read_feature_flag(db, "feature_video_enabled", false));
}

TEST(AutoTierDecision, OnlyRaisesAnApplicationChosenProfile) {
    using O = std::optional<std::string>;
    struct Case {
        O current, source;
        const char* recommended;
        O want;
    };
    // Tiers rank lite, balanced, max, and a result appears only for a step up. A source of user
    // blocks the change, while a missing source does not. An unrecognized current name ranks level
    // with lite: from weird, lite gives nothing, while from an empty name balanced is taken. The
    // unknown recommendation ultra is refused.
    const Case cases[] = {
        {std::nullopt, "auto", "max", std::nullopt},
        {"balanced", "user", "max", std::nullopt},
        {"balanced", "auto", "max", "max"},
        {"balanced", std::nullopt, "max", "max"},
        {"balanced", "auto", "balanced", std::nullopt},
        {"balanced", "auto", "lite", std::nullopt},
        {"lite", "auto", "balanced", "balanced"},
        {"lite", "auto", "max", "max"},
        {"lite", "auto", "lite", std::nullopt},
        {"max", "auto", "max", std::nullopt},
        {"max", "auto", "lite", std::nullopt},
        {"MAX", "auto", "max", "max"},  // not one of the names: any real tier is higher
        {"", "auto", "balanced", "balanced"},
        {"weird", "auto", "lite", std::nullopt},
        {"lite", "auto", "ultra", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(auto_tier_decision(c.current, c.source, c.recommended), c.want)
            << c.current.value_or("<none>") << "/" << c.source.value_or("<none>") << " -> "
            << c.recommended;
}

}  // namespace
}  // namespace vantorel
