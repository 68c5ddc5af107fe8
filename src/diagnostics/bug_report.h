// A problem report and its road to the report service: the request as the pages and the
// automatic reports hand it over, the checks of its title and attachments, the metadata part,
// the multipart upload and the reading of the service's reply into a report number and a
// status link, or the sentence the page shows. Nothing is sent unless `submit_bug_report` is
// called, and only to the configured service (loopback for tests). Calls share nothing and
// may run at once from any thread; each blocks for the upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_io.h"
#include "core/json.h"
#include "core/result.h"
#include "core/task_runtime.h"
#include "diagnostics/redaction.h"

namespace vantorel::diagnostics {

inline constexpr size_t kMaxReportFiles = 5;
inline constexpr uint64_t kMaxAttachmentBytes = 26214400;  // 25 MiB, inclusive
inline constexpr std::string_view kUnreachable =
    "Could not reach the Vantorel server. Check your connection and try again.";

struct BugReportRequest {
    std::string category;
    std::string title;
    std::string body;
    std::optional<std::string> email;
    bool attach_diagnostics = false;
    bool redact = false;
    std::vector<std::string> files;
};

// From a JSON object (unknown keys ignored, a missing `email` is null) or an array of the
// seven values in order. Errors name the field: "missing field `title`".
Result<BugReportRequest> read_bug_report_request(const Json& value);
// The same from JSON text, where a key given twice is also refused: "duplicate field `title`".
Result<BugReportRequest> parse_bug_report_request(std::string_view json_text);

struct BugReportResult {
    uint64_t thread_number = 0;
    std::optional<std::string> portal_url;

    Json to_json() const;  // {"thread_number", "portal_url"}
};

// An attachment that passed its checks, open for reading: the descriptor it was checked on is
// the one it is read from, so what is sent is what was checked.
struct CheckedAttachment {
    std::string name;
    RegularFile file;
};

// The name, type and size checks of one attachment; the file is opened here (links followed,
// never blocking on a FIFO or device) and checked on its descriptor.
Result<CheckedAttachment> check_attachment(const std::filesystem::path& path);
// Its bytes: at most one byte past the limit is read, so a file that grew after the check is
// refused rather than read whole.
Result<std::string> read_attachment(const CheckedAttachment& attachment);

// The machine description of the metadata part.
struct DiagnosticsMeta {
    std::string app_mode;
    std::string app_version;
    bool captioner_loaded = false;
    int64_t chunks = 0;
    bool clip_loaded = false;
    std::string cpu;
    uint64_t cpu_cores = 0;
    bool embedder_loaded = false;
    int64_t files = 0;
    std::string gpu;
    bool gpu_available = false;
    std::string os;
    uint64_t ram_mb = 0;
    std::string tier;
};

// The report's metadata as sent: compact JSON, keys in byte order at both levels.
std::string report_metadata(const BugReportRequest& request, const DiagnosticsMeta& meta,
                            uint64_t timestamp);

// Where reports go. The service's origin may be replaced by VANTOREL_REPORT_ORIGIN, but only
// with a loopback address (a local test server); anything else is ignored with a warning.
struct ReportEndpoint {
    std::string service_origin;
    std::string portal_origin;
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
    std::chrono::milliseconds request_timeout = std::chrono::seconds(300);
};
ReportEndpoint default_report_endpoint();

// "vantorel/" and the version.
std::string report_user_agent();
// The application's version text, "1.3.3".
std::string_view app_version();

// The status link: portal, "/report/", the number, "?t=" and the token percent-encoded.
std::string portal_url(std::string_view portal_origin, uint64_t thread_number,
                       std::string_view token);

// The service's reply as the report's result or the sentence the page shows; a refusal is
// logged with its status and body.
Result<BugReportResult> read_report_reply(long status, std::string_view reason,
                                          std::string_view body, std::string_view portal_origin);

// What a submission needs from the application: the machine description, the logs folder
// (its error is the report's), the pool for the blocking work and where to send.
struct ReportContext {
    std::function<DiagnosticsMeta()> meta;
    std::function<Result<std::filesystem::path>()> logs;
    TaskRuntime* runtime = nullptr;  // the blocking pool; inline when null
    ReportEndpoint endpoint = default_report_endpoint();
    const RedactionNames* names = nullptr;  // the process's names when null
};

// Checks, builds and uploads one report, in that order; the first failure ends it with its
// text and nothing is sent.
Result<BugReportResult> submit_bug_report(const BugReportRequest& request,
                                          const ReportContext& context);

}  // namespace vantorel::diagnostics
