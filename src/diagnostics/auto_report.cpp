/*
 * Each pass first offers an unseen crash, then the error lines logged since the last digest, and
 * hands both to `deps.submit` as ordinary bug-report requests. For the digest, the dated logs are
 * joined into one text, filtered by the stored time, and the first few matches are redacted for
 * the body. Progress is written to the database only after a successful send, or when no error
 * line was found, so a failed send is tried again by the next pass. Failures come back as short
 * strings, which lets the digest run even when the crash report failed.
 */
#include "diagnostics/auto_report.h"

#include <fmt/format.h>

#include "core/logging.h"
#include "core/panic.h"
#include "core/settings_keys.h"
#include "core/time_format.h"
#include "core/utf8.h"
#include "diagnostics/bundle.h"
#include "diagnostics/log_folders.h"

namespace vantorel::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAutoReportLogTarget = "app_lib::auto_report";
constexpr std::string_view kDatedLogPrefix = "vantorel.log.";
constexpr std::string_view kPlatform = "Linux";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

const RedactionNames& names_of(const AutoReportDeps& deps) {
    return deps.names != nullptr ? *deps.names : RedactionNames::of_process();
}

void emit_sent(const AutoReportDeps& deps, Json payload) {
    if (deps.events) deps.events->emit("auto-report-sent", payload);
}

// Shared by both kinds of report. Redaction and the attached log are fixed on because the body
// texts tell the reader that names were removed and that a log is attached; change them together.
// The email is left unset.
BugReportRequest automatic_request(std::string category, std::string title, std::string body) {
    BugReportRequest r;
    r.category = std::move(category);
    r.title = std::move(title);
    r.body = std::move(body);
    r.attach_diagnostics = true;
    r.redact = true;
    return r;
}

BugReportRequest crash_request() {
    return automatic_request(
        "crash", fmt::format("Automatic crash report ({})", kPlatform),
        "Sent automatically after Vantorel closed unexpectedly. The app log (last three days) "
        "and the crash log are attached, with file names and search text removed.");
}

// Expects samples that `collect_error_lines` has already redacted and adds them as they are. The
// count covers every matching line, so 12 errors read as "12 error line(s)" above five quoted
// ones.
BugReportRequest digest_request(const ErrorLines& lines) {
    std::string body = fmt::format(
        "Sent automatically: {} error line(s) in the app log since the last report. First lines "
        "(file names and search text removed):\n\n",
        lines.count);
    for (const std::string& sample : lines.samples) {
        body += sample;
        body += '\n';
    }
    body += "\nThe redacted app log is attached.";
    return automatic_request(
        "auto_error",
        fmt::format("Automatic error report: {} error line(s) ({})", lines.count, kPlatform),
        std::move(body));
}

}  // namespace

ErrorLines collect_error_lines(std::string_view text, uint64_t stored_secs,
                               const RedactionNames& names) {
    ErrorLines out;
    for (std::string_view line : log_lines(text)) {
        size_t word = 0;
        while (word < line.size() && is_blank(line[word])) ++word;
        size_t word_end = word;
        while (word_end < line.size() && !is_blank(line[word_end])) ++word_end;
        // The level field of the log format: one space after the time, then the level. Only
        // "ERROR" there marks an error line; the word elsewhere (a query, a message) does not.
        if (line.substr(word_end, 7) != " ERROR ") continue;
        // The stamp is compared in whole seconds, rounded down: with `stored_secs` 100, a line at
        // 100.9 s becomes 100 and is skipped, while one at 101.0 s counts.
        if (auto stamp = parse_rfc3339(line.substr(word, word_end - word)); stamp.ok()) {
            const auto secs =
                std::chrono::floor<std::chrono::seconds>(stamp->time_since_epoch()).count();
            // A time before the epoch becomes 0 and is therefore skipped even when nothing is
            // stored, since 0 <= 0.
            const uint64_t at = secs < 0 ? 0 : static_cast<uint64_t>(secs);
            if (at <= stored_secs) continue;
        }
        ++out.count;
        if (out.samples.size() < kDigestSampleLines) {
            // Redact before cutting: a cut through the middle of a name could leave a piece that
            // the redaction no longer recognizes.
            const std::string redacted = redact_line(line, names);
            out.samples.emplace_back(first_chars(redacted, kDigestSampleChars));
        }
    }
    return out;
}

std::string digest_log_text(const fs::path& logs) {
    std::string text;
    for (const fs::path& path : bundle_files(logs)) {
        const std::string name = utf8_lossy(path.filename().native());
        if (!name.starts_with(kDatedLogPrefix)) continue;
        auto content = read_log_text(path);
        if (!content.ok()) continue;
        text += *content;
        // Keeps the last line of one file, if it lacks a line feed, from running into the first
        // line of the next and hiding that line's level field.
        text += '\n';
    }
    return text;
}

uint64_t unix_now_secs() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return secs < 0 ? uint64_t{0} : static_cast<uint64_t>(secs);
}

// Reporting is opt-in, so a database error, a missing setting and any text other than exactly
// "true" all mean off.
bool auto_report_enabled(const Database& db) {
    auto stored = db.get_setting(settings::kAutoReport);
    return stored.ok() && stored->has_value() && **stored == "true";
}

