// The developer tool as tests run it: its path in this build tree, one run of it by argument
// vector (never a shell line) with its standard output captured, and its JSON outputs parsed.
// Free functions; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/child_process.h"
#include "core/json.h"
#include "core/result.h"

namespace vantorel::testing {

// The tool of the build tree the tests run from (VANTOREL_TEST_BIN_DIR), else the one on PATH.
std::string dev_tool_path();

// Runs `vantorel-dev ARGS...` with standard input and error on /dev/null, keeping up to 1 MiB
// of its output. The sanitizer build of the tool starts slowly on a busy machine, hence the
// long default limit.
Result<ChildOutput> run_dev_tool(std::vector<std::string> args,
                                 std::chrono::milliseconds limit = std::chrono::seconds(120));

// Runs the tool: its exit code and its output parsed as one JSON value (null when it printed
// no JSON). A tool that cannot be run fails the calling test and gives exit code -2.
std::pair<int, Json> dev_tool_json(std::vector<std::string> args);

// One run of `env ENV... vantorel-dev ARGS...` with `script` as its standard input; the script
// and the captured output are files in `dir`.
struct DevRun {
    int status;
    std::string out;
    std::string err;
};
DevRun run_dev_in(const std::filesystem::path& dir, const std::vector<std::string>& env,
                  const std::vector<std::string>& args, const std::string& script = "");

// The lines of a JSON-lines output; a line that is no JSON fails the calling test.
std::vector<Json> json_lines(const std::string& text);

// The keys of a JSON object in their printed order, for checking an output's shape.
std::vector<std::string> json_keys(const Json& object);

}  // namespace vantorel::testing
