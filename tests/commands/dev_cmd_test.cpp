// `vantorel-dev cmd`: one command or a script of them over one shared state, as a window calls
// them, with the exit codes a script relies on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json.h"

#include "support/dev_tool.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

using vantorel::testing::dev_tool_path;

struct DevCmd : ::testing::Test {
    testing::TempDir tmp;

    using Run = testing::DevRun;
    // `vantorel-dev cmd ARGS` with XDG_DATA_HOME inside the test's folder and `script` as its
    // standard input.
    Run run(std::vector<std::string> args, const std::string& script = "") {
        args.insert(args.begin(), "cmd");
        return testing::run_dev_in(tmp.path(), {"XDG_DATA_HOME=" + (tmp / "share").string()}, args,
                                   script);
    }
};

using testing::json_lines;

TEST_F(DevCmd, ABatchRunsEveryLineOverOneStateAndReportsEach) {
    const Run r = run({"--batch", "--window", "tray-popup"},
                      "get_overlay_monitor\n"
                      "\n"
                      "# the monitor persists from line to line\n"
                      "set_overlay_monitor {\"monitor\": \"1\"}\n"
                      "  get_overlay_monitor   {}\n"
                      "set_overlay_monitor {\"monitor\": 1}\n"
                      "get_overlay_monitor {oops\n"
                      "no_such_command\n");
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<Json> lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(dump_json(lines[0]), R"({"command":"get_overlay_monitor","result":""})");
    EXPECT_EQ(dump_json(lines[1]), R"({"command":"set_overlay_monitor","result":null})");
    EXPECT_EQ(dump_json(lines[2]), R"({"command":"get_overlay_monitor","result":"1"})");
    EXPECT_EQ(lines[3].value("error", ""),
              "invalid args `monitor` for command `set_overlay_monitor`: invalid type: integer "
              "`1`, expected a string");
    EXPECT_EQ(lines[4]["command"], "get_overlay_monitor");
    EXPECT_TRUE(lines[4].value("error", "").starts_with("invalid command arguments: ")) << lines[4];
    EXPECT_EQ(dump_json(lines[5]),
              R"({"command":"no_such_command","error":"Command no_such_command not found"})");
}

TEST_F(DevCmd, AWindowWithoutTheGrantIsRefused) {
    const Run refused = run({"--window", "preview", "get_overlay_monitor"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "get_overlay_monitor not allowed on window preview\n");
    const Run allowed = run({"--window", "search", "get_overlay_monitor"});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(allowed.out, "\"\"\n");
    const std::string search = R"({"query":"invoice","topK":5,"filters":{"mode":"keyword"}})";
    const Run other = run({"--window", "other", "search", search});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.out, "");
    EXPECT_EQ(other.err, "search not allowed on window other\n");
}

TEST_F(DevCmd, AWaitPastItsTimeoutEndsTheScriptWithCodeTwo) {
    const Run r = run({"--batch", "--timeout", "0.2"},
                      "wait no-such-event\n"
                      "get_overlay_monitor\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out,
              "{\"command\":\"wait no-such-event\",\"error\":\"no \\\"no-such-event\\\" event "
              "within 0.2 s\"}\n");
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--timeout", "1", "get_overlay_monitor"},
          std::vector<std::string>{"--batch", "get_overlay_monitor"},
          std::vector<std::string>{"--batch", "--timeout", "soon"}, std::vector<std::string>{}}) {
        const Run usage = run(bad);
        EXPECT_EQ(usage.status, 1) << bad.size();
        EXPECT_EQ(usage.out, "");
    }
}

}  // namespace
}  // namespace vantorel