// An unreadable, missing or malformed value gives none, which the digest treats as 0: it is due at
// once and takes in every error line of the dated logs.
std::optional<uint64_t> read_last_report_at(const Database& db) {
    auto stored = db.get_setting(settings::kAutoReportLastAt);
    if (!stored.ok() || !stored->has_value()) return std::nullopt;
    return parse_plus_decimal(**stored);
}

// The crash is marked seen only after `submit` succeeds; until then each enabled pass finds it
// again and retries.
std::string send_crash_if_pending(const AutoReportDeps& deps) {
    auto logs = deps.logs();
    if (!logs.ok()) {
        VLOG_WARN(kAutoReportLogTarget, "[auto-report] panic status unavailable: {}",
                  logs.error().message());
        return "unavailable: " + logs.error().message();
    }
    const PanicLogStatus status = panic_log_status(*deps.db, *logs);
    if (!status.exists || status.seen) return "none";
    auto sent = deps.submit(crash_request());
    if (!sent.ok()) {
        VLOG_WARN(kAutoReportLogTarget,
                  "[auto-report] crash report failed (will retry next pass): {}",
                  sent.error().message());
        return "failed: " + sent.error().message();
    }
    VLOG_INFO(kAutoReportLogTarget, "[auto-report] crash report sent as #{}", sent->thread_number);
    // A failed mark is only logged: the report has already gone out, so the event and the "sent"
    // result still follow.
    if (Status st = mark_panic_seen(*deps.db, *logs); !st)
        VLOG_WARN(kAutoReportLogTarget, "[auto-report] could not mark the crash seen: {}",
                  st.error().message());
    emit_sent(deps, Json{{"category", "crash"}, {"thread_number", sent->thread_number}});
    return fmt::format("sent #{}", sent->thread_number);
}

// The clock is read once, at the start, and that value is what gets stored. An error logged in a
// later second, while the report is being sent, is thus still newer than the stored time at the
// next digest.
std::string send_error_digest_if_due(const AutoReportDeps& deps) {
    const uint64_t now = deps.now_secs();
    // 0 when no time is stored. A time ahead of the clock (one that was set wrong) would keep
    // the digest from ever being due again and hide every line up to it: it counts as none.
    const uint64_t stored = read_last_report_at(*deps.db).value_or(0);
    const uint64_t since = stored > now ? 0 : stored;
    // `since` is at most `now` here, so the subtraction cannot wrap. With `now` 1000000, a stored
    // 950000 gives 50000 < 86400, not due; a stored 900000 gives 100000, due.
    if (since > 0 && now - since < kDigestPeriodSecs) return "not due";
    auto logs = deps.logs();
    if (!logs.ok()) return "no logs folder";
    std::string text;
    const fs::path folder = *logs;
    // The pool only moves the file reading to another thread; `get` still waits for it, so the
    // pass takes no less time.
    if (deps.runtime == nullptr) {
        text = digest_log_text(folder);
    } else {
        try {
            text =
                deps.runtime->blocking().submit([folder] { return digest_log_text(folder); }).get();
        } catch (...) {
            text.clear();
        }
    }
    const ErrorLines lines = collect_error_lines(text, since, names_of(deps));
    // A scan without errors also moves the time on, so the next scan comes a full period later
    // instead of at the next pass.
    if (lines.count == 0) {
        (void)deps.db->set_setting(settings::kAutoReportLastAt, std::to_string(now));
        return "no new errors";
    }
    auto sent = deps.submit(digest_request(lines));
    if (!sent.ok()) {
        VLOG_WARN(kAutoReportLogTarget,
                  "[auto-report] error digest failed (will retry next pass): {}",
                  sent.error().message());
        return "failed: " + sent.error().message();
    }
    VLOG_INFO(kAutoReportLogTarget, "[auto-report] error digest sent as #{} ({} lines)",
              sent->thread_number, lines.count);
    (void)deps.db->set_setting(settings::kAutoReportLastAt, std::to_string(now));
    emit_sent(deps, Json{{"category", "auto_error"},
                         {"count", lines.count},
                         {"thread_number", sent->thread_number}});
    return fmt::format("sent #{} ({} lines)", sent->thread_number, lines.count);
}

// The setting is read anew in each pass, so switching it takes effect without restarting the loop.
// While it is off, the stored digest time and the crash mark stay as they are.
PassOutcome run_auto_report_once(const AutoReportDeps& deps) {
    if (!auto_report_enabled(*deps.db)) return {"off", "off"};
    PassOutcome out;
    out.crash = send_crash_if_pending(deps);
    out.digest = send_error_digest_if_due(deps);
    return out;
}

void run_auto_report_loop(const AutoReportDeps& deps) {
    // A stop during this first delay ends the loop before a single report is tried.
    if (!deps.sleep(kAutoReportFirstDelay)) return;
    while (true) {
        (void)run_auto_report_once(deps);
        if (!deps.sleep(kAutoReportInterval)) return;
    }
}

}  // namespace vantorel::diagnostics
