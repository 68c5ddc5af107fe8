// Small helpers of the preview benchmarks: a scratch folder, seconds since a start, and the
// process's peak resident memory. Any thread.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vantorel::bench {

inline std::filesystem::path scratch_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantorel-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Peak resident set of this process so far, in MiB.
inline double peak_rss_mib() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace vantorel::bench
