// The app-mode, performance-profile and feature commands through the application's dispatcher
// over a whole shared state: mode names and the toggle rule, the mode answered before its
// cascade has run, the profile routine's writes, notices and model hand-overs, the
// background-summary switch by profile and memory, a summary cancelled by lite, a tier run
// racing a user's choice, and the argument errors.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "chat/file_summary.h"
#include "commands/command_harness.h"
#include "commands/modes.h"
#include "commands/summaries.h"
#include "db/db_test_support.h"
#include "fakes/reply_engine.h"
#include "sched/mode_switch.h"

namespace vantorel {
namespace {

using testing::CommandHarness;
using testing::must;
using testing::ReplyKind;
using testing::ReplyScript;

const auto& modes_commands_missing = testing::missing_arg_text;
const auto& modes_commands_invalid = testing::invalid_arg_text;

// The harness stands below script because members are built in order: the lambda that fills the
// options reads script, so it must exist by then. The recommended profile is fixed to balanced,
// which keeps the fallback the same on whatever machine runs the tests.
struct ModesCommands : ::testing::Test {
    std::shared_ptr<ReplyScript> script = std::make_shared<ReplyScript>();
    CommandHarness h{[this](HeadlessOptions& o) {
        o.llm_loader = testing::reply_loader(script);
        o.recommended_profile = [] { return PerformanceProfile::Balanced; };
    }};

    // 16384 MB lies above the 12288 MB bound of the background summaries, so in these tests memory
    // does not hold them back unless a test replaces this function.
    ModesCommands() {
        h.state().total_ram_mb = [] { return uint64_t{16384}; };
    }

