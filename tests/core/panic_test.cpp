/*
 * Checks what remains after a process ends through a panic, a fatal signal or an uncaught
 * exception: a line in panic.log, a line in the daily log and the wait status. Such cases run in a
 * forked child, while the parent reads the status and the files in a folder both can see. Inside a
 * GPU probe scope a panic becomes an exception that the caller can catch.
 */
#include "core/panic.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "core/logging.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

using testing::TempDir;

// Runs `body` in a child process and returns its wait status.
template <typename F>
int in_child(F body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        // _exit keeps the child from going on with the remaining tests and skips the exit handlers
        // copied from the parent. Status 0 means that the body returned, which the panic tests
        // would see as a failure.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Called in the child, so the global logger and the hook stay out of the test process, where a
// later test needs the hook to be absent.
void start_logging(const TempDir& dir) {
    Logger::Options o;
    o.folder = dir.path();
    (void)install_global_logger(std::make_unique<Logger>(o));
    install_panic_hook(dir.path());
}

TEST(Panic, AppendsOneLineToPanicLogAndTheDailyLogThenExits101) {
    TempDir dir;
    int status = in_child([&] {
        start_logging(dir);
        // The panic comes from a second thread to show that it ends the whole process and not just
        // that thread.
        std::thread([] { panic("Failed to initialize database: disk\nfull"); }).join();
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    std::string log = testing::read_file(dir / "panic.log");
    std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\] )"
                    R"(PANIC at tests/core/panic_test\.cpp:\d+: )"
                    R"(Failed to initialize database: disk\\nfull\n)");
    // regex_match has to cover the whole file, so a second line would fail the test.
    EXPECT_TRUE(std::regex_match(log, line)) << log;
    std::string daily = testing::read_file(dir / log_file_name(system_clock()->now()));
    EXPECT_NE(daily.find("ERROR app_lib: PANIC at tests/core/panic_test.cpp:"), std::string::npos)
        << daily;
}

TEST(Panic, FatalSignalAndUncaughtExceptionAreRecorded) {
    TempDir dir;
    int status = in_child([&] {
        install_panic_hook(dir.path());
        raise(SIGSEGV);
    });
    EXPECT_TRUE(WIFSIGNALED(status));
    // The process must still die of the original signal after the line is recorded, so the parent
    // sees SIGSEGV and not an exit code.
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    status = in_child([&] {
        install_panic_hook(dir.path());
        // An exception that leaves a thread's function calls std::terminate, which is where its
        // text has to be picked up.
        std::thread([] { throw std::runtime_error("worker blew up"); }).join();
    });
    EXPECT_TRUE(WIFSIGNALED(status));
    std::string log = testing::read_file(dir / "panic.log");
    EXPECT_NE(log.find("] PANIC at unknown: SIGSEGV (invalid memory access)\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("] PANIC at unknown: worker blew up\n"), std::string::npos) << log;
    // Both children used the same folder, so two lines show that the file is appended to.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST(Panic, DuringTheGpuProbeIsAnInfoLineAndNoPanicLog) {
    TempDir dir;
    int status = in_child([&] {
        start_logging(dir);
        const GpuProbeScope probing;
        try {
            panic("boom");
        } catch (const ProbePanic& e) {
            // Queued lines have to be written before _exit, which runs no destructors.
            global_logger()->flush();
            _exit(std::string(e.what()) == "boom" ? 7 : 8);
        }
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_FALSE(std::filesystem::exists(dir / "panic.log"));
    std::string daily = testing::read_file(dir / log_file_name(system_clock()->now()));
    EXPECT_NE(daily.find("INFO app_lib: CUDA probe: not usable on this machine (boom) — using CPU"),
              std::string::npos)
        << daily;
}

TEST(Panic, GpuProbeScopesNestAndBelongToTheirThread) {
    EXPECT_FALSE(GpuProbeScope::active());
    {
        const GpuProbeScope outer;
        EXPECT_TRUE(GpuProbeScope::active());
        { const GpuProbeScope inner; }
        EXPECT_TRUE(GpuProbeScope::active());  // the inner scope restored the outer one
        // Starts as true so that the check fails unless the thread really stores false.
        bool elsewhere = true;
        std::thread([&] { elsewhere = GpuProbeScope::active(); }).join();
        EXPECT_FALSE(elsewhere);
    }
    EXPECT_FALSE(GpuProbeScope::active());
}

TEST(Panic, WithoutTheHookNothingIsWritten) {
    TempDir dir;
    int status = in_child([] { panic("no log folder"); });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_FALSE(std::filesystem::exists(dir / "panic.log"));
    EXPECT_EQ(format_panic_line("T", "unknown", "m"), "[T] PANIC at unknown: m\n");
}

}  // namespace
}  // namespace vantorel
