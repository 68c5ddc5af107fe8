// `vantorel-dev app boot` as a developer runs it: a first start of an empty data folder, then
// a second start of the same folder with --minimized once setup is complete.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json.h"
#include "support/dev_tool.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

using testing::TempDir;

using vantorel::testing::dev_tool_path;

// Both starts use one data folder, so the second is decided by what the first left there and the
// two settings written in between. The bus address is replaced before the first program runs,
// because a child can inherit only what is set by then.
TEST(AppBootToolTest, PrintsWhatAFirstAndASecondStartDecide) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    TempDir dir;
    const std::string data = (dir / "data").string();
    auto boot = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {dev_tool_path(), "app", "boot", "--data-dir", data,
                                         "--seconds",     "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        // Fatal assertions cannot be used in a lambda that returns a value, so failures are
        // recorded here and an empty Json is returned for unreadable output.
        EXPECT_EQ(testing::run_program(args, dir / "out.json"), 0);
        auto j = parse_json(testing::read_file(dir / "out.json"));
        EXPECT_TRUE(j.ok());
        return j.ok() ? *j : Json();
    };

    // The flag is the same in both starts: with setup incomplete the window is still expected to
    // be shown, and only the second start hides it.
    Json first = boot({"--minimized"});
    EXPECT_EQ(first["first_launch"], true);
    EXPECT_EQ(first["setup_incomplete"], true);
    EXPECT_EQ(first["setup_read_failed"], false);
    EXPECT_EQ(first["gate_open"], false);
    EXPECT_EQ(first["main_window"], "shown");
    EXPECT_EQ(first["app_mode"], "active");
    EXPECT_EQ(first["profile"], "lite");
    EXPECT_EQ(first["speed_override"], "auto");
    // Fatal, because the lines below index into the array and pin the order of its first entries.
    ASSERT_TRUE(first["started"].is_array());
    EXPECT_EQ(first["started"][0], "folder-id-backfill");
    EXPECT_EQ(first["started"][1], "launch-marker");
    ASSERT_TRUE(first["events"].is_array());

    // Fatal as well: without the stored settings, the expectations on the second start would mean
    // nothing.
    ASSERT_EQ(testing::run_program(
                  {dev_tool_path(), "db", "setting", "--data-dir", data, "setup_completed", "1"},
                  dir / "set.json"),
              0);
    ASSERT_EQ(testing::run_program(
                  {dev_tool_path(), "db", "setting", "--data-dir", data, "indexing_speed", "fast"},
                  dir / "set.json"),
              0);
    Json second = boot({"--minimized"});
    EXPECT_EQ(second["first_launch"], false);
    EXPECT_EQ(second["gate_open"], true);
    EXPECT_EQ(second["main_window"], "hidden");
    EXPECT_EQ(second["speed_override"], "fast");
    // The second entry tells the starts apart: the first one had "launch-marker" in this place.
    EXPECT_EQ(second["started"][1], "data-folder-record");

    // A wrong value is refused with the reason.
    EXPECT_EQ(testing::run_program(
                  {dev_tool_path(), "app", "boot", "--data-dir", data, "--seconds", "soon"}),
              1);
}

}  // namespace
}  // namespace vantorel
