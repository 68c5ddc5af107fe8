// Runs a program for tests and benchmarks: an argument vector (never a shell line), its
// standard output into a file when asked. Blocks until the program ends; any thread.
#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vantorel::testing {

// Runs `argv` (searched on PATH), its standard output into `stdout_path` when given; returns
// its exit status (-1 when it cannot start or does not exit normally). `usage`, when given,
// receives the program's CPU times.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& stdout_path = {},
                struct rusage* usage = nullptr);

// As run_program, with standard error into `stderr_path` too (when given).
int run_program_with_errors(const std::vector<std::string>& argv,
                            const std::filesystem::path& stdout_path,
                            const std::filesystem::path& stderr_path);

// As run_program_with_errors, with standard input read from `stdin_path` (when given).
int run_program_with_input(const std::vector<std::string>& argv,
                           const std::filesystem::path& stdin_path,
                           const std::filesystem::path& stdout_path,
                           const std::filesystem::path& stderr_path);

}  // namespace vantorel::testing
