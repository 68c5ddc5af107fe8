/*
 * Checks how an app mode is parsed, toggled, matched against feature names and stored. The
 * value-only functions are driven with small tables of inputs. The fixture test goes through the
 * settings database under the key app_mode, where persist writes a canonical name and
 * load_persisted parses whatever text it finds there. AppModeState is the part shared between
 * threads: its copies see one value, and the last test has several threads toggle one instance at
 * once.
 */
#include "sched/app_mode.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "db/db_test_support.h"

namespace vantorel {
namespace {

using testing::DbFixture;
using testing::must;

TEST(AppModeTest, ToggleNeverEntersGaming) {
    EXPECT_EQ(toggled_app_mode(AppMode::Active), AppMode::Performance);
    EXPECT_EQ(toggled_app_mode(AppMode::Performance), AppMode::Active);
    // Toggling out of Gaming lands on Active, so the toggle can leave that mode but is no way into
    // it.
    EXPECT_EQ(toggled_app_mode(AppMode::Gaming), AppMode::Active);
    // A byte that matches no mode reads as Active instead of giving an invalid enum value.
    EXPECT_EQ(app_mode_from_byte(7), AppMode::Active);
}

TEST(AppModeTest, ParseTrimsAndIgnoresCaseOfTheKnownNames) {
    struct Case {
        const char* text;
        std::optional<AppMode> want;
    };
    const Case cases[] = {
        {"active", AppMode::Active},    {" ACTIVE\t", AppMode::Active},
        {"Perf", AppMode::Performance}, {"performance", AppMode::Performance},
        {"  DND ", AppMode::Gaming},    {"game", AppMode::Gaming},
        {"Gaming", AppMode::Gaming},    {"", std::nullopt},
        {"   ", std::nullopt},          {"turbo", std::nullopt},
        {"perf ormance", std::nullopt}, {"gaming!", std::nullopt},
    };
    // The quotes in the failure text make blank and padded inputs visible.
    for (const Case& c : cases) EXPECT_EQ(app_mode::parse(c.text), c.want) << "'" << c.text << "'";
}

TEST(AppModeTest, RequireAllowsFollowsTheFeatureTable) {
    // These features are refused in Performance and Gaming alike, and the error names the mode
    // that refused.
    const char* blocked_in_both[] = {"chat",   "ai_chat", "summary", "ai_summary",
                                     "rename", "watcher", "indexing"};
    AppModeState active(AppMode::Active), perf(AppMode::Performance), gaming(AppMode::Gaming);
    for (const char* f : blocked_in_both) {
        EXPECT_TRUE(app_mode::require_allows(active, f).ok()) << f;
        EXPECT_EQ(app_mode::require_allows(perf, f).error().message(), "mode_blocked:performance")
            << f;
        EXPECT_EQ(app_mode::require_allows(gaming, f).error().message(), "mode_blocked:gaming")
            << f;
    }
    // These two stay open in Performance and are refused only in Gaming.
    for (const char* f : {"search", "duplicates"}) {
        EXPECT_TRUE(app_mode::require_allows(active, f).ok()) << f;
        EXPECT_TRUE(app_mode::require_allows(perf, f).ok()) << f;
        EXPECT_EQ(app_mode::require_allows(gaming, f).error().message(), "mode_blocked:gaming")
            << f;
    }
    // Names outside the table, and near misses of names in it, pass in every mode.
    for (const char* f : {"export", "Search", "chat ", ""}) {
        EXPECT_TRUE(app_mode::require_allows(active, f).ok()) << f;
        EXPECT_TRUE(app_mode::require_allows(perf, f).ok()) << f;
        EXPECT_TRUE(app_mode::require_allows(gaming, f).ok()) << f;
    }
    // The gate reads the shared byte: a switch takes effect at once for every copy.
    AppModeState shared(AppMode::Active);
    AppModeState copy = shared;
    // The copy was made before this switch, so a refusal below proves that it shares the state and
    // did not keep Active as a snapshot.
    shared.exchange(AppMode::Gaming);
    EXPECT_FALSE(app_mode::require_allows(copy, "search").ok());
}

struct PersistedMode : DbFixture {};

TEST_F(PersistedMode, StoredNamesAndAliasesLoadAsTheirMode) {
    EXPECT_EQ(app_mode::load_persisted(db), AppMode::Active);  // never written
    app_mode::persist(db, AppMode::Performance);
    EXPECT_EQ(must(db.get_setting("app_mode")), "performance");
    EXPECT_EQ(app_mode::load_persisted(db), AppMode::Performance);
    // Text written by hand or by an older version: parsed, not compared exactly.
    must(db.set_setting("app_mode", " Gaming "));
    EXPECT_EQ(app_mode::load_persisted(db), AppMode::Gaming);
    must(db.set_setting("app_mode", "dnd"));
    EXPECT_EQ(app_mode::load_persisted(db), AppMode::Gaming);
    // Unknown text loads as Active and is no error; the Gaming value stored just before must not
    // linger.
    must(db.set_setting("app_mode", "turbo"));
    EXPECT_EQ(app_mode::load_persisted(db), AppMode::Active);
}

// Two presses close together must make two transitions, each seeing the other's result.
TEST(AppModeTest, ConcurrentTogglesNeverLoseATransition) {
    AppModeState state(AppMode::Active);
    constexpr int kThreads = 8, kEach = 1000;
    std::vector<std::thread> threads;
    std::atomic<int> to_performance{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                // Both values come from one call. A separate load and store would let two threads
                // start from the same mode, and one transition would be lost.
                auto [prev, next] = state.toggle();
                EXPECT_NE(prev, next);
                if (next == AppMode::Performance) ++to_performance;
            }
        });
    }
    for (auto& t : threads) t.join();
    // An even number of transitions from active ends in active, half of them to performance.
    EXPECT_EQ(state.load(), AppMode::Active);
    // Eight threads of 1000 toggles make 8000 transitions, so exactly 4000 must reach Performance.
    // Two threads leaving Active together would upset that count.
    EXPECT_EQ(to_performance.load(), kThreads * kEach / 2);
}

}  // namespace
}  // namespace vantorel
