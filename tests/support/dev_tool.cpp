/*
 * Runs the developer tool for tests and turns its output into strings or JSON. One route goes
 * through files in a caller's folder, with extra environment variables and a script as input; the
 * other goes through run_child with a time limit, and the JSON helper builds on that.
 */
#include "support/dev_tool.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vantorel::testing {

std::string dev_tool_path() {
    const char* bin = std::getenv("VANTOREL_TEST_BIN_DIR");
    return bin ? std::string(bin) + "/tools/vantorel-dev/vantorel-dev" : "vantorel-dev";
}

DevRun run_dev_in(const std::filesystem::path& dir, const std::vector<std::string>& env,
                  const std::vector<std::string>& args, const std::string& script) {
    write_file(dir / "script.txt", script);
    // `env` sets the variables for the child alone: {"A=1"} and {"x"} give `env A=1 <tool> x`, so
    // the test's own environment stays as it is.
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(dev_tool_path());
    argv.insert(argv.end(), args.begin(), args.end());
    DevRun r;
    r.status = run_program_with_input(argv, dir / "script.txt", dir / "out.txt", dir / "err.txt");
    r.out = read_file(dir / "out.txt");
    r.err = read_file(dir / "err.txt");
    return r;
}

Result<ChildOutput> run_dev_tool(std::vector<std::string> args, std::chrono::milliseconds limit) {
    args.insert(args.begin(), dev_tool_path());
    // The output cap is 1 << 20 = 1048576 bytes.
    return run_child(args, ChildOptions{1 << 20, limit});
}

std::pair<int, Json> dev_tool_json(std::vector<std::string> args) {
    auto run = run_dev_tool(std::move(args));
    EXPECT_TRUE(run.ok()) << run.error().message();
    if (!run.ok()) return {-2, nullptr};
    auto parsed = parse_json(run->output);
    return {run->exit_code, parsed.ok() ? *parsed : Json(nullptr)};
}

// A final newline adds no empty last line: "{}\n[]\n" gives two values, and so does "{}\n[]". An
// empty line in the middle is not skipped but handed to the parser.
std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        auto parsed = parse_json(line, "line");
        EXPECT_TRUE(parsed.ok()) << line;
        if (parsed.ok()) lines.push_back(std::move(parsed).value());
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

std::vector<std::string> json_keys(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace vantorel::testing
