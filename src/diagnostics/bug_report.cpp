/*
 * Turns a JSON request into a validated report and posts it as one multipart form.
 * `submit_bug_report` checks the title and opens every attachment before it gathers anything else,
 * then adds the metadata, the optional log bundle and the file contents, sends them, and turns the
 * reply into a thread number and an optional portal link. The attachments are read later through
 * the descriptors opened during the check, so the file that was checked is the file that is sent.
 * Log and file reading can run on the blocking pool, but the caller waits for each step, which is
 * what lets those tasks borrow its local variables.
 */
#include "diagnostics/bug_report.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "core/clock.h"
#include "core/json_convert.h"
#include "core/json_repeated_key.h"
#include "core/logging.h"
#include "core/os_error.h"
#include "core/panic.h"
#include "core/utf8.h"
#include "diagnostics/bundle.h"
#include "ml/http_client.h"

#ifndef VANTOREL_VERSION
// The build may define this and the two origins below; the values given here apply when it does
// not.
#define VANTOREL_VERSION "0.0.0"
#endif
#ifndef VANTOREL_REPORT_ORIGIN
#define VANTOREL_REPORT_ORIGIN "https://reports.vantorel.app"
#endif
#ifndef VANTOREL_REPORT_PORTAL_ORIGIN
#define VANTOREL_REPORT_PORTAL_ORIGIN "https://status.vantorel.app"
#endif

namespace vantorel::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBugReportLogTarget = "app_lib::diagnostics";

// The order matters: an index here selects the case in `set_field` and is the field's position in
// the array form of a request. Index 6 is handled there by the default case, so a new key needs a
// case of its own.
constexpr std::array<std::string_view, 7> kRequestKeys = {
    "category", "title", "body", "email", "attach_diagnostics", "redact", "files"};

// Lower case and without the dot, because the extension is lowered and cut after the dot before
// the lookup.
constexpr std::array<std::string_view, 14> kAllowedExtensions = {
    "png", "jpg", "jpeg", "gif", "webp", "mp4",  "mov",
    "txt", "log", "pdf",  "csv", "docx", "xlsx", "pptx"};

// Adds the field's name to the conversion error; `out` is written only on success.
template <typename T>
Status read_field(const Json& v, std::string_view key, T& out) {
    auto r = json_to<T>(v);
    if (!r.ok()) return make_error("{} for field `{}`", r.error().message(), key);
    out = std::move(r).value();
    return ok_status();
}

// Sets the field at `index` of kRequestKeys from `v`.
Status set_field(BugReportRequest& r, size_t index, const Json& v) {
    const std::string_view key = kRequestKeys[index];
    switch (index) {
        case 0:
            return read_field(v, key, r.category);
        case 1:
            return read_field(v, key, r.title);
        case 2:
            return read_field(v, key, r.body);
        case 3:
            if (v.is_null()) {
                r.email.reset();
                return ok_status();
            }
            // The string must exist before `read_field` can write into it. If the conversion
            // fails, an empty email stays behind, but the callers return the error and drop the
            // whole request.
            r.email.emplace();
            return read_field(v, key, *r.email);
        case 4:
            return read_field(v, key, r.attach_diagnostics);
        case 5:
            return read_field(v, key, r.redact);
        default:
            return read_field(v, key, r.files);
    }
}

// Changes A to Z only ('P', 80, becomes 'p', 112), whatever the locale; the bytes of multi-byte
// UTF-8 characters pass through unchanged.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

uint64_t unix_seconds_now() {
    const int64_t ms = system_clock()->unix_ms();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms / 1000);
}

// Runs `fn` on the blocking pool (inline without one); a task that throws gives
// `failure(message)`.
template <typename T, typename F, typename Failure>
Result<T> on_pool(TaskRuntime* runtime, F fn, Failure failure) {
    if (runtime == nullptr) return fn();
    try {
        // `get` waits until the task has ended, so `fn` may hold references to the caller's
        // locals. Returning before that would leave them dangling.
        return runtime->blocking().submit(std::move(fn)).get();
    } catch (...) {
        return Error(failure(panic_message(std::current_exception())));
    }
}

// Parses without exceptions, since a refusal may carry any body. Known error codes get a sentence
// the user can act on; everything else falls back to the status, so an HTML page with 413 reads
// "The server refused the report (413)."
std::string refusal_text(long status, std::string_view body) {
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        const auto it = parsed.find("error");
        if (it != parsed.end() && it->is_string()) {
            const std::string& code = it->get_ref<const std::string&>();
            if (code == "stale_timestamp")
                return "Your computer's clock looks wrong; fix the time and try again.";
            if (code == "rate_limited") return "Too many reports for now. Please try again later.";
            if (code == "bad_attachment" || code == "file_rejected")
                return "One of the attached files was refused by the server.";
        }
    }
    return fmt::format("The server refused the report ({}).", status);
}

}  // namespace