    // nullopt means there is no row, while an empty string is a row with empty text. The tests
    // rely on the difference: a cleared notice or feature override reads as an empty string, one
    // never written as nullopt.
    std::optional<std::string> get(const std::string& key) { return must(h.db().get_setting(key)); }
    // Writes the row straight to the database, past the commands, so no check, notice or event
    // goes with it. The assertion leaves only this helper when it fails; the calling test goes on.
    void set(const std::string& key, const std::string& value) {
        ASSERT_TRUE(h.db().set_setting(key, value).ok());
    }
    // `n` image rows of which `captioned` have an AI caption, and one text file.
    void add_images(int n, int captioned) {
        // Even rows are .png and odd rows .JPG in capitals, so a count of images has to ignore the
        // case of the extension. The captioned rows come first: with 42 and 2, p0.png and p1.JPG
        // have captions and 40 images lack one.
        for (int i = 0; i < n; ++i) {
            FileRecord f;
            f.path = "/pics/p" + std::to_string(i) + (i % 2 ? ".JPG" : ".png");
            // Six characters are the length of "/pics/", which leaves the bare file name.
            f.filename = f.path.substr(6);
            f.extension = i % 2 ? "JPG" : "png";
            f.modified_at = "2025-05-01T10:00:00+00:00";
            f.indexed_at = f.modified_at;
            if (i < captioned) f.metadata_json = R"({"ai_caption":"a cat"})";
            (void)must(h.db().insert_file_with_chunks(f, {}));
        }
        // This row has no caption either. A count that forgot to look at the extension would give
        // 41 instead of 40 for add_images(42, 2).
        FileRecord t;
        t.path = "/pics/notes.txt";
        t.filename = "notes.txt";
        t.extension = "txt";
        t.modified_at = "2025-05-01T10:00:00+00:00";
        t.indexed_at = t.modified_at;
        (void)must(h.db().insert_file_with_chunks(t, {}));
    }
    bool summaries_enabled() { return chat::snapshot(h.state().summary_state).enabled; }
};

// ---- App modes -------------------------------------------------------------------------------

TEST_F(ModesCommands, ModeNamesParseTrimmedAndCaseBlind) {
    // The rows share one state, so each starts in the mode the row before it left. The last error
    // echoes the text as it was sent: the single blank appears after the separator's own blank,
    // although names are trimmed for matching.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" Gaming ", R"("gaming")"},     {"dnd", R"("gaming")"},
        {"GAME", R"("gaming")"},         {"perf", R"("performance")"},
        {"Active", R"("active")"},       {"turbo", "error: unknown mode: turbo"},
        {" ", "error: unknown mode:  "},
    };
    for (const auto& [sent, answer] : cases) {
        // Lets the switch of the previous row finish on the worker, so that nothing is still
        // moving when the mode is sampled for the comparison below.
        h.app().modes->wait_idle();
        const AppMode before = h.state().app_mode.load();
        EXPECT_EQ(h.text("set_app_mode", {{"mode", sent}}), answer) << sent;
        if (answer.starts_with("error")) {
            EXPECT_EQ(h.state().app_mode.load(), before) << sent;
        }
    }
    // The command answers before the setting is stored, so the stored row can be read only once
    // the switcher is idle.
    h.app().modes->wait_idle();
    EXPECT_EQ(h.text("get_app_mode"), R"("active")");
    EXPECT_EQ(get("app_mode"), "active");
}

TEST_F(ModesCommands, CyclingNeverEntersGaming) {
    const std::vector<std::pair<AppMode, std::string>> cases = {
        {AppMode::Active, R"("performance")"},
        {AppMode::Performance, R"("active")"},
        {AppMode::Gaming, R"("active")"},
    };
    for (const auto& [from, answer] : cases) {
        // Sets the mode directly, without the switcher, so the starting point brings no cascade,
        // event or stored setting of its own.
        h.state().app_mode.exchange(from);
        EXPECT_EQ(h.text("cycle_app_mode"), answer);
        // The switch must be over before the next row overwrites the mode.
        h.app().modes->wait_idle();
    }
}

TEST_F(ModesCommands, TheNewModeIsAnsweredBeforeItsCascadeRuns) {
    // The cascade below blocks on this latch, which stretches the time between the answer and the
    // end of the switch until the test has looked at it.
    std::latch release(1);
    std::vector<std::pair<AppMode, AppMode>> cascades;  // written on the switcher's worker
    // A copy of the handle: replacing its switcher leaves the harness's own in place. The new one
    // works on the same mode variable and database, so get() and the state show what it does.
    AppHandle app = h.app();
    app.modes = std::make_shared<ModeSwitcher>(h.state().app_mode, schedule_store_of(h.db()),
                                               [&](AppMode old_mode, AppMode new_mode) {
                                                   release.wait();
                                                   cascades.emplace_back(old_mode, new_mode);
                                               });
    // The commands are taken from a table of their own and called with a context that carries the
    // changed handle. h.text would go through the harness's dispatcher, and so not through this
    // copy.
    CommandTable table;
    add_modes_commands(table);
    auto run = [&](const std::string& name, Json args) {
        CommandArgs a(name, std::move(args));
        CommandContext ctx{h.state(), app, "main", a};
        return dump_json(must(table.find(name)->body(ctx)));
    };
    EXPECT_EQ(run("set_app_mode", {{"mode", "Gaming"}}), R"("gaming")");
    EXPECT_EQ(run("get_app_mode", Json::object()), R"("gaming")");
    // One event has gone out by the time the command answers. The cascade is still held, so this
    // one does not depend on it.
    EXPECT_EQ(h.payloads("app-mode"), (std::vector<Json>{"gaming"}));
    // Reading the vector here needs no lock: the worker appends only after the latch opens, which
    // happens below.
    EXPECT_TRUE(cascades.empty());
    EXPECT_EQ(get("app_mode"), std::nullopt);  // stored after the cascade
    release.count_down();
    // Waiting for the worker puts its append and its write of the setting before the reads that
    // follow.
    app.modes->wait_idle();
    EXPECT_EQ(cascades,
              (std::vector<std::pair<AppMode, AppMode>>{{AppMode::Active, AppMode::Gaming}}));
    EXPECT_EQ(get("app_mode"), "gaming");
}

TEST_F(ModesCommands, ASwitchAnnouncesTwiceAndToTheSameModeOnce) {
    EXPECT_EQ(h.text("set_app_mode", {{"mode", "performance"}}), R"("performance")");
    h.app().modes->wait_idle();
    // One event comes with the answer and a second by the time the worker is idle. Asking for the
    // mode already set adds a single one, so the total below is 2 + 1 = 3.
    EXPECT_EQ(h.payloads("app-mode"), (std::vector<Json>{"performance", "performance"}));
    EXPECT_EQ(h.text("set_app_mode", {{"mode", "perf"}}), R"("performance")");
    h.app().modes->wait_idle();
    EXPECT_EQ(h.payloads("app-mode").size(), 3u);
    EXPECT_EQ(get("app_mode"), "performance");
}

// ---- Profiles --------------------------------------------------------------------------------

TEST_F(ModesCommands, TheProfileFallsBackToTheRecommendationAndFeaturesToItsDefaults) {
    // No row is stored yet, so the profile is the recommended balanced, and the five features show
    // what that profile gives without overrides.
    EXPECT_EQ(h.text("get_performance_profile"),
              R"({"profile":"balanced","features":{"rag":true,"summaries":true,"rename":true,)"
              R"("whisper":false,"video":false}})");
    set("performance_profile", "LITE");  // parsed without regard to case
    set("feature_rag_enabled", "TRUE");
    set("feature_whisper_enabled", "true");
    set("feature_rename_enabled", "");
    // The profile text is matched without regard to case, but a feature's is not: "TRUE" leaves
    // rag off, while "true" turns on whisper, which was off before. The empty rename row does not
    // switch rename on.
    EXPECT_EQ(h.text("get_performance_profile"),
              R"({"profile":"lite","features":{"rag":false,"summaries":false,"rename":false,)"
              R"("whisper":true,"video":false}})");
    set("performance_profile", " max");
    // The leading blank is not trimmed, so " max" is no known profile and the answer falls back to
    // the recommendation.
    EXPECT_EQ(must(h.call("get_performance_profile")).at("profile"), "balanced");
    EXPECT_EQ(get("performance_profile"), " max");  // nothing written back
}

TEST_F(ModesCommands, SettingAProfileStoresItAndHandsItToTheModels) {
    set("feature_rename_enabled", "false");
    // Choosing a profile resets the feature override stored above to an empty text, so rename
    // follows the profile again and reads true two checks later.
    EXPECT_EQ(h.text("set_performance_profile", {{"profile", "MAX"}, {"source", "user"}}), "null");
    EXPECT_EQ(get("performance_profile"), "max");
    EXPECT_EQ(get("performance_profile_source"), "user");
    EXPECT_EQ(get("feature_rename_enabled"), "");
    EXPECT_EQ(must(h.call("get_performance_profile")).at("features").at("rename"), true);
    EXPECT_EQ(h.state().chat_llm->profile(), "max");
    // The summary model does not simply take the chosen profile: max becomes balanced for it,
    // while the chat model gets max itself.
    EXPECT_EQ(h.state().summary_llm->profile(), "balanced");
    EXPECT_TRUE(h.state().reranker->enabled_for_profile());

    EXPECT_EQ(h.text("set_performance_profile", {{"profile", "lite"}, {"source", "auto"}}), "null");
    EXPECT_EQ(get("performance_profile_source"), "auto");
    // The source row holds "auto" at this point, so a call that merely left it alone would be
    // noticed.
    EXPECT_EQ(h.text("set_performance_profile", {{"profile", "balanced"}}), "null");
    EXPECT_EQ(get("performance_profile_source"), "user");  // no source: the user's choice

    // The name is checked before anything is written. Had the source been stored first, the last
    // check would find "auto" instead of "user".
    EXPECT_EQ(h.text("set_performance_profile", {{"profile", "ultra"}, {"source", "auto"}}),
              "error: Unknown profile: ultra");
    EXPECT_EQ(get("performance_profile"), "balanced");
    EXPECT_EQ(get("performance_profile_source"), "user");
}

TEST_F(ModesCommands, UpgradesLeaveANoticeAndDowngradesClearIt) {
    add_images(42, 2);
    struct Step {
        std::string profile;
        std::optional<std::string> notice;  // nullopt: no row at all
    };
    // The steps build on each other, each being compared with the profile the previous one stored.
    // 42 images less 2 captioned give 40 missing; the text file does not count. Setting an equal
    // profile keeps the notice as it is, and going down overwrites it with an empty text rather
    // than deleting the row.
    const std::vector<Step> steps = {
        {"lite", std::nullopt},  // the first choice has nothing to compare with
        {"balanced", R"({"from":"lite","missing_captions":40,"to":"balanced"})"},
        {"balanced", R"({"from":"lite","missing_captions":40,"to":"balanced"})"},  // equal
        {"lite", ""},
    };
    for (const Step& s : steps) {
        ASSERT_EQ(h.text("set_performance_profile", {{"profile", s.profile}}), "null");
        EXPECT_EQ(get("pending_migration"), s.notice) << s.profile;
    }
    // With a caption on every row the count drops to 0, yet an upgrade still writes its notice:
    // the step between the profiles decides, not the number of images.
    ASSERT_TRUE(h.db().run(R"(UPDATE files SET metadata_json = '{"ai_caption":"x"}')").ok());
    set("performance_profile", "balanced");
    ASSERT_EQ(h.text("set_performance_profile", {{"profile", "max"}}), "null");
    EXPECT_EQ(get("pending_migration"), R"({"from":"balanced","missing_captions":0,"to":"max"})");
    set("performance_profile", "custom");  // another text ranks below lite
    ASSERT_EQ(h.text("set_performance_profile", {{"profile", "lite"}}), "null");
    EXPECT_EQ(get("pending_migration"), R"({"from":"custom","missing_captions":0,"to":"lite"})");
}

TEST_F(ModesCommands, BackgroundSummariesNeedAProfileAboveLiteAndMoreThan12288MB) {
    // The bound itself is tried from both sides: 12288 MB is not enough, 12289 MB is. Lite stays
    // off even with ample memory.
    const std::vector<std::tuple<uint64_t, std::string, bool>> cases = {
        {12288, "balanced", false}, {16384, "balanced", true}, {16384, "max", true},
        {16384, "lite", false},     {12289, "max", true},
    };
    for (const auto& [ram, profile, enabled] : cases) {
        // The value is copied into the function because the state keeps the function beyond this
        // pass of the loop.
        h.state().total_ram_mb = [ram = ram] { return ram; };
        const size_t before = h.payloads("background-summary-state").size();
        ASSERT_EQ(h.text("set_performance_profile", {{"profile", profile}}), "null");
        EXPECT_EQ(summaries_enabled(), enabled) << ram << " " << profile;
        // Each profile change sends exactly one event, also when the switch does not move, as
        // between the second and third rows, which are both enabled.
        ASSERT_EQ(h.payloads("background-summary-state").size(), before + 1);
        EXPECT_EQ(h.payloads("background-summary-state").back().at("enabled"), enabled);
    }
}

TEST_F(ModesCommands, FeatureSwitchesStoreAndSteerTheSummaries) {
    set("performance_profile", "balanced");
    // Balanced and the fixture's 16384 MB already allow summaries, so here the stored switch alone
    // decides.
    EXPECT_EQ(h.text("set_feature_enabled", {{"feature", "summaries"}, {"enabled", true}}), "null");
    EXPECT_TRUE(summaries_enabled());
    EXPECT_EQ(h.text("set_feature_enabled", {{"feature", "summaries"}, {"enabled", false}}),
              "null");
    EXPECT_FALSE(summaries_enabled());
    EXPECT_EQ(get("feature_summaries_enabled"), "false");
    set("performance_profile", "lite");
    EXPECT_EQ(h.text("set_feature_enabled", {{"feature", "summaries"}, {"enabled", true}}), "null");
    // Under lite the user's switch does not win: the command succeeds, but summaries stay off.
    EXPECT_FALSE(summaries_enabled());
    // Three calls, three events: the last one is announced although summaries stayed off.
    EXPECT_EQ(h.payloads("background-summary-state").size(), 3u);

    const size_t events = h.events().recorded().events().size();
    EXPECT_EQ(h.text("set_feature_enabled", {{"feature", "rename"}, {"enabled", false}}), "null");
    EXPECT_EQ(h.events().recorded().events().size(), events);  // only summaries announce
    // Feature names are matched exactly, unlike mode and profile names, and a refused name leaves
    // no row under the lower-case key either.
    EXPECT_EQ(h.text("set_feature_enabled", {{"feature", "Rag"}, {"enabled", true}}),
              "error: Unknown feature: Rag");
    EXPECT_EQ(get("feature_rag_enabled"), std::nullopt);
}

TEST_F(ModesCommands, LiteCancelsTheSummaryInFlight) {
    set("performance_profile", "balanced");
    FileRecord f;
    f.path = "/docs/lease.txt";
    f.filename = "lease.txt";
    f.extension = "txt";
    f.modified_at = "2025-05-01T10:00:00+00:00";
    f.indexed_at = f.modified_at;
    ChunkRecord c;
    c.text = "The lease of the flat was signed in May.";
    c.created_at = f.modified_at;
    const int64_t id = must(h.db().insert_file_with_chunks(f, {c}));
    script->set_reply(ReplyKind::Summary, "A flat lease signed in May.");
    // Holds the first summary reply inside the engine, so that the profile changes while the
    // summary is under way.
    script->hold(ReplyKind::Summary, 1);
    chat::SummaryWork work = must(summary_work_of(h.state(), h.app()));
    auto summary = std::async(std::launch::async, [work, id] {
        return chat::summarize_file_internal(work, nullptr, id, false);
    });
    // Without this wait the profile could be set before the summary had begun, and the test would
    // no longer show a cancellation in flight.
    ASSERT_TRUE(script->wait_held());
    ASSERT_EQ(h.text("set_performance_profile", {{"profile", "lite"}}), "null");
    // The engine now delivers its good reply, but the summary must still end as cancelled, because
    // lite was chosen while it was held.
    script->release();
    Result<std::string> out = summary.get();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "cancelled");
}

