/*
 * Creates FIFOs and socket files for tests, and runs a call that may hang on a FIFO in a second
 * thread that can be released again.
 */
#include "support/special_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "core/unique_fd.h"

namespace vantorel::testing {

void make_fifo(const std::filesystem::path& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path << ": " << std::strerror(errno);
}

void make_socket_file(const std::filesystem::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid()) << std::strerror(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because the copy below includes the terminating null.
    ASSERT_LT(path.native().size(), sizeof addr.sun_path) << "socket path too long: " << path;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    // bind() creates the file, and closing the descriptor does not remove it.
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
        << path << ": " << std::strerror(errno);
}

bool finishes_within(std::chrono::milliseconds limit, const std::function<void()>& call,
                     const std::filesystem::path& fifo) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(limit) == std::future_status::ready) {
        // get() rethrows an exception from `call` here; the timeout path below merely waits.
        done.get();
        return true;
    }
    // A reader blocked in open() or read() on the FIFO gets a writer and then end of file.
    UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    // O_NONBLOCK made the open return at once even without a reader. Closing gives a blocked
    // reader its end of file, so the wait below can finish.
    writer.reset();
    done.wait();
    return false;
}

}  // namespace vantorel::testing
