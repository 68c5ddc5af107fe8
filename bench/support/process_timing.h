// Whole-process timings for the benchmarks that compare a program of ours with a tool: the
// wall-clock time and the CPU time (user + system) of one run, and the best of several. On a
// shared machine the wall clock also measures the scheduler; the CPU time is the work itself.
// Plain functions and values; any thread.
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::bench {

struct RunTime {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds, user + system
};

// Runs `argv` (searched on PATH) to its end, its standard output into `stdout_path`. Null when
// it cannot start or does not exit with status 0.
std::optional<RunTime> time_program(const std::vector<std::string>& argv,
                                    const std::filesystem::path& stdout_path = "/dev/null");

// The best wall-clock and the best CPU time over the runs added.
struct BestTime {
    double wall = 1e9;
    double cpu = 1e9;
    void add(const RunTime& t) {
        wall = std::min(wall, t.wall);
        cpu = std::min(cpu, t.cpu);
    }
};

}  // namespace vantorel::bench