TEST_F(ModesCommands, ARacingTierRunAndUserChoiceEndOnOneProfile) {
    for (int round = 0; round < 20; ++round) {
        // Both threads start from this latch together, and twenty rounds give the two orders a
        // chance to occur. Either may win; the checks ask only that every part agrees with the
        // winner.
        std::latch go(2);
        auto tier = std::async(std::launch::async, [&] {
            go.arrive_and_wait();
            return apply_performance_profile(h.state(), h.app(), "max", "auto");
        });
        auto user = std::async(std::launch::async, [&] {
            go.arrive_and_wait();
            return apply_performance_profile(h.state(), h.app(), "lite", std::nullopt);
        });
        // Both calls must have returned before anything is compared, otherwise the later one could
        // still be writing.
        ASSERT_TRUE(tier.get().ok());
        ASSERT_TRUE(user.get().ok());
        const std::string stored = get("performance_profile").value_or("");
        const std::string source = get("performance_profile_source").value_or("");
        // Profile and source are two rows, so a mix such as max with "user" would show that the
        // two runs had interleaved.
        EXPECT_EQ(source, stored == "max" ? "auto" : "user");
        EXPECT_EQ(h.state().chat_llm->profile(), stored);
        EXPECT_EQ(h.state().summary_llm->profile(), llm::summary_profile_for(stored));
        EXPECT_EQ(h.state().reranker->enabled_for_profile(), stored == "max");
        // Memory is above the bound here, so max means summaries on and lite means off.
        EXPECT_EQ(summaries_enabled(), stored == "max");
    }
}

