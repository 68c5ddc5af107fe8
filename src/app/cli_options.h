// The command line of the `vantorel` executable. Parsing is pure; `main` acts on the result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "diagnostics/perf_audit.h"

namespace vantorel {

struct CliOptions {
    bool minimized = false;
    bool version = false;
    bool help = false;
    bool automation = false;  // lets WebDriver drive the windows; for tests only
    // Set when one argument is exactly "--perf-audit".
    std::optional<diagnostics::PerfAuditArgs> perf_audit;
    std::optional<std::string> search_text;  // hand this text to the search overlay
};

// Parses argv[1..]. An unknown flag or a missing value is an error naming it.
// "--audit-out" and "--audit-folder" in last position, with nothing after them, are ignored;
// a later occurrence replaces an earlier one.
Result<CliOptions> parse_cli(const std::vector<std::string>& args);

std::string cli_usage();

}  // namespace vantorel
