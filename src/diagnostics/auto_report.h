// The automatic reports of users who opted in: after a crash, one crash report; once a day, a
// digest of the error lines of the daily logs. Both go through the ordinary bug-report
// submission with the redacted bundle attached. The loop is one task that the shell starts;
// it owns nothing between passes (the state lives in the settings `auto_report_last_at` and
// "panic_seen_at"). The clock, the sleep and the submitter are injected, so every function
// may run on any thread; a pass blocks on the database, the log files and the upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "core/result.h"
#include "core/task_runtime.h"
#include "db/database.h"
#include "diagnostics/bug_report.h"
#include "diagnostics/redaction.h"

namespace vantorel::diagnostics {

inline constexpr std::chrono::seconds kAutoReportFirstDelay{45};
inline constexpr std::chrono::seconds kAutoReportInterval{21600};
inline constexpr uint64_t kDigestPeriodSecs = 86400;
inline constexpr size_t kDigestSampleLines = 5;
inline constexpr size_t kDigestSampleChars = 300;

struct ErrorLines {
    uint64_t count = 0;
    std::vector<std::string> samples;  // the first five, redacted, at most 300 characters each
};

// The error lines of a log text newer than `stored_secs`: lines whose level field (after the
// first word and one space) is "ERROR ", skipping those whose first word is an RFC 3339 time
// not after `stored_secs`; a line without such a time always counts.
ErrorLines collect_error_lines(std::string_view text, uint64_t stored_secs,
                               const RedactionNames& names = RedactionNames::of_process());

// The text the digest scans: the dated daily logs of the bundle ("vantorel.log." names; not
// the crash log or an undated log), newest first, each followed by a line feed, bytes that
// are not UTF-8 as U+FFFD. A file that cannot be read is left out.
std::string digest_log_text(const std::filesystem::path& logs);

// Whole seconds since the epoch by the system clock (0 before it).
uint64_t unix_now_secs();

// What the loop needs from the application. Every member must be set except `now_secs`,
// `runtime` and `names`.
struct AutoReportDeps {
    std::optional<Database> db;
    // The logs folder; an error when the application-data folder is unknown.
    std::function<Result<std::filesystem::path>()> logs;
    std::function<Result<BugReportResult>(const BugReportRequest&)> submit;
    std::shared_ptr<EventSink> events;
    std::function<uint64_t()> now_secs = unix_now_secs;
    // Sleeps; false when the process is stopping, which ends the loop.
    std::function<bool(std::chrono::seconds)> sleep;
    TaskRuntime* runtime = nullptr;  // the blocking pool for the log reading; inline when null
    const RedactionNames* names = nullptr;  // the process's names when null
};

// What one half of a pass did, for the developer program and the tests: "off", "none",
// "sent #N", "failed: TEXT", "unavailable: TEXT" (crash); "off", "not due", "no logs folder",
// "no new errors", "sent #N (C lines)", "failed: TEXT" (digest).
struct PassOutcome {
    std::string crash;
    std::string digest;
};

bool auto_report_enabled(const Database& db);
// The stored digest time: an optional "+" and digits within 64 bits; none otherwise.
std::optional<uint64_t> read_last_report_at(const Database& db);

std::string send_crash_if_pending(const AutoReportDeps& deps);
std::string send_error_digest_if_due(const AutoReportDeps& deps);
PassOutcome run_auto_report_once(const AutoReportDeps& deps);
// 45 s, a pass, then a pass every six hours until `sleep` answers false.
void run_auto_report_loop(const AutoReportDeps& deps);

}  // namespace vantorel::diagnostics