TEST_F(ModesCommands, BadArgumentsGetTheDispatchersErrorAndChangeNothing) {
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    // Some rows carry a valid argument beside the bad one, such as profile max with a numeric
    // source. The valid half must not be stored, which the empty settings table below confirms.
    const std::vector<Case> cases = {
        {"set_app_mode", Json::object(), modes_commands_missing("set_app_mode", "mode")},
        {"set_app_mode",
         {{"mode", 2}},
         modes_commands_invalid("set_app_mode", "mode",
                                "invalid type: integer `2`, expected a string")},
        {"set_performance_profile",
         {{"source", "user"}},
         modes_commands_missing("set_performance_profile", "profile")},
        {"set_performance_profile",
         {{"profile", "max"}, {"source", 1}},
         modes_commands_invalid("set_performance_profile", "source",
                                "invalid type: integer `1`, expected a string")},
        {"set_feature_enabled",
         {{"feature", "rag"}},
         modes_commands_missing("set_feature_enabled", "enabled")},
        {"set_feature_enabled",
         {{"feature", "rag"}, {"enabled", "on"}},
         modes_commands_invalid("set_feature_enabled", "enabled",
                                "invalid type: string \"on\", expected a boolean")},
    };
    for (const Case& c : cases) EXPECT_EQ(h.text(c.command, c.args), c.error) << c.command;
    h.app().modes->wait_idle();
    EXPECT_EQ(h.state().app_mode.load(), AppMode::Active);
    EXPECT_EQ(must(h.db().query_int("SELECT COUNT(*) FROM settings")), 0);
    EXPECT_TRUE(h.payloads("app-mode").empty());
    // The arguments are empty, yet the answer is the window refusal and not the missing argument,
    // so the window is checked first.
    for (const char* command : {"get_app_mode", "set_performance_profile", "set_feature_enabled"})
        EXPECT_EQ(h.text(command, Json::object(), "other"),
                  std::string("error: ") + command + " not allowed on window other");
}

}  // namespace
}  // namespace vantorel
