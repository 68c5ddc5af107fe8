// Files that are not regular files, for tests of code that must refuse them without blocking:
// a FIFO, a bound Unix socket's file, and a guard that runs a call that could block on a FIFO
// and unblocks it if it hangs. Each test owns what it creates; not thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace vantorel::testing {

// Creates a FIFO at `path` (mode 0600); fails the test on error.
void make_fifo(const std::filesystem::path& path);
// Leaves the file of a bound Unix-domain socket at `path`; fails the test on error.
void make_socket_file(const std::filesystem::path& path);

// Runs `call` on another thread and returns whether it finished within `limit`. When it did
// not, the FIFO is opened for writing and closed, which ends a reader blocked on it, so the
// test fails instead of hanging.
bool finishes_within(std::chrono::milliseconds limit, const std::function<void()>& call,
                     const std::filesystem::path& fifo);

}  // namespace vantorel::testing
