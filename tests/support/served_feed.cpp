/*
 * Forks and executes the update server with its standard output on a pipe, then blocks in the
 * constructor until the first line has arrived. After that the object holds just the process id,
 * which stopping uses and clears.
 */
#include "support/served_feed.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantorel::testing {

ServedFeed::ServedFeed(const std::string& tool, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<std::string> argv = {tool, "update", "serve"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> c;
        for (auto& a : argv) c.push_back(a.data());
        c.push_back(nullptr);
        ::execv(c[0], c.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end is closed by now, so a child that exits early, for instance with 127
    // after a failed exec, ends this loop and leaves the line as far as it came.
    char ch = 0;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') first_line_ += ch;
    ::close(fds[0]);
}

int ServedFeed::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes a later stop(), such as the destructor's, return at once.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vantorel::testing
