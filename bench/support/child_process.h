// Helpers for benchmarks that measure in a separate process: running a program with an argument
// vector and reading what it prints (through the tests' run_program; link vantorel_test_support),
// and the peak resident memory of this process. Header-only; any thread (each call runs its own
// child).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace vantorel::bench {

// VmHWM of this process in kB (0 when /proc cannot be read).
inline long peak_resident_kb() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    }
    std::fclose(f);
    return kb;
}

// Runs argv[0] (searched on PATH) with `argv` and returns its standard output; nullopt when it
// cannot be started or exits with a status other than 0. Standard error passes through.
inline std::optional<std::string> run_and_read(const std::vector<std::string>& argv) {
    std::string out_path =
        (std::filesystem::temp_directory_path() / "vantorel-bench-out-XXXXXX").string();
    const int fd = ::mkstemp(out_path.data());
    if (fd < 0) return std::nullopt;
    ::close(fd);
    const int status = vantorel::testing::run_program(argv, out_path);
    std::ifstream in(out_path, std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::error_code ec;
    std::filesystem::remove(out_path, ec);
    if (status != 0) return std::nullopt;
    return out;
}

// This program's own path, for re-running it as a fresh child.
inline std::string self_path() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    path.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return path;
}

}  // namespace vantorel::bench
