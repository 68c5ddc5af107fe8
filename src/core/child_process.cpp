#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/os_error.h"
#include "core/unique_fd.h"

extern char** environ;

namespace vantorel {

namespace {

using Steady = std::chrono::steady_clock;

// Owns the spawn attribute objects for the duration of one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Kills (the whole process group) and reaps a child that has not been reaped yet, so no
// early return leaves a running program or a zombie behind.
class ChildGuard {
  public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ~ChildGuard() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

    // Returns true and the wait status once the child has exited.
    bool try_reap(int* status) {
        pid_t r = ::waitpid(pid_, status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return true;
        }
        return false;
    }

  private:
    pid_t pid_;
};

int remaining_ms(Steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Result<ChildOutput> run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty() || argv[0].empty())
        return Error(ErrorCode::invalid_argument, "no program to run");
    const std::string& program = argv[0];
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int err = errno;
        return make_error(error_code_for_errno(err), "cannot run {}: pipe: {}", program,
                          std::strerror(err));
    }
    UniqueFd read_end(fds[0]), write_end(fds[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // Its own process group, so that a timeout also ends what it started; default signal
    // handling and an empty mask whatever this process has set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const auto deadline = Steady::now() + options.timeout;
    pid_t pid = -1;
    int rc =
        ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) {
        // A program that is not installed is a missing feature, not a failed call.
        const ErrorCode code = rc == ENOENT ? ErrorCode::unavailable : error_code_for_errno(rc);
        return make_error(code, "cannot run {}: {}", program, std::strerror(rc));
    }
    ChildGuard child(pid);
    write_end.reset();

    ChildOutput out;
    char buffer[4096];
    while (read_end.valid()) {
        int wait_ms = remaining_ms(deadline);
        if (wait_ms == 0) return make_error(ErrorCode::cancelled, "{} timed out", program);
        pollfd p{read_end.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            return make_error(error_code_for_errno(err), "cannot read from {}: {}", program,
                              std::strerror(err));
        }
        if (ready == 0) continue;  // the deadline check above ends the loop
        ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            const int err = errno;
            return make_error(error_code_for_errno(err), "cannot read from {}: {}", program,
                              std::strerror(err));
        }
        if (n == 0) break;
        size_t room = options.max_output - out.output.size();
        size_t keep = std::min(room, static_cast<size_t>(n));
        out.output.append(buffer, keep);
        if (keep < static_cast<size_t>(n)) {
            // Closing the pipe makes a program that keeps writing fail at its next write.
            out.truncated = true;
            read_end.reset();
        }
    }

    int status = 0;
    while (!child.try_reap(&status)) {
        if (remaining_ms(deadline) == 0)
            return make_error(ErrorCode::cancelled, "{} timed out", program);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

}  // namespace vantorel