Result<BugReportRequest> read_bug_report_request(const Json& value) {
    BugReportRequest r;
    if (value.is_array()) {
        // The array form has no names to match, so all seven places must be filled; an absent
        // email is written as null.
        if (value.size() != kRequestKeys.size()) {
            return make_error("invalid length {}, expected struct BugReportRequest with 7 elements",
                              value.size());
        }
        for (size_t i = 0; i < value.size(); ++i) VANTOREL_TRY(set_field(r, i, value[i]));
        return r;
    }
    if (!value.is_object())
        return make_error("invalid type: {}, expected struct BugReportRequest",
                          describe_json(value));
    // Walks the known keys, not the object's, so extra keys are ignored and the first problem in
    // table order is reported: {"title": 5} fails with the missing `category`, not with the wrong
    // type of `title`.
    for (size_t i = 0; i < kRequestKeys.size(); ++i) {
        const std::string key(kRequestKeys[i]);
        const auto it = value.find(key);
        if (it == value.end()) {
            if (key == "email") continue;
            return make_error("missing field `{}`", key);
        }
        VANTOREL_TRY(set_field(r, i, *it));
    }
    return r;
}

Result<BugReportRequest> parse_bug_report_request(std::string_view json_text) {
    // Repeats must be found in the raw text, because a parsed object holds just one value for a
    // key.
    if (auto repeated = repeated_top_level_key(json_text))
        return make_error("duplicate field `{}`", *repeated);
    VANTOREL_ASSIGN_OR_RETURN(Json value, parse_json(json_text, "bug report request"));
    return read_bug_report_request(value);
}

Json BugReportResult::to_json() const {
    Json j = Json::object();
    j["thread_number"] = thread_number;
    // The key is present even without a link, as null, so a reader need not test for it.
    j["portal_url"] = portal_url ? Json(*portal_url) : Json(nullptr);
    return j;
}

Result<CheckedAttachment> check_attachment(const fs::path& path) {
    const std::string text = path.string();
    const fs::path last = path.filename();
    const std::string name = last.string();
    // A path ending in a slash has an empty last part. The name must be valid UTF-8 because it is
    // used in error messages and as the file name in the form.
    if (name.empty() || name == ".." || name == "." || !is_valid_utf8(name))
        return Error("bad file name");
    const size_t dot = name.rfind('.');
    // "Photo.JPG" gives "jpg" and passes; "notes.tar.gz" gives "gz" and is refused. "README" and
    // ".png" give an empty extension, the latter because a leading dot starts a hidden file's
    // name, and are refused too.
    const std::string ext =
        dot == std::string::npos || dot == 0 ? std::string() : lower_ascii(name.substr(dot + 1));
    if (std::find(kAllowedExtensions.begin(), kAllowedExtensions.end(), ext) ==
        kAllowedExtensions.end())
        return Error(name + ": this file type cannot be attached");
    int err = 0;
    // Links are followed, so a link to a regular file is accepted. `err` still at 0 after a
    // failure means that no system error was reported, hence the other message.
    auto opened = open_regular_file(path, FinalLink::Follow, &err);
    if (!opened.ok())
        return Error(name + ": " + (err != 0 ? os_error_text(err) : "not a regular file"));
    // Takes the size from the opened file, not from a second look at the path. A file of exactly
    // the limit passes.
    if (static_cast<uint64_t>(opened->status.st_size) > kMaxAttachmentBytes)
        return Error(name + ": larger than 25 MB");
    return CheckedAttachment{name, std::move(opened).value()};
}

