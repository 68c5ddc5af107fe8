/*
 * Runs the sched commands of the vantorel-dev tool and checks their exit codes and JSON output.
 * The local helper puts the subcommand in front and returns the code with the parsed output;
 * run_dev_tool is called directly where another subcommand or the raw text is needed. Environment
 * variables are cleared before the tool starts, because it inherits them. Results that depend on
 * the host are compared with values computed here or with other fields of the same output.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/child_process.h"
#include "core/json.h"
#include "core/system_info.h"
#include "sched/resource_governor.h"
#include "support/dev_tool.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

using testing::json_keys;
using testing::run_dev_tool;

// Runs `vantorel-dev sched ARGS...`; the exit code and the parsed output (null when the tool
// printed no JSON).
std::pair<int, Json> sched(std::vector<std::string> args) {
    args.insert(args.begin(), "sched");
    return testing::dev_tool_json(std::move(args));
}

TEST(SchedDevTool, ModeAllowsAnswersPerFeature) {
    // The mode argument is parsed leniently, so " Perf " is reported as performance. The features
    // come back in the order they were asked for, and a name outside the table answers ok.
    auto [code, out] = sched({"mode-allows", " Perf ", "search", "chat", "export"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(
        dump_json(out),
        R"({"mode":"performance","features":{"search":"ok","chat":"mode_blocked:performance","export":"ok"}})");
    EXPECT_EQ(sched({"mode-allows", "turbo", "search"}).first, 1);
}

TEST(SchedDevTool, ProfileAndActiveHoursOfADataFolder) {
    // The tools keep the test database's key in its folder, never in a session keyring.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    testing::TempDir data;
    const std::string dir = data.path().string();
    // Each setting is written by its own run of the tool, so it has to be on disk in the folder
    // for the later runs to see it.
    for (auto [key, value] :
         {std::pair{"performance_profile", "Lite"},
          {"performance_profile_source", "auto"},
          {"feature_video_enabled", "true"},
          {"active_hours_global", R"({"enabled":true,"start":1320,"end":360})"}}) {
        auto run = run_dev_tool({"db", "setting", "--data-dir", dir, key, value});
        ASSERT_TRUE(run.ok() && run->succeeded()) << key;
    }
    auto [code, profile] = sched({"profile", "--data-dir", dir});
    ASSERT_EQ(code, 0);
    // The keys are compared as an ordered list, so a reordered, added or dropped field fails here
    // too.
    EXPECT_EQ(json_keys(profile),
              (std::vector<std::string>{"profile", "source", "recommended_profile", "features",
                                        "auto_tier_decision"}));
    EXPECT_EQ(profile["profile"], "lite");
    EXPECT_EQ(profile["source"], "auto");
    // Only video was switched on in the stored settings; the other four features have no stored
    // value and come out false under the lite profile.
    EXPECT_EQ(dump_json(profile["features"]),
              R"({"rag":false,"summaries":false,"rename":false,"whisper":false,"video":true})");
    EXPECT_TRUE(profile["auto_tier_decision"].is_null());  // this build recommends lite

    // The window runs from minute 1320 (22:00) to 360 (06:00) and so wraps past midnight. 12:00 is
    // minute 720 and lies outside it; 23:59 is 1439 and lies inside.
    for (auto [at, allowed, minute] : {std::tuple{"12:00", false, 720}, {"23:59", true, 1439}}) {
        auto [hcode, hours] = sched({"active-hours", "--data-dir", dir, "--at", at, "/docs"});
        ASSERT_EQ(hcode, 0);
        EXPECT_EQ(dump_json(hours),
                  R"({"global":{"enabled":true,"start":1320,"end":360},"now_min":)" +
                      std::to_string(minute) + R"(,"folders":[{"path":"/docs","allowed":)" +
                      (allowed ? "true" : "false") + "}]}")
            << at;
    }
    EXPECT_EQ(sched({"active-hours", "--data-dir", dir, "--at", "25:00"}).first, 1);
}

TEST(SchedDevTool, HardwareAndGpu) {
    auto [code, hw] = sched({"hardware"});
    ASSERT_EQ(code, 0);
    EXPECT_EQ(hw["gpu_description"], "GPU unavailable");
    EXPECT_EQ(json_keys(hw).front(), "total_ram_mb");
    // An empty folder makes the answer about the CUDA pack independent of what the host has
    // installed.
    testing::TempDir none;
    auto [gcode, gpu] = sched({"gpu", "--cuda-dir", none.path().string()});
    ASSERT_EQ(gcode, 0);
    EXPECT_EQ(json_keys(gpu), (std::vector<std::string>{"free_total_vram_mb", "driver_version",
                                                        "cuda_pack_installed"}));
    EXPECT_EQ(gpu["cuda_pack_installed"], false);
}

TEST(SchedDevTool, GovernorPassesWithoutADisplay) {
    // No display source: the neutral sample.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    auto [code, pass] = sched({"governor", "--once"});
    ASSERT_EQ(code, 0);
    EXPECT_EQ(json_keys(pass),
              (std::vector<std::string>{"source", "presence", "available_mb", "total_ram_mb",
                                        "pressure", "intensity", "speed", "knobs"}));
    EXPECT_EQ(pass["source"], "neutral");
    EXPECT_EQ(pass["presence"]["idle_ms"], 0);
    EXPECT_EQ(pass["presence"]["frontmost"], true);
    // The battery state comes from the host even in the neutral sample, so the expected intensity
    // is taken from it: 2 on battery, 1 otherwise.
    const bool battery = pass["presence"]["on_battery"].get<bool>();
    const uint8_t intensity = pass["intensity"].get<uint8_t>();
    EXPECT_EQ(intensity, battery ? 2 : 1);
    EXPECT_EQ(pass["total_ram_mb"], total_ram_mb());
    EXPECT_GT(pass["available_mb"].get<uint64_t>(), 0u);
    // Pressure and intensity vary with the host, so the knobs are recomputed from the reported
    // values instead of being compared with fixed numbers.
    const auto k = resource_governor::knobs_for(IndexingSpeed::Auto, intensity, false,
                                                pass["pressure"].get<uint8_t>());
    EXPECT_EQ(pass["knobs"]["yield"].get<float>(), k.yield);
    EXPECT_EQ(pass["knobs"]["pacing"].get<float>(), k.pacing);
    EXPECT_EQ(pass["knobs"]["extraction"].get<float>(), k.extraction);

    auto [fcode, fast] = sched({"governor", "--once", "--speed", "fast"});
    ASSERT_EQ(fcode, 0);
    EXPECT_EQ(fast["speed"], "fast");
    // At fast speed the knobs are fixed numbers, expected to be the same whatever the battery and
    // memory pressure of the host.
    EXPECT_EQ(dump_json(fast["knobs"]), R"({"yield":0.0,"pacing":1.0,"extraction":0.0})");

    // The watch prints one JSON object per line, which is not a single document, so the raw output
    // is taken and split here.
    auto watch = run_dev_tool({"sched", "governor", "--watch", "2", "--speed", "quiet"});
    ASSERT_TRUE(watch.ok() && watch->succeeded());
    std::vector<std::string> lines;
    // Only text that ends in a newline counts as a line, so both passes must finish theirs to
    // reach the count of two.
    for (size_t at = 0, nl; (nl = watch->output.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(watch->output.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        auto parsed = parse_json(line);
        ASSERT_TRUE(parsed.ok()) << line;
        EXPECT_EQ((*parsed)["speed"], "quiet");
    }

    // In order: neither --once nor --watch, both together, a watch of zero passes, and a speed in
    // the wrong case. Speed names are matched exactly, unlike the mode names above.
    for (const auto& bad :
         std::vector<std::vector<std::string>>{{"governor"},
                                               {"governor", "--once", "--watch", "2"},
                                               {"governor", "--watch", "0"},
                                               {"governor", "--once", "--speed", "Fast"}})
        EXPECT_EQ(sched(bad).first, 1) << bad.size();
}

}  // namespace
}  // namespace vantorel
