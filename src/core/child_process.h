// Runs an external program by argument vector (never through a shell) and collects its
// standard output, with a cap on the bytes kept and a time limit after which the program and
// its process group are killed. Standard input and error are /dev/null. Free function; any
// thread may run children at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/result.h"

namespace vantorel {

struct ChildOptions {
    size_t max_output = 64 * 1024;            // bytes of standard output kept
    std::chrono::milliseconds timeout{5000};  // from the start to the exit
};

struct ChildOutput {
    int exit_code = -1;  // -1 when the program ended by a signal
    std::string output;  // at most max_output bytes
    // The program wrote more than max_output bytes; its output pipe was closed at the cap.
    bool truncated = false;

    bool succeeded() const { return exit_code == 0; }
};

// argv[0] is looked up on PATH. Errors: the program cannot be started (`unavailable` when it is
// not installed), or it ran past the timeout (`cancelled`: it is killed and reaped before this
// returns).
Result<ChildOutput> run_child(const std::vector<std::string>& argv,
                              const ChildOptions& options = {});

}  // namespace vantorel
