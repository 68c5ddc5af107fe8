/*
 * Checks the task that raises an app-chosen performance profile when the hardware probe recommends
 * a higher one. The fixture supplies a fake probe, a setter that records its calls and an event
 * sink, so each test sees what was applied, announced and logged. Most tests call gpu_auto::run
 * directly with no delay and can check the results as soon as it returns; the last one uses spawn
 * to cover the waiting and the stop request.
 */
#include "sched/gpu_auto.h"

#include <gtest/gtest.h>

#include "db/db_test_support.h"
#include "support/log_capture.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using testing::must;

HardwareInfo recommending(PerformanceProfile p) {
    HardwareInfo hw;
    hw.recommended_profile = p;
    // A fixed sentence, because the event payload and the log line must both carry it through
    // unchanged.
    hw.recommended_reason = "because of the test";
    return hw;
}

struct GpuAuto : testing::DbFixture {
    TaskRuntime runtime{TaskRuntime::Options{2, 1}};
    RecordingEventSink events;
    std::vector<std::pair<std::string, std::string>> applied;
    Status setter_result;
    // The call is recorded before its outcome is known, so a failing setter still shows up in
    // applied. The profile is stored only on success, as a real setter would leave it.
    gpu_auto::ProfileSetter setter = [this](std::string_view profile, std::string_view source) {
        applied.emplace_back(profile, source);
        if (setter_result.ok()) must(db.set_setting("performance_profile", profile));
        return setter_result;
    };

    // Without a source the source key is left unset instead of being written as empty text.
    void store(const char* profile, std::optional<const char*> source) {
        must(db.set_setting("performance_profile", profile));
        if (source) must(db.set_setting("performance_profile_source", *source));
    }
    void run(PerformanceProfile recommended) {
        gpu_auto::Options o;
        o.delay = 0ms;
        o.probe = [recommended] { return recommending(recommended); };
        // A default stop_token can receive no stop request, so this call runs to its end on the
        // test's own thread.
        gpu_auto::run(std::stop_token(), runtime, db, events, setter, o);
    }
};

TEST_F(GpuAuto, UpgradesAnAppChosenProfileAndAnnouncesIt) {
    testing::LogCapture log;
    store("balanced", "auto");
    run(PerformanceProfile::Max);
    ASSERT_EQ(applied.size(), 1u);
    // The source handed to the setter stays auto, so the new profile still counts as chosen by the
    // app.
    EXPECT_EQ(applied[0], std::make_pair(std::string("max"), std::string("auto")));
    EXPECT_EQ(must(db.get_setting("performance_profile")), "max");
    auto changed = events.named("performance-profile-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(dump_json(changed[0].payload),
              R"({"from":"balanced","reason":"because of the test","to":"max"})");
    EXPECT_EQ(log.count("[gpu-auto] AI tier balanced -> max (app-picked tier re-evaluated: "
                        "because of the test)"),
              1u);
}

TEST_F(GpuAuto, LeavesUserChoicesHigherTiersAndMissingProfilesAlone) {
    struct Case {
        std::optional<const char*> profile, source;
        PerformanceProfile recommended;
    };
    // The user rows stay put even though a higher profile is recommended. The auto rows cover a
    // lower, an equal and again a lower recommendation, and the last row has no stored profile to
    // raise.
    const Case cases[] = {
        {"balanced", "user", PerformanceProfile::Max},
        {"lite", "user", PerformanceProfile::Balanced},
        {"balanced", "auto", PerformanceProfile::Lite},
        {"lite", "auto", PerformanceProfile::Lite},
        {"max", "auto", PerformanceProfile::Balanced},
        {std::nullopt, std::nullopt, PerformanceProfile::Max},
    };
    for (const Case& c : cases) {
        // Both keys are cleared so that a row, above all the one without a profile, inherits
        // nothing from the row before.
        must(db.delete_setting("performance_profile"));
        must(db.delete_setting("performance_profile_source"));
        if (c.profile) store(*c.profile, c.source);
        run(c.recommended);
        EXPECT_TRUE(applied.empty()) << c.profile.value_or("<none>");
        EXPECT_TRUE(events.events().empty()) << c.profile.value_or("<none>");
    }
}

TEST_F(GpuAuto, AFailedSetterIsLoggedAndAnnouncesNothing) {
    testing::LogCapture log;
    store("lite", "auto");
    setter_result = Error("database is locked");
    run(PerformanceProfile::Balanced);
    // The setter was tried once and not retried.
    EXPECT_EQ(applied.size(), 1u);
    EXPECT_TRUE(events.events().empty());
    EXPECT_EQ(log.count("[gpu-auto] could not apply the tier: database is locked"), 1u);
}

TEST_F(GpuAuto, TheSpawnedTaskWaitsItsDelayAndEndsOnStop) {
    store("balanced", "auto");
    auto sink = std::make_shared<RecordingEventSink>();
    std::atomic<int> probes{0};
    gpu_auto::Options o;
    // Far longer than the test runs, so a probe could only happen if the delay were ignored or the
    // stop ended the wait as if it had expired.
    o.delay = 1h;
    o.probe = [&] {
        ++probes;
        return recommending(PerformanceProfile::Max);
    };
    TaskHandle task = gpu_auto::spawn(runtime, schedule_store_of(db), sink, setter, o);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(task.finished());
    task.request_stop();
    // Polls for about 20 seconds at least before giving up, which leaves room for a slow machine
    // without hanging the test.
    for (int i = 0; i < 20000 && !task.finished(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(probes.load(), 0);
    EXPECT_TRUE(sink->events().empty());

    // With a short delay the same task does its work on its own.
    o.delay = 1ms;
    task = gpu_auto::spawn(runtime, schedule_store_of(db), sink, setter, o);
    for (int i = 0; i < 20000 && !task.finished(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(task.finished());
    // The counter is shared with the stopped task, so a total of one also shows that the first
    // task did not probe late.
    EXPECT_EQ(probes.load(), 1);
    EXPECT_EQ(sink->named("performance-profile-changed").size(), 1u);
}

}  // namespace
}  // namespace vantorel
