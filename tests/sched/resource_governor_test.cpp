/*
 * Follows the throttling path from user presence and available memory to the three knobs that slow
 * down indexing. Pure functions are checked by table first: speed names, knobs, intensity and the
 * pause after an extraction. Then a governor is polled by hand with scripted samples, and later it
 * runs as a background task publishing into a Throttle, whose knobs combine the chosen speed with
 * the governor's latest state. The order of samples matters because the governor's constructor
 * already takes the first one. The closing test covers running closures on the background pool at
 * lowered priority.
 */
#include "sched/resource_governor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <stdexcept>
#include <thread>

#include "core/thread_priority.h"
#include "support/allocation_counter.h"

namespace vantorel::resource_governor {
namespace {

using namespace std::chrono_literals;

// Hands out the given samples in turn, then repeats the last; counts the calls.
class ScriptedPresence : public PresenceSource {
  public:
    // Needs at least one sample, because sample() reads the front without checking.
    explicit ScriptedPresence(std::deque<PresenceSample> samples) : samples_(std::move(samples)) {}
    PresenceSample sample() override {
        ++calls;
        PresenceSample s = samples_.front();
        if (samples_.size() > 1) samples_.pop_front();
        return s;
    }
    std::string_view name() const override { return "scripted"; }
    // Atomic because a test polls it while the governor's thread is sampling. It rises before the
    // sample is returned, so a count of n does not yet mean that pass n has been published.
    std::atomic<int> calls{0};

