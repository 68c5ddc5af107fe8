// The three reports of the performance audit: the samples as CSV, the jitter ticks as CSV and
// the Markdown report with per-phase jitter percentiles, resource medians and peaks and the
// memory each mode transition freed. The texts are built whole in memory by pure functions;
// the driver writes each file in one operation. Any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "diagnostics/audit_sampler.h"

namespace vantorel::diagnostics {

std::string samples_csv(const std::vector<Sample>& samples);
std::string jitter_csv(const std::vector<JitterTick>& ticks);
// `generated` is shown as local time and as Unix seconds.
std::string audit_markdown(const std::vector<Sample>& samples, const std::vector<JitterTick>& ticks,
                           std::chrono::system_clock::time_point generated);

struct AuditReportPaths {
    std::filesystem::path csv;
    std::filesystem::path jitter;
    std::filesystem::path markdown;
};
// "perf_audit_" + the local time as "%Y%m%d_%H%M%S" + ".csv", "_jitter.csv" and ".md".
AuditReportPaths audit_report_paths(const std::filesystem::path& folder,
                                    std::chrono::system_clock::time_point stamp);

// "%Y-%m-%d %H:%M:%S" style formatting of a wall time in the local zone.
std::string local_time_text(std::chrono::system_clock::time_point t, const char* format);

}  // namespace vantorel::diagnostics
