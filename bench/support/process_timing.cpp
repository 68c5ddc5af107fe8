/*
 * Runs a program once and reports its wall time, process start included, next to the CPU time from
 * its rusage.
 */
#include "process_timing.h"

#include <sys/resource.h>

#include <chrono>

#include "support/run_program.h"

namespace vantorel::bench {

std::optional<RunTime> time_program(const std::vector<std::string>& argv,
                                    const std::filesystem::path& stdout_path) {
    struct rusage usage {};
    const auto start = std::chrono::steady_clock::now();
    if (testing::run_program(argv, stdout_path, &usage) != 0) return std::nullopt;
    RunTime t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Joins whole seconds and microseconds: 2 s and 500,000 us give 2.5.
    auto seconds = [](const timeval& v) { return static_cast<double>(v.tv_sec) + v.tv_usec / 1e6; };
    t.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return t;
}

}  // namespace vantorel::bench
