/*
 * Runs real shell commands through run_child() and checks what comes back. A program that started
 * and ended by itself gives a result with its output, exit code and truncation flag, even when it
 * failed; one that could not start or ran past its time limit gives an error instead. ChildOptions
 * carries the output cap in bytes, then the time limit.
 */
#include "core/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "support/temp_dir.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

TEST(RunChild, OutputAndExitStatus) {
    auto ok = run_child({"sh", "-c", "printf 'one\\ntwo'; echo err >&2"});
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_TRUE(ok->succeeded());
    EXPECT_EQ(ok->output, "one\ntwo");  // standard error is not collected
    EXPECT_FALSE(ok->truncated);

    auto failed = run_child({"sh", "-c", "echo partial; exit 3"});
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(failed->exit_code, 3);
    EXPECT_EQ(failed->output, "partial\n");

    auto killed = run_child({"sh", "-c", "kill -9 $$"});
    ASSERT_TRUE(killed.ok());
    // A program ended by a signal has no exit status of its own, so the code is -1.
    EXPECT_EQ(killed->exit_code, -1);
    EXPECT_FALSE(killed->succeeded());

    // Standard input is empty rather than this process's.
    auto input = run_child({"sh", "-c", "wc -c"});
    ASSERT_TRUE(input.ok());
    EXPECT_EQ(input->output, "0\n");
}

TEST(RunChild, ProgramsThatCannotStart) {
    auto missing = run_child({"vantorel-no-such-program-here"});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message().find("cannot run vantorel-no-such-program-here"),
              std::string::npos);
    EXPECT_FALSE(run_child({}).ok());
}

TEST(RunChild, TheLimitKillsTheProgramAndWhatItStarted) {
    TempDir dir;
    const std::string pid_file = (dir / "grandchild").string();
    auto start = std::chrono::steady_clock::now();
    // The shell records the background sleep's process id and then waits, so both are alive when
    // the one-second limit strikes.
    auto slow = run_child({"sh", "-c", "sleep 60 & echo $! > " + pid_file + "; wait"},
                          ChildOptions{64 * 1024, 1s});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_FALSE(slow.ok());
    EXPECT_NE(slow.error().message().find("timed out"), std::string::npos);
    // The background sleep went with its parent's process group.
    const std::string pid_text = read_file(pid_file);
    ASSERT_FALSE(pid_text.empty());
    pid_t grandchild = std::stoi(pid_text);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        // Signal 0 delivers nothing and only tests whether the process exists. A killed process
        // keeps its id until it is reaped, hence the polling for up to 200 x 10 ms = 2 s.
        gone = ::kill(grandchild, 0) != 0;
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);

    // A program that closes its output but keeps running is still bounded.
    auto quiet = run_child({"sh", "-c", "exec >&-; sleep 60"}, ChildOptions{1024, 200ms});
    // End of output comes at once here, so the 200 ms limit must also cover the wait for the exit.
    EXPECT_FALSE(quiet.ok());
}

TEST(RunChild, OutputBeyondTheCapIsCut) {
    auto small = run_child({"sh", "-c", "printf '%s' 0123456789"}, ChildOptions{4, 30s});
    ASSERT_TRUE(small.ok());
    // The cap of 4 keeps the first four of the ten bytes; being cut is not an error.
    EXPECT_EQ(small->output, "0123");
    EXPECT_TRUE(small->truncated);
    // A program that writes without end fails at its next write once the pipe is closed.
    auto flood = run_child({"sh", "-c", "while :; do echo xxxxxxxxxxxxxxxx; done"},
                           ChildOptions{64 * 1024, 30s});
    ASSERT_TRUE(flood.ok()) << flood.error().message();
    EXPECT_EQ(flood->output.size(), 64u * 1024);
    EXPECT_TRUE(flood->truncated);
    EXPECT_FALSE(flood->succeeded());
}

}  // namespace
}  // namespace vantorel