Result<std::string> read_attachment(const CheckedAttachment& attachment) {
    std::string bytes;
    // One byte more than the expected size lets the end of the file be seen without growing the
    // buffer: a 1000-byte file gets 1001 bytes, the first read returns 1000 and the next returns
    // 0.
    bytes.resize(std::min<uint64_t>(static_cast<uint64_t>(attachment.file.status.st_size),
                                    kMaxAttachmentBytes) +
                 1);
    size_t got = 0;
    while (true) {
        // Reached when the file has grown since it was opened. A full 1001-byte buffer becomes
        // 1001 x 2 + 4096 = 6098 bytes; growth ends at the limit plus one, which is enough to tell
        // that the file is too large.
        if (got == bytes.size()) {
            if (got > kMaxAttachmentBytes) return Error("larger than 25 MB");
            bytes.resize(std::min<size_t>(bytes.size() * 2 + 4096, kMaxAttachmentBytes + 1));
        }
        // Reads at an explicit offset and leaves the descriptor's own position alone, so reading
        // the same attachment again starts from the beginning.
        const ssize_t n = ::pread(attachment.file.fd.get(), bytes.data() + got, bytes.size() - got,
                                  static_cast<off_t>(got));
        // A signal interrupted the call before it read anything; repeat it at the same offset.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error(errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > kMaxAttachmentBytes) return Error("larger than 25 MB");
    bytes.resize(got);
    return bytes;
}

std::string report_metadata(const BugReportRequest& request, const DiagnosticsMeta& meta,
                            uint64_t timestamp) {
    // nlohmann::json keeps its keys in a std::map: byte order, which the service relies on.
    nlohmann::json d = nlohmann::json::object();
    d["app_mode"] = meta.app_mode;
    d["app_version"] = meta.app_version;
    d["captioner_loaded"] = meta.captioner_loaded;
    d["chunks"] = meta.chunks;
    d["clip_loaded"] = meta.clip_loaded;
    d["cpu"] = meta.cpu;
    d["cpu_cores"] = meta.cpu_cores;
    d["embedder_loaded"] = meta.embedder_loaded;
    d["files"] = meta.files;
    d["gpu"] = meta.gpu;
    d["gpu_available"] = meta.gpu_available;
    d["os"] = meta.os;
    d["ram_mb"] = meta.ram_mb;
    d["tier"] = meta.tier;
    nlohmann::json m = nlohmann::json::object();
    m["app_version"] = std::string(app_version());
    m["body"] = std::string(trim_white_space(request.body));
    m["category"] = request.category;
    m["diagnostics_meta"] = std::move(d);
    // An email of white space only is left out, just like an absent one.
    if (request.email) {
        const std::string_view email = trim_white_space(*request.email);
        if (!email.empty()) m["email"] = std::string(email);
    }
    m["platform"] = "linux";
    m["redacted"] = request.redact;
    m["source"] = "app";
    m["timestamp"] = timestamp;
    m["title"] = std::string(trim_white_space(request.title));
    // `replace` writes U+FFFD for bytes that are not UTF-8; the library's default would throw on
    // them and the report would be lost.
    return m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view app_version() {
    return VANTOREL_VERSION;
}

std::string report_user_agent() {
    return "vantorel/" + std::string(app_version());
}

// The environment may redirect reports only to this machine, as they can carry logs and the user's
// files. The portal origin has no such override. Trailing slashes are removed because the path
// appended later starts with one.
ReportEndpoint default_report_endpoint() {
    ReportEndpoint e;
    e.service_origin = VANTOREL_REPORT_ORIGIN;
    e.portal_origin = VANTOREL_REPORT_PORTAL_ORIGIN;
    if (const char* env = std::getenv("VANTOREL_REPORT_ORIGIN"); env != nullptr && *env != 0) {
        if (ml::is_loopback_url(env)) {
            e.service_origin = env;
        } else {
            VLOG_WARN(kBugReportLogTarget,
                      "VANTOREL_REPORT_ORIGIN ignored: only a loopback address may stand in for "
                      "the report service");
        }
    }
    while (e.service_origin.ends_with('/')) e.service_origin.pop_back();
    return e;
}

std::string portal_url(std::string_view portal_origin, uint64_t thread_number,
                       std::string_view token) {
    std::string url = fmt::format("{}/report/{}?t=", portal_origin, thread_number);
    // Only the unreserved URL characters stay as they are: "a+b/c" becomes "a%2Bb%2Fc". A bare "+"
    // could be read as a space in a query. The unsigned type keeps bytes above 127 at two hex
    // digits.
    for (unsigned char c : token) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += fmt::format("%{:02X}", c);
        }
    }
    return url;
}

