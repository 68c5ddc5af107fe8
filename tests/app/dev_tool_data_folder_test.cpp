// Every `vantorel-dev` subcommand that takes --data-dir, run on a data folder that does not
// exist yet: those that act as the application at its start or build an index make it mode
// 0700 and answer; those that need an index refuse with the one message, exit 1 and create
// nothing, on a missing folder and on an empty one alike.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/dev_tool.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using vantorel::testing::dev_tool_path;

enum class Rule { Create, NeedsIndex };

struct Case {
    std::vector<std::string> args;  // "DIR", "FOLDER" and "FILE" are filled in
    Rule rule;
    int status = 0;  // of a Create case
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table{
        {{"db", "stats", "--data-dir", "DIR"}, Rule::Create},
        {{"db", "setting", "--data-dir", "DIR", "theme"}, Rule::Create},
        {{"index", "--data-dir", "DIR", "FOLDER"}, Rule::Create},
        // With no text model the queue parks and gives up after its timeout.
        {{"queue", "--data-dir", "DIR", "--timeout", "0.2", "FOLDER"}, Rule::Create, 2},
        {{"app", "boot", "--data-dir", "DIR", "--seconds", "0"}, Rule::Create},
        {{"app", "loader", "--data-dir", "DIR", "--seconds", "0"}, Rule::Create},
        {{"app", "mode-switch", "--data-dir", "DIR", "--to", "gaming"}, Rule::Create},
        {{"sched", "profile", "--data-dir", "DIR"}, Rule::Create},
        {{"sched", "active-hours", "--data-dir", "DIR", "--at", "12:00", "/tmp"}, Rule::Create},
        {{"search", "--data-dir", "DIR", "--mode", "keyword", "x"}, Rule::NeedsIndex},
        {{"search-cache", "--data-dir", "DIR"}, Rule::NeedsIndex},
        {{"qa-context", "--data-dir", "DIR", "x"}, Rule::NeedsIndex},
        {{"heal", "config", "--data-dir", "DIR"}, Rule::NeedsIndex},
        {{"reindex", "--data-dir", "DIR", "FILE"}, Rule::NeedsIndex},
        {{"sweep", "--data-dir", "DIR", "FOLDER"}, Rule::NeedsIndex},
        {{"watch", "--data-dir", "DIR", "--seconds", "0", "FOLDER"}, Rule::NeedsIndex},
    };
    return table;
}

class DevToolDataFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // No Secret Service is reachable: the key lives in the data folder's key file.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        testing::write_file(file_, "a short note about nothing in particular");
    }

    // Runs `c` over `data`; its standard error in `err`.
    int run(const Case& c, const fs::path& data, std::string& err) {
        std::vector<std::string> argv{dev_tool_path()};
        for (const std::string& a : c.args)
            argv.push_back(a == "DIR"      ? data.string()
                           : a == "FOLDER" ? folder_.string()
                           : a == "FILE"   ? file_.string()
                                           : a);
        const int status =
            testing::run_program_with_errors(argv, dir_ / "out.txt", dir_ / "err.txt");
        err = testing::read_file(dir_ / "err.txt");
        return status;
    }

    static std::string no_index(const fs::path& data) {
        return "vantorel-dev: no index in " + data.string() +
               ": make one with `vantorel-dev index --data-dir " + data.string() + " FOLDER`\n";
    }

    TempDir dir_;
    fs::path folder_ = dir_ / "folder";
    fs::path file_ = folder_ / "note.txt";
};

TEST_F(DevToolDataFolderTest, EachSubcommandCreatesAMissingFolderOrAsksForAnIndex) {
    int n = 0;
    for (const Case& c : cases()) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const fs::path data = dir_ / ("new" + std::to_string(n++)) / "data";
        std::string err;
        const int status = run(c, data, err);
        if (c.rule == Rule::Create) {
            EXPECT_EQ(status, c.status) << err;
            struct stat st {};
            ASSERT_EQ(::stat(data.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            continue;
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err, no_index(data));
        EXPECT_FALSE(fs::exists(data.parent_path()));

        // A folder that exists but holds no index is refused the same way and stays empty.
        fs::create_directories(data);
        EXPECT_EQ(run(c, data, err), 1);
        EXPECT_EQ(err, no_index(data));
        EXPECT_TRUE(fs::is_empty(data));
    }
}

TEST_F(DevToolDataFolderTest, AFileInPlaceOfTheFolderIsNoFolderForEitherRule) {
    const fs::path data = dir_ / "plain";
    testing::write_file(data, "not a folder");
    for (const Case& c : {cases().front(), cases().back()}) {
        SCOPED_TRACE(c.args.front());
        std::string err;
        EXPECT_EQ(run(c, data, err), 1);
        EXPECT_EQ(err, "vantorel-dev: " + data.string() + " is not a folder\n");
        EXPECT_EQ(testing::read_file(data), "not a folder");
    }
}

}  // namespace
}  // namespace vantorel
