/*
 * Exercises the settings at two levels: the key and value table behind the database fixture, and
 * the readers that turn one stored text, or its absence, into a usable value. The readers get
 * their input directly, so their tests need no database. Together the cases pin down how absent,
 * empty, misspelt and oversized text is treated, since the rules differ from key to key.
 */
#include "core/settings_keys.h"

#include <gtest/gtest.h>

#include "db_test_support.h"

namespace vantorel {
namespace {

using namespace settings;
using testing::DbFixture;
using testing::must;

struct SettingsStore : DbFixture {};

TEST_F(SettingsStore, ReadWriteReplaceAndDelete) {
    EXPECT_FALSE(must(db.get_setting("theme")));
    must(db.set_setting("theme", "light"));
    must(db.set_setting("theme", "dark"));
    EXPECT_EQ(must(db.get_setting("theme")), "dark");
    // The second write must replace the row of the first; reading the value back would not reveal
    // a leftover row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'theme'"), 1);
    must(db.delete_setting("theme"));
    // Deleting a key that has no row counts as success.
    must(db.delete_setting("never-written"));
    EXPECT_FALSE(must(db.get_setting("theme")));
    // A NULL value, which the system never writes, reads like an absent key.
    ASSERT_TRUE(
        db.execute("INSERT INTO settings (key, value, updated_at) VALUES ('n', NULL, 't')").ok());
    EXPECT_FALSE(must(db.get_setting("n")));
}

TEST(SettingReaders, DefaultsAndMalformedValues) {
    const Stored none;
    auto s = [](const char* v) { return Stored(v); };
    EXPECT_EQ(read_theme(none), Theme::System);
    EXPECT_EQ(read_theme(s("dark")), Theme::Dark);
    EXPECT_EQ(read_theme(s("Dark")), Theme::System);
    EXPECT_EQ(read_hotkey(none), "Alt+Space");
    EXPECT_EQ(read_hotkey(s("")), "Alt+Space");
    EXPECT_EQ(read_hotkey(s("Ctrl+K")), "Ctrl+K");
    EXPECT_EQ(read_hotkey_secondary(s("Alt+Space"), "Alt+Space"), std::nullopt);
    EXPECT_EQ(read_hotkey_secondary(s(""), "Alt+Space"), std::nullopt);
    EXPECT_EQ(read_hotkey_secondary(s("Ctrl+K"), "Alt+Space"), "Ctrl+K");
    EXPECT_EQ(read_mode_toggle_hotkey(none), "Alt+Shift+Space");
    EXPECT_EQ(read_keep_open_modifier(s("ALT")), "shift");
    EXPECT_EQ(read_keep_open_modifier(s("alt")), "alt");
    EXPECT_FALSE(read_exactly_true(s("True")));
    EXPECT_TRUE(read_exactly_true(s("true")));
    EXPECT_TRUE(read_watcher_enabled(none));
    // The accepted spellings differ by key: "1" leaves the watcher off but marks the setup
    // completed, which "true" does not.
    EXPECT_FALSE(read_watcher_enabled(s("1")));
    EXPECT_FALSE(read_setup_completed(s("true")));
    EXPECT_TRUE(read_setup_completed(s("1")));
    // Unknown text such as "no" or "off" leaves these two switches on; here "false" turns off the
    // first and "0" the second.
    EXPECT_TRUE(read_gpu_enabled(s("no")));
    EXPECT_FALSE(read_gpu_enabled(s("false")));
    EXPECT_TRUE(read_semantic_indexing_enabled(s("off")));
    EXPECT_FALSE(read_semantic_indexing_enabled(s("0")));
    EXPECT_EQ(read_indexing_speed(s(" fast ")), "fast");
    EXPECT_EQ(read_indexing_speed(s("FAST")), "auto");
    // Reading a stored channel is strict about case, while normalizing trims and ignores it, so
    // "Beta" gives "stable" here and "beta" below.
    EXPECT_EQ(read_update_channel(s("Beta")), "stable");
    EXPECT_EQ(normalize_update_channel(" Beta "), "beta");
    EXPECT_EQ(normalize_update_channel("nightly"), "stable");
    EXPECT_EQ(read_schedule_interval_hours(none), "24");
    EXPECT_EQ(read_schedule_time(none), "02:00");
    EXPECT_TRUE(check_search_prefs(std::string(8192, 'x')).ok());
    EXPECT_EQ(check_search_prefs(std::string(8193, 'x')).error().message(),
              "search_prefs too large");
}

TEST(SettingReaders, JsonValuedKeys) {
    // The number 3 is skipped without discarding the strings beside it.
    EXPECT_EQ(read_disabled_extensions(Stored(R"(["mp4","iso",3])")),
              (std::vector<std::string>{"mp4", "iso"}));
    EXPECT_TRUE(read_disabled_extensions(Stored("[broken")).empty());
    EXPECT_TRUE(read_disabled_extensions(Stored(R"({"a":1})")).empty());
}

TEST(SettingReaders, FeatureSwitchesFollowTheProfileUnlessSet) {
    struct Case {
        Feature feature;
        const char* profile;
        Stored value;
        bool want;
    };
    // An empty value counts as unset, so the profile decides: off for "lite", on for "max". Other
    // text overrides the profile, and "yes" does not mean true. Whisper stays off even under "max"
    // until it is set.
    const Case cases[] = {
        {Feature::Summaries, "balanced", std::nullopt, true},
        {Feature::Summaries, "lite", std::nullopt, false},
        {Feature::Summaries, "lite", "", false},
        {Feature::Summaries, "max", "", true},
        {Feature::Summaries, "max", "yes", false},
        {Feature::Summaries, "lite", "true", true},
        {Feature::Whisper, "max", std::nullopt, false},
        {Feature::Video, "max", "true", true},
        {Feature::Rag, "balanced", "false", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_feature_enabled(c.feature, c.profile, c.value), c.want)
            << feature_key(c.feature) << " " << c.profile << " " << c.value.value_or("<absent>");
}

}  // namespace
}  // namespace vantorel
