// `vantorel-dev cmd`: one command or a script of them over one shared state, as a window calls
// them, with the exit codes a script relies on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json.h"
#include "fakes/reply_engine.h"
#include "support/dev_tool.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

using vantorel::testing::dev_tool_path;

// Runs the tool as separate processes over one temporary folder. `run` adds the `cmd` subcommand
// and goes through `tool`, which sets XDG_DATA_HOME, so a test can prepare data or settings with
// another subcommand and have a later `cmd` find them.
struct DevCmd : ::testing::Test {
    testing::TempDir tmp;

    using Run = testing::DevRun;
    // `vantorel-dev cmd ARGS` with XDG_DATA_HOME inside the test's folder and `script` as its
    // standard input.
    Run run(std::vector<std::string> args, const std::string& script = "") {
        args.insert(args.begin(), "cmd");
        return tool(std::move(args), script);
    }
    // Any subcommand of the tool, over the same folder.
    Run tool(const std::vector<std::string>& args, const std::string& script = "") {
        return testing::run_dev_in(tmp.path(), {"XDG_DATA_HOME=" + (tmp / "share").string()}, args,
                                   script);
    }
};

using testing::json_lines;

// Eight script lines give six reports, because the empty line and the one starting with `#` are
// passed over without one.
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
    // The code is 1 because some lines failed, yet the lines after a failure were still run and
    // reported.
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<Json> lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(dump_json(lines[0]), R"({"command":"get_overlay_monitor","result":""})");
    EXPECT_EQ(dump_json(lines[1]), R"({"command":"set_overlay_monitor","result":null})");
    // Spaces around the name do not matter, and the "1" set by the line before is still there,
    // which shows that the lines share one state.
    EXPECT_EQ(dump_json(lines[2]), R"({"command":"get_overlay_monitor","result":"1"})");
    EXPECT_EQ(lines[3].value("error", ""),
              "invalid args `monitor` for command `set_overlay_monitor`: invalid type: integer "
              "`1`, expected a string");
    EXPECT_EQ(lines[4]["command"], "get_overlay_monitor");
    // Only the beginning is fixed; the JSON parser's own message follows it.
    EXPECT_TRUE(lines[4].value("error", "").starts_with("invalid command arguments: ")) << lines[4];
    EXPECT_EQ(dump_json(lines[5]),
              R"({"command":"no_such_command","error":"Command no_such_command not found"})");
}

// A refused call leaves standard output empty and puts the bare message on standard error, so a
// script that reads only results gets nothing to misread.
TEST_F(DevCmd, AWindowWithoutTheGrantIsRefused) {
    const Run refused = run({"--window", "preview", "get_overlay_monitor"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "get_overlay_monitor not allowed on window preview\n");
    const Run allowed = run({"--window", "search", "get_overlay_monitor"});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    // An empty string is printed as its JSON form, two quotes, and not as an empty line.
    EXPECT_EQ(allowed.out, "\"\"\n");
    // A well-formed request, so that the window is the reason for the refusal and not the
    // arguments.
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
    // Code 2 sets a wait that ran out apart from the 1 of a failed command. The script ends there:
    // `get_overlay_monitor` leaves no report.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out,
              "{\"command\":\"wait no-such-event\",\"error\":\"no \\\"no-such-event\\\" event "
              "within 0.2 s\"}\n");
    // Command lines the tool refuses: a timeout without `--batch`, a batch with a command beside
    // it, a timeout that is not a number, and no arguments at all. They end with 1, not with the 2
    // of a timeout.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--timeout", "1", "get_overlay_monitor"},
          std::vector<std::string>{"--batch", "get_overlay_monitor"},
          std::vector<std::string>{"--batch", "--timeout", "soon"}, std::vector<std::string>{}}) {
        const Run usage = run(bad);
        EXPECT_EQ(usage.status, 1) << bad.size();
        EXPECT_EQ(usage.out, "");
    }
}

// Indexes a picture and a note, looks up their ids, then uses the first for captions and the
// second for rename suggestions. The models come from flags on the single call, so a call without
// the flag shows what works from stored data.
TEST_F(DevCmd, TheModelCommandsRunOnTheModelsTheFlagsName) {
    const fs::path data = tmp / "share/com.vantorel.app";
    fs::create_directories(tmp / "docs");
    fs::copy_file(std::string(VANTOREL_SOURCE_DIR) + "/tests/ml/data/tiny-moondream/image.png",
                  tmp / "docs/image.png");
    testing::write_file(tmp / "docs/notes.txt", "Minutes of the board meeting about the garden.");
    const Run indexed = tool({"index", "--data-dir", data.string(), (tmp / "docs").string()});
    ASSERT_EQ(indexed.status, 0) << indexed.err;
    const Run ids = run({"get_recent_files", R"({"limit":10})"});
    ASSERT_EQ(ids.status, 0) << ids.err;
    // Zero stands for "not found" until the loop fills it in, and the two assertions after the
    // loop rely on that.
    int64_t image = 0, notes = 0;
    const Json recent = parse_json(ids.out).value();
    // The conditional picks the variable to assign to. Whatever is not `image.png` counts as the
    // note, which holds as long as the folder has just these two files.
    for (const Json& f : recent["files"])
        (f["filename"] == "image.png" ? image : notes) = f["id"].get<int64_t>();
    ASSERT_NE(image, 0) << ids.out;
    ASSERT_NE(notes, 0) << ids.out;

    const std::string captioner =
        std::string(VANTOREL_SOURCE_DIR) + "/tests/ml/data/tiny-moondream";
    const Run made = run({"--captioner", captioner, "caption_image",
                          Json{{"fileId", image}, {"forceRegenerate", true}}.dump()});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(parse_json(made.out).value().is_string()) << made.out;
    // Names no captioner and does not force a new caption, so an answer equal to the first one
    // must come from what the earlier process saved.
    const Run stored =
        run({"caption_image", Json{{"fileId", image}, {"forceRegenerate", false}}.dump()});
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(stored.out, made.out);

    // The tiny model's 512 positions cannot hold the rename prompt: its own error comes back.
    const std::string rename = Json{{"fileId", notes}}.dump();
    // Set before the first attempt so that the request reaches the model; under the "lite" profile
    // used further down it is refused earlier.
    ASSERT_EQ(
        tool({"db", "setting", "--data-dir", data.string(), "performance_profile", "balanced"})
            .status,
        0);
    const Run tiny = run({"--llm", testing::kTinyQwen2Gguf, "suggest_rename", rename});
    EXPECT_EQ(tiny.status, 1);
    // Looks for the part of the message that names the limit and leaves the rest of the wording
    // free.
    EXPECT_NE(tiny.err.find("pass the context length of 512"), std::string::npos) << tiny.err;
    ASSERT_EQ(
        tool({"db", "setting", "--data-dir", data.string(), "performance_profile", "lite"}).status,
        0);
    // The same request with the same model as before. Only the profile has changed, and it alone
    // turns the model's error into "ai_disabled".
    const Run lite = run({"--llm", testing::kTinyQwen2Gguf, "suggest_rename", rename});
    EXPECT_EQ(lite.status, 1);
    EXPECT_EQ(lite.err, "ai_disabled\n");
}

}  // namespace
}  // namespace vantorel