  private:
    std::deque<PresenceSample> samples_;
};

// Ten minutes idle is past the two-minute limit, and with neither fullscreen nor battery this
// gives intensity 0.
PresenceSample away() {
    return {.idle_ms = 600'000, .frontmost = false, .fullscreen = false, .on_battery = false};
}

std::string text(const Knobs& k) {
    return fmt::format("{}, {}, {}", k.yield, k.pacing, k.extraction);
}

TEST(IndexingSpeed, ParsesTheFourNamesExactlyAfterTrimming) {
    const std::pair<const char*, std::optional<IndexingSpeed>> cases[] = {
        {"auto", IndexingSpeed::Auto},
        {" quiet\n", IndexingSpeed::Quiet},
        {"\tbalanced ", IndexingSpeed::Balanced},
        {"fast", IndexingSpeed::Fast},
        {"Fast", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"fast!", std::nullopt},
        {"slow", std::nullopt}};
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(indexing_speed::parse(input), expected) << input;
    EXPECT_EQ(indexing_speed::from_byte(7), IndexingSpeed::Auto);
    EXPECT_EQ(indexing_speed::name(IndexingSpeed::Balanced), "balanced");
}

TEST(Knobs, TierTimesGpuTimesPressureTable) {
    // Auto: intensity 1 is the light tier, 2 the heavy one.
    struct Row {
        uint8_t intensity;
        bool gpu;
        uint8_t pressure;
        const char* knobs;
    };
    // Pressure 1 multiplies yield and extraction by 1.5 and pressure 2 by 2, while pacing doubles
    // only at 2. A GPU quarters the yield alone. For intensity 2 without a GPU at pressure 1, that
    // makes yield 4 x 1.5 = 6, pacing 4 and extraction 1 x 1.5 = 1.5. Intensity 0 stays at 0, 1, 0
    // whatever the pressure.
    const Row rows[] = {
        {1, true, 0, "0.25, 2, 0.25"}, {1, true, 1, "0.375, 2, 0.375"}, {1, true, 2, "0.5, 4, 0.5"},
        {1, false, 0, "1, 2, 0.25"},   {1, false, 1, "1.5, 2, 0.375"},  {1, false, 2, "2, 4, 0.5"},
        {2, true, 0, "1, 4, 1"},       {2, true, 1, "1.5, 4, 1.5"},     {2, true, 2, "2, 8, 2"},
        {2, false, 0, "4, 4, 1"},      {2, false, 1, "6, 4, 1.5"},      {2, false, 2, "8, 8, 2"},
        {0, false, 2, "0, 1, 0"},      {0, true, 1, "0, 1, 0"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(text(knobs_for(IndexingSpeed::Auto, r.intensity, r.gpu, r.pressure)), r.knobs)
            << int(r.intensity) << " gpu " << r.gpu << " pressure " << int(r.pressure);
}

TEST(Knobs, SpeedChoosesTheTierAlsoBeforeTheFirstSample) {
    struct Row {
        IndexingSpeed speed;
        // No value means that no presence sample has been taken yet; Quiet then already throttles,
        // while Auto and Balanced run unthrottled.
        std::optional<uint8_t> intensity;
        const char* knobs;  // no GPU, normal pressure
    };
    const Row rows[] = {
        {IndexingSpeed::Quiet, 0, "4, 4, 1"},  // heavy even while the user is away
        {IndexingSpeed::Fast, 2, "0, 1, 0"},
        {IndexingSpeed::Balanced, 0, "0, 1, 0"},
        {IndexingSpeed::Balanced, 2, "1, 2, 0.25"},
        {IndexingSpeed::Auto, 0, "0, 1, 0"},
        {IndexingSpeed::Quiet, std::nullopt, "4, 4, 1"},
        {IndexingSpeed::Auto, std::nullopt, "0, 1, 0"},
        {IndexingSpeed::Balanced, std::nullopt, "0, 1, 0"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(text(knobs_for(r.speed, r.intensity, false, kPressureNormal)), r.knobs)
            << indexing_speed::name(r.speed) << " " << (r.intensity ? int(*r.intensity) : -1);
    // Fast never throttles, whatever the memory pressure.
    EXPECT_EQ(text(knobs_for(IndexingSpeed::Fast, 2, false, kPressureCritical)), "0, 1, 0");
}

TEST(Intensity, FromPresence) {
    struct Row {
        PresenceSample sample;
        uint8_t intensity;
    };
    // Fullscreen or battery power forces 2 even after an hour without input. Otherwise 120'000 ms
    // of idle time is the limit: at 119'999 the user still counts as present, giving 1 when
    // frontmost is set and 2 when it is not, and from 120'000 on the intensity is 0.
    const Row rows[] = {
        {{.idle_ms = 3'600'000, .fullscreen = true, .on_battery = true}, 2},
        {{.idle_ms = 3'600'000, .fullscreen = true}, 2},
        {{.idle_ms = 3'600'000, .frontmost = true, .on_battery = true}, 2},
        {{.idle_ms = 119'999, .frontmost = true}, 1},
        {{.idle_ms = 119'999, .frontmost = false}, 2},
        {{.idle_ms = 120'000, .frontmost = true}, 0},
        {{.idle_ms = 0, .frontmost = true}, 1},
    };
    for (const Row& r : rows)
        EXPECT_EQ(intensity_of(r.sample), r.intensity)
            << r.sample.idle_ms << " front " << r.sample.frontmost;
}

TEST(ExtractYield, ScalesRoundsAndClamps) {
    // The factors are exact in binary floating point, so the boundary rows at 1 ms and 5 s do not
    // depend on rounding. A zero or negative factor gives no pause.
    const std::tuple<std::chrono::nanoseconds, float, std::chrono::nanoseconds> cases[] = {
        {3s, 2.0f, 5s},     // 6 s is cut to 5 s
        {2ms, 0.25f, 0ns},  // 0.5 ms is below 1 ms
        {10s, 0.0f, 0ns},
        {10s, -1.0f, 0ns},
        {4ms, 0.25f, 1ms},             // exactly 1 ms is kept
        {1234567ns, 1.5f, 1851851ns},  // to the nearest nanosecond (1851850.5)
        {2s, 2.5f, 5s},                // exactly 5 s
    };
    for (const auto& [elapsed, factor, expected] : cases)
        EXPECT_EQ(extract_yield(elapsed, factor), expected) << elapsed.count() << " x " << factor;
}

bool wait_for_calls(const std::atomic<int>& calls, int n) {
    // The generous limit only matters on failure: the wait ends soon after the count is reached,
    // and a stuck poller becomes a false result instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (calls.load() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The pressure after each pass of a governor fed one available-memory figure per pass
// (none: a failed read).
std::vector<uint8_t> run_pressures(std::deque<std::optional<uint64_t>> figures) {
    auto shared = std::make_shared<std::deque<std::optional<uint64_t>>>(std::move(figures));
    // Taken before polling because every pass pops one figure; a further pass would read an empty
    // deque.
    const size_t passes = shared->size();
    ResourceGovernor::Deps deps;
    deps.presence = std::make_shared<ScriptedPresence>(std::deque{away()});
    deps.available_mb = [shared] {
        auto v = shared->front();
        shared->pop_front();
        return v;
    };
    ResourceGovernor g(std::move(deps));
    std::vector<uint8_t> out;
    for (size_t i = 0; i < passes; ++i) out.push_back(g.poll_once().pressure);
    return out;
}

TEST(MemoryPressure, HysteresisFollowsTheTable) {
    using V = std::vector<uint8_t>;
    // Warn leaves for normal only above 2048 MiB: 1600 from warn stays warn.
    EXPECT_EQ(run_pressures({1500, 1600, 1500, 2000, 2049}), (V{1, 1, 1, 1, 0}));
    // From critical: 1300 is warn, 1200 stays critical; 1537 from critical is normal.
    EXPECT_EQ(run_pressures({700, 1300}), (V{2, 1}));
    // Leaving critical takes more than 1280, so 1280 itself stays. 1537 then goes straight to
    // normal: the limit of 2048 applies only when the pressure before was warn.
    EXPECT_EQ(run_pressures({700, 1200, 1280, 1537}), (V{2, 2, 2, 0}));
    // From normal: 768 is critical, 1536 warn, 1537 normal.
    EXPECT_EQ(run_pressures({1537, 1536}), (V{0, 1}));
    EXPECT_EQ(run_pressures({768}), (V{2}));
    // A failed read leaves the pressure as it was.
    EXPECT_EQ(run_pressures({1500, std::nullopt, 1800}), (V{1, 1, 1}));
    EXPECT_EQ(run_pressures({std::nullopt}), (V{0}));
    EXPECT_EQ(next_pressure(9, 1400), 1);  // an unknown value reads as critical
}

TEST(ResourceGovernor, IntensityFollowsEveryPassAndTheRunStopsOnRequest) {
    // The constructor takes the first sample, poll_once the second, and the polling thread gets
    // the third and then repeats it.
    auto presence = std::make_shared<ScriptedPresence>(std::deque<PresenceSample>{
        {.idle_ms = 10, .frontmost = true}, {.idle_ms = 10, .frontmost = false}, away()});
    ResourceGovernor::Deps deps;
    deps.presence = presence;
    deps.tick = 1ms;
    auto g = std::make_shared<ResourceGovernor>(std::move(deps));
    EXPECT_EQ(g->intensity(), kIntensityHere);  // the constructor's sample
    EXPECT_EQ(g->poll_once().intensity, kIntensityBusy);
    EXPECT_EQ(text(g->knobs(IndexingSpeed::Auto)), "4, 4, 1");

    std::stop_source stop;
    std::thread poller([g, token = stop.get_token()] { g->run(token); });
    // Two calls are already counted. Waiting for six, not three, makes sure that a pass with the
    // away sample was finished, since the count rises before the pass can publish its result.
    EXPECT_TRUE(wait_for_calls(presence->calls, 6));
    EXPECT_EQ(g->intensity(), kIntensityIdle);
    stop.request_stop();
    poller.join();
}

TEST(Throttle, SpeedAndGovernorShareOneByteAndTheKnobsFollowBothWithoutAllocation) {
    auto throttle = std::make_shared<Throttle>();
    throttle->set_speed(IndexingSpeed::Quiet);
    EXPECT_EQ(text(throttle->knobs()), "4, 4, 1");  // before the first state; no GPU here
    throttle->set_speed(IndexingSpeed::Balanced);
    EXPECT_EQ(text(throttle->knobs()), "0, 1, 0");
    EXPECT_EQ(throttle->speed(), IndexingSpeed::Balanced);

    const PresenceSample busy{.idle_ms = 10, .frontmost = false};
    auto presence = std::make_shared<ScriptedPresence>(std::deque{busy});
    // Held by pointer so that the test can destroy it before the end of the scope and look at the
    // governor afterwards.
    auto runtime = std::make_unique<TaskRuntime>(TaskRuntime::Options{1, 1});
    // No memory figures are scripted here, so the pressure is not known in advance; the expected
    // knobs are computed from governor->pressure() instead of being written out.
    const std::shared_ptr<const ResourceGovernor> governor =
        start_governor(*runtime, presence, throttle);
    EXPECT_EQ(runtime->running_tasks(), std::vector<std::string>{"governor"});
    EXPECT_TRUE(wait_for_calls(presence->calls, 2));  // the poller's first pass comes at once

    // The poller's publish keeps the speed set before it, a later speed keeps the state.
    EXPECT_EQ(text(throttle->knobs()), text(knobs_for(IndexingSpeed::Balanced, kIntensityBusy,
                                                      false, governor->pressure())));
    throttle->set_speed(IndexingSpeed::Auto);
    EXPECT_EQ(text(throttle->knobs()),
              text(knobs_for(IndexingSpeed::Auto, kIntensityBusy, false, governor->pressure())));
    throttle->set_speed(IndexingSpeed::Fast);
    EXPECT_EQ(text(throttle->knobs()), "0, 1, 0");

    // A second throttle is untouched by the first one's speed and governor.
    Throttle other;
    other.set_speed(IndexingSpeed::Quiet);
    EXPECT_EQ(text(other.knobs()), "4, 4, 1");
    EXPECT_EQ(throttle->speed(), IndexingSpeed::Fast);

    const uint64_t before = testing::thread_allocations();
    auto probe = std::make_unique<int>(1);  // the counter sees this thread's allocations
    EXPECT_EQ(testing::thread_allocations(), before + 1);
    float sum = 0;
    // Fast has pacing 1, so a thousand reads add up to exactly 1000, and the allocation count must
    // still include nothing but the probe.
    for (int i = 0; i < 1000; ++i) sum += throttle->knobs().pacing;
    EXPECT_EQ(sum, 1000.0f);
    EXPECT_EQ(testing::thread_allocations(), before + 1);

    const auto start = std::chrono::steady_clock::now();
    runtime.reset();  // stops the poller, which sleeps between passes
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(governor->intensity(), kIntensityBusy);  // the governor outlives its poller
}

TEST(BackgroundQos, RunsOnTheBackgroundPoolAndHandsBackResultAndException) {
    TaskRuntime rt(TaskRuntime::Options{1, 2});
    const auto [nice, io_idle, marked, caller_pool] = run_with_background_qos(rt, [&rt] {
        return std::tuple{current_thread_nice(), current_thread_io_idle(), is_background_thread(),
                          rt.background().is_current_thread()};
    });
    EXPECT_EQ(nice, 19);
    EXPECT_EQ(io_idle, true);
    EXPECT_TRUE(marked);
    EXPECT_TRUE(caller_pool);
    EXPECT_FALSE(is_background_thread());

    try {
        run_with_background_qos(rt, []() -> int { throw std::runtime_error("extraction failed"); });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "extraction failed");
    }

    // From a thread of that pool the closure runs inline: with one thread, waiting for the
    // pool would never end.
    TaskRuntime single(TaskRuntime::Options{1, 1});
    auto outer = single.background().submit([&single] {
        const auto id = std::this_thread::get_id();
        // The inner closure compares its thread with the outer one's, which is true only when it
        // ran in place.
        return run_with_background_qos(single, [id] { return std::this_thread::get_id() == id; });
    });
    // The bounded wait comes before get(), which would block without limit on a closure that never
    // ran.
    ASSERT_EQ(outer.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(outer.get());
}

}  // namespace
}  // namespace vantorel::resource_governor
