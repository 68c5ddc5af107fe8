/*
 * Runs the developer tool as a separate program and checks its exit status and the JSON it prints.
 * Output goes to a file in a temporary folder, which is then parsed either line by line or as a
 * single array.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/json.h"
#include "core/time_format.h"
#include "support/dev_tool.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vantorel::scope {
namespace {

using testing::read_file;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

using vantorel::testing::dev_tool_path;

using testing::json_lines;

TEST(DevTool, WalkPrintsOneLinePerFileThenTheCount) {
    TempDir dir;
    write_file(dir / "tree/report.pdf", "pdf bytes");
    write_file(dir / "tree/notes.xyz", "odd");
    write_file(dir / "tree/.ssh/key.txt", "secret");
    const auto out = dir / "out.jsonl";
    ASSERT_EQ(
        run_program({dev_tool_path(), "walk", "--scope", "home", (dir / "tree").string()}, out), 0);
    const auto lines = json_lines(read_file(out));
    // One file and the closing count: the home scope leaves out notes.xyz for its unknown
    // extension and key.txt for its hidden folder.
    ASSERT_EQ(lines.size(), 2u);
    const Json& file = lines[0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : file.items()) keys.push_back(key);
    // Comparing vectors checks the order of the fields as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "size", "modified", "name_only"}));
    EXPECT_EQ(file["path"], (dir / "tree/report.pdf").string());
    // "pdf bytes" is 9 bytes long.
    EXPECT_EQ(file["size"], 9);
    EXPECT_TRUE(parse_rfc3339(file["modified"].get<std::string>()).ok()) << file.dump();
    EXPECT_EQ(file["name_only"], false);
    EXPECT_EQ(lines[1]["count"], 1);
    // The duration differs from run to run, so only its type is checked.
    EXPECT_TRUE(lines[1]["elapsed_ms"].is_number_integer());

    // A missing root and an unknown scope name both end with status 1.
    EXPECT_EQ(run_program({dev_tool_path(), "walk", (dir / "missing").string()}, dir / "none"), 1);
    EXPECT_EQ(run_program({dev_tool_path(), "walk", "--scope", "everything", dir.path().string()},
                          dir / "none"),
              1);
}

TEST(DevTool, ScopePrintsRootsAndExclusions) {
    TempDir dir;
    const auto out = dir / "out.json";
    ASSERT_EQ(
        run_program({dev_tool_path(), "scope", "excluded", "/", "/usr/lib", "/media/disk/a.pdf"},
                    out),
        0);
    const auto lines = json_lines(read_file(out));
    // Three paths are passed but two lines come back: the leading "/" gets no line of its own.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].dump(), R"({"path":"/usr/lib","excluded":true})");
    EXPECT_EQ(lines[1].dump(), R"({"path":"/media/disk/a.pdf","excluded":false})");

    ASSERT_EQ(run_program({dev_tool_path(), "scope", "watch-roots", dir.path().string()}, out), 0);
    EXPECT_TRUE(parse_json(read_file(out)).value().is_array());
    ASSERT_EQ(run_program({dev_tool_path(), "scope", "home-roots", "--groups", "documents"}, out),
              0);
    // Which folders are found depends on the machine, so only the array shape is checked.
    EXPECT_TRUE(parse_json(read_file(out)).value().is_array());
    EXPECT_EQ(
        run_program({dev_tool_path(), "scope", "watch-roots", (dir / "missing").string()}, out), 1);
}

}  // namespace
}  // namespace vantorel::scope