Result<BugReportResult> read_report_reply(long status, std::string_view reason,
                                          std::string_view body, std::string_view portal_origin) {
    // Redirects are not followed, so a 3xx reply is a refusal as well. The full body goes to the
    // log, while the user sees only the short text.
    if (status < 200 || status > 299) {
        VLOG_WARN(kBugReportLogTarget, "bug report rejected: {} {} {}", status, reason, body);
        return Error(refusal_text(status, body));
    }
    VANTOREL_ASSIGN_OR_RETURN(Json reply, parse_json(body, "report reply"));
    const Json* number =
        reply.is_object() && reply.contains("thread_number") ? &reply["thread_number"] : nullptr;
    // The number is the proof that the report was stored under a thread: a missing, negative,
    // fractional or quoted one makes even a 200 reply an error. It also shows that `reply` is an
    // object, which the token lookup below relies on.
    if (number == nullptr || !number->is_number_unsigned()) return Error("malformed reply");
    BugReportResult result;
    result.thread_number = number->get<uint64_t>();
    // The token is optional: if it is missing, empty or not a string, the report still counts as
    // sent, only without a link.
    if (reply.contains("status_token") && reply["status_token"].is_string()) {
        const std::string& token = reply["status_token"].get_ref<const std::string&>();
        if (!token.empty())
            result.portal_url = portal_url(portal_origin, result.thread_number, token);
    }
    VLOG_INFO(kBugReportLogTarget, "bug report sent: #{}", result.thread_number);
    return result;
}

Result<BugReportResult> submit_bug_report(const BugReportRequest& request,
                                          const ReportContext& context) {
    if (trim_white_space(request.title).empty()) return Error("Give the report a title");
    if (request.files.size() > kMaxReportFiles) return Error("At most 5 files per report");
    // Opening all files first lets a bad one end the call before the logs are packed or the
    // network is used. The descriptors stay open until the function returns, at most five of them.
    std::vector<CheckedAttachment> attachments;
    for (const std::string& path : request.files) {
        VANTOREL_ASSIGN_OR_RETURN(CheckedAttachment a, check_attachment(path));
        attachments.push_back(std::move(a));
    }
    const uint64_t timestamp = unix_seconds_now();
    const DiagnosticsMeta meta = context.meta ? context.meta() : DiagnosticsMeta{};

    std::vector<ml::FormPart> parts;
    parts.push_back(
        {"meta", report_metadata(request, meta, timestamp), std::nullopt, std::nullopt});
    if (request.attach_diagnostics) {
        // When diagnostics were asked for but cannot be gathered, the whole call fails instead of
        // sending a report without them.
        if (!context.logs) return Error(ErrorCode::unavailable, "app data dir unavailable");
        VANTOREL_ASSIGN_OR_RETURN(fs::path logs, context.logs());
        const RedactionNames& names =
            context.names != nullptr ? *context.names : RedactionNames::of_process();
        VANTOREL_ASSIGN_OR_RETURN(Bundle bundle, on_pool<Bundle>(
                                                     context.runtime,
                                                     [logs, redact = request.redact, &names] {
                                                         return build_bundle(logs, redact, names);
                                                     },
                                                     [](const std::string& why) { return why; }));
        parts.push_back(
            {"diagnostics", std::move(bundle.gzip), "diagnostics.log.gz", "application/gzip"});
    }
    // Each file is held in memory until the post is done, up to 5 x 25 MB besides the log bundle.
    for (const CheckedAttachment& a : attachments) {
        auto bytes = on_pool<std::string>(
            context.runtime, [&a] { return read_attachment(a); },
            [](const std::string&) { return std::string("background task failed"); });
        if (!bytes.ok()) return Error(a.name + ": " + bytes.error().message());
        parts.push_back({"attachments", std::move(bytes).value(), a.name, std::nullopt});
    }

    const ReportEndpoint& endpoint = context.endpoint;
    ml::HttpOptions options;
    // The cast drops fractions, so 2500 ms becomes 2 s and 500 ms becomes 0; the lower bound turns
    // that 0 into 1 s.
    options.connect_timeout =
        std::max(std::chrono::seconds(1),
                 std::chrono::duration_cast<std::chrono::seconds>(endpoint.connect_timeout));
    // The whole-request limit bounds the upload; the client's own stall check never cuts in
    // before it.
    options.stall_timeout =
        std::chrono::duration_cast<std::chrono::seconds>(endpoint.request_timeout) +
        std::chrono::seconds(1);
    options.max_redirects = 0;
    options.user_agent = report_user_agent();
    const ml::HttpClient client(options);
    auto sent = client.post_multipart(endpoint.service_origin + "/support/report", parts,
                                      endpoint.request_timeout);
    // No reply arrived, so there is no status to explain: the cause goes to the log and the user
    // gets one fixed message.
    if (!sent.ok()) {
        VLOG_WARN(kBugReportLogTarget, "bug report send failed: {}", sent.error().message());
        return Error(std::string(kUnreachable));
    }
    return read_report_reply(sent->response.status, sent->response.reason, sent->body,
                             endpoint.portal_origin);
}

}  // namespace vantorel::diagnostics
