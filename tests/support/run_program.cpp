/*
 * Starts a program with posix_spawnp, redirects its standard streams to files and waits for it to
 * end. The public functions differ just in which paths they pass to one shared helper, where an
 * empty path means that the stream is inherited from the test.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace vantorel::testing {

namespace {

// `argv` must hold at least the program name, since args[0] is what gets searched on PATH. The
// pointers in `args` refer to the strings of `argv`, which outlive the call.
int spawn_and_wait(const std::vector<std::string>& argv, const std::filesystem::path& stdin_path,
                   const std::filesystem::path& stdout_path,
                   const std::filesystem::path& stderr_path, struct rusage* usage) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdin_path.empty())
        posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
    if (!stdout_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!stderr_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid;
    // posix_spawnp returns the error number itself rather than setting errno, so any value but 0
    // means that no program runs.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    struct rusage ru {};
    // wait4 reports the resource use of this one child, where getrusage would sum over the
    // children waited for so far.
    if (wait4(pid, &status, 0, &ru) < 0) return -1;
    if (usage != nullptr) *usage = ru;
    // An exit with code 3 gives 3; death by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_program(const std::vector<std::string>& argv, const std::filesystem::path& stdout_path,
                struct rusage* usage) {
    return spawn_and_wait(argv, {}, stdout_path, {}, usage);
}

int run_program_with_errors(const std::vector<std::string>& argv,
                            const std::filesystem::path& stdout_path,
                            const std::filesystem::path& stderr_path) {
    return spawn_and_wait(argv, {}, stdout_path, stderr_path, nullptr);
}

int run_program_with_input(const std::vector<std::string>& argv,
                           const std::filesystem::path& stdin_path,
                           const std::filesystem::path& stdout_path,
                           const std::filesystem::path& stderr_path) {
    return spawn_and_wait(argv, stdin_path, stdout_path, stderr_path, nullptr);
}

}  // namespace vantorel::testing
