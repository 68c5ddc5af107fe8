// The automatic reports on a fake clock with a fake submitter: a fresh installation's
// timeline, the opt-in rule, crash reports retried and re-sent, the digest's due rules and its
// error-line collection, the logs it reads, and one pass against the recording report service.
#include "diagnostics/auto_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/event_sink.h"
#include "core/settings_keys.h"
#include "core/time_format.h"
#include "core/utf8.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/report_server/report_server.h"

namespace vantorel::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr uint64_t kStart = 1800000000;  // 2027-01-15T08:00:00Z

// Keeps the first 19 characters, such as "2027-01-15T08:00:00", and adds a fixed fraction. The
// fraction puts a line one microsecond past its second, so a test with a stored time in that same
// second shows that whole seconds are compared.
std::string stamp(uint64_t secs) {
    return format_rfc3339(TimePoint(std::chrono::seconds(secs))).substr(0, 19) + ".000001Z";
}
// One space stands between the time and ERROR. Shorter levels such as INFO are padded to five
// characters in the test logs, which is why they follow two spaces.
std::string error_line(uint64_t secs, const std::string& message) {
    return stamp(secs) + " ERROR app_lib: " + message;
}

// Drives the passes without a network or a real clock. The callbacks in `deps` capture this
// fixture, so a test changes `now`, `replies` or `next_number` between passes and the next pass
// sees the new value.
struct AutoReport : ::testing::Test {
    // Declared first because the database and the logs path are built from it. Members are
    // destroyed in reverse order, so the database handles are gone before the folder is.
    TempDir dir;
    Database db = *Database::open(dir / "index.db");
    fs::path logs = dir / "logs";
    uint64_t now = kStart;
    std::vector<BugReportRequest> sent;
    std::vector<Result<BugReportResult>> replies;  // taken front first; empty: accepted
    uint64_t next_number = 100;
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    RedactionNames names = RedactionNames::from("zorbafeld", "Quillon Marbrey");
    AutoReportDeps deps;

    void SetUp() override {
        fs::create_directories(logs);
        // The passes write through this copy and the tests read through `db`, so both have to
        // reach the same stored settings.
        deps.db = db;
        deps.logs = [this]() -> Result<fs::path> { return logs; };
        deps.submit = [this](const BugReportRequest& r) -> Result<BugReportResult> {
            // Recorded before the reply is chosen, so `sent` counts refused attempts as well as
            // accepted ones.
            sent.push_back(r);
            if (!replies.empty()) {
                // Copied before the erase, which would invalidate a reference to the front
                // element.
                auto reply = replies.front();
                replies.erase(replies.begin());
                return reply;
            }
            // Only an accepted report takes a number. After one queued failure the next accepted
            // report is therefore still #100.
            return BugReportResult{next_number++, std::nullopt};
        };
        deps.events = events;
        deps.now_secs = [this] { return now; };
        // A false return ends the loop, so a test that wants passes from the loop has to replace
        // this callback.
        deps.sleep = [](std::chrono::seconds) { return false; };
        deps.names = &names;
        set(settings::kAutoReport, "true");
    }
    // A failed assertion here returns from this helper alone; the calling test is marked failed
    // but runs on.
    void set(const char* key, const std::string& value) {
        ASSERT_TRUE(db.set_setting(key, value).ok());
    }
    // A failed read and an absent key both give no value.
    std::optional<std::string> get(const char* key) {
        auto v = db.get_setting(key);
        return v.ok() ? *v : std::nullopt;
    }
    void crash() { write_file(logs / "panic.log", "[t] PANIC at a.cpp:1: boom\n"); }
    // Writes the whole file for that day, so a second call with the same date replaces the earlier
    // lines.
    void log_day(const std::string& date, const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        write_file(logs / ("vantorel.log." + date), text);
    }
    // The payloads come as JSON text in the order of the announcements, so the last element
    // belongs to the latest accepted report.
    std::vector<std::string> sent_events() {
        std::vector<std::string> out;
        for (const auto& e : events->named("auto-report-sent")) out.push_back(e.payload.dump());
        return out;
    }
};

TEST_F(AutoReport, AFreshInstallationReportsTheCrashThenDigestsOncePerDay) {
    crash();
    log_day("2027-01-15", {stamp(kStart - 50) + "  INFO app_lib: started"});

    // The loop: 45 s, a pass, then six hours between passes.
    std::vector<std::chrono::seconds> slept;
    // The loop sleeps before each pass. The first two sleeps return true and let a pass run; the
    // third makes the size 3, which is over 2, and ends the loop. Two passes thus leave three
    // recorded sleeps.
    size_t passes_allowed = 2;
    deps.sleep = [&](std::chrono::seconds d) {
        slept.push_back(d);
        return slept.size() <= passes_allowed;
    };
    run_auto_report_loop(deps);
    EXPECT_EQ(slept, (std::vector<std::chrono::seconds>{std::chrono::seconds(45),
                                                        std::chrono::seconds(21600),
                                                        std::chrono::seconds(21600)}));
    // The clock stands still during the loop, so the second pass runs at the same second. It finds
    // the crash already acknowledged and no digest due.
    ASSERT_EQ(sent.size(), 1u);  // the crash; the logs held no error line
    EXPECT_EQ(sent[0].category, "crash");
    EXPECT_EQ(sent[0].title, "Automatic crash report (Linux)");
    EXPECT_EQ(sent[0].body,
              "Sent automatically after Vantorel closed unexpectedly. The app log (last three "
              "days) and the crash log are attached, with file names and search text removed.");
    EXPECT_TRUE(sent[0].attach_diagnostics);
    EXPECT_TRUE(sent[0].redact);
    EXPECT_FALSE(sent[0].email.has_value());
    // The time is stored even though no digest went out: a due pass that finds no error line still
    // starts a new day of waiting.
    EXPECT_EQ(get(settings::kAutoReportLastAt), std::to_string(kStart));
    EXPECT_EQ(sent_events(),
              (std::vector<std::string>{R"({"category":"crash","thread_number":100})"}));

    // Six hours on: nothing is due.
    now = kStart + 21600;
    // Only 21600 of the 86400 seconds between digests have passed.
    EXPECT_EQ(run_auto_report_once(deps).digest, "not due");
    // A day on, the new error lines go out in one digest stamped with the pass's time.
    now = kStart + 86400;
    // The lines carry times on the 15th although the file is dated the 16th. Whether a line is new
    // depends on its own time: 10 and 20 seconds after the stored one.
    log_day("2027-01-16", {error_line(kStart + 10, "disk full at /home/zorbafeld/a.txt"),
                           error_line(kStart + 20, "second")});
    const PassOutcome pass = run_auto_report_once(deps);
    EXPECT_EQ(pass.crash, "none");
    EXPECT_EQ(pass.digest, "sent #101 (2 lines)");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].category, "auto_error");
    EXPECT_EQ(sent[1].title, "Automatic error report: 2 error line(s) (Linux)");
    // The second line holds nothing to redact, so it is expected unchanged. The samples are joined
    // by line breaks, and a blank line separates them from the closing sentence.
    EXPECT_EQ(
        sent[1].body,
        "Sent automatically: 2 error line(s) in the app log since the last report. First "
        "lines (file names and search text removed):\n\n" +
            redact_line(error_line(kStart + 10, "disk full at /home/zorbafeld/a.txt"), names) +
            "\n" + error_line(kStart + 20, "second") + "\n\nThe redacted app log is attached.");
    // The expected body above is built with redact_line itself, so the comparison alone would not
    // show that the name is gone. This search does.
    EXPECT_EQ(sent[1].body.find("zorbafeld"), std::string::npos);
    // The stored time is that of the pass, not that of the newest line reported.
    EXPECT_EQ(get(settings::kAutoReportLastAt), std::to_string(kStart + 86400));
    EXPECT_EQ(sent_events().back(), R"({"category":"auto_error","count":2,"thread_number":101})");
}

TEST_F(AutoReport, OnlyExactlyTrueTurnsTheReportsOn) {
    // A crash and an error line are both waiting, so a pass that wrongly ran would have something
    // to send.
    crash();
    log_day("2027-01-15", {error_line(kStart - 5, "x")});
    for (const char* value : {"True", "1", "yes", ""}) {
        set(settings::kAutoReport, value);
        EXPECT_EQ(run_auto_report_once(deps).crash, "off") << value;
    }
    // Removing the row tests the absent key, a separate case from the empty value in the loop.
    ASSERT_TRUE(db.run("DELETE FROM settings WHERE key = 'auto_report'").ok());
    EXPECT_EQ(run_auto_report_once(deps).digest, "off");
    EXPECT_TRUE(sent.empty());
    // A pass that is switched off stores neither a digest time nor a crash mark, so the waiting
    // crash is not lost to a later pass.
    EXPECT_FALSE(get(settings::kAutoReportLastAt).has_value());
    EXPECT_FALSE(get("panic_seen_at").has_value());
}

TEST_F(AutoReport, AFailedCrashReportIsRetriedAndAFailedMarkSendsItAgain) {
    crash();
    testing::LogCapture log;
    // One failure is queued; once it is used up, the submitter accepts again.
    replies.push_back(Error(std::string(kUnreachable)));
    EXPECT_EQ(send_crash_if_pending(deps), "failed: " + std::string(kUnreachable));
    // The mark is written only after the service has accepted the report. Written earlier, it
    // would make the next pass skip a crash that nobody received.
    EXPECT_FALSE(get("panic_seen_at").has_value());
    EXPECT_TRUE(sent_events().empty());
    EXPECT_EQ(send_crash_if_pending(deps), "sent #100");
    EXPECT_EQ(send_crash_if_pending(deps), "none");
    // One failed and one accepted attempt. The pass that returned "none" did not call the
    // submitter.
    EXPECT_EQ(sent.size(), 2u);

    // The acknowledgement cannot be stored: the same crash goes out at every pass.
    write_file(logs / "panic.log", "[t] PANIC again\n");
    // The earlier crash is already marked as seen. Moving the file's modification time far ahead
    // makes the new one count as pending even though both writes happen within moments of each
    // other.
    const timespec later[2] = {{1900000000, 0}, {1900000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (logs / "panic.log").c_str(), later, 0), 0);
    // The trigger refuses this one key and leaves the other settings writable, so just the
    // acknowledgement fails.
    ASSERT_TRUE(db.run("CREATE TRIGGER no_seen BEFORE INSERT ON settings WHEN NEW.key = "
                       "'panic_seen_at' BEGIN SELECT RAISE(ABORT, 'read-only'); END")
                    .ok());
    EXPECT_EQ(send_crash_if_pending(deps), "sent #101");
    EXPECT_EQ(send_crash_if_pending(deps), "sent #102");
    EXPECT_EQ(sent_events().size(), 3u);  // each accepted report is announced
    EXPECT_EQ(log.count("[auto-report] crash report failed (will retry next pass): Could not "
                        "reach"),
              1u);
    EXPECT_EQ(log.count("[auto-report] could not mark the crash seen: "), 2u);
    EXPECT_EQ(log.count("[auto-report] crash report sent as #101"), 1u);
}

TEST_F(AutoReport, TheDigestIsDueByTheStoredTime) {
    // Three lines count when no time is stored: one with a time, and two whose first word is not a
    // time.
    log_day("2027-01-15", {error_line(kStart - 100, "old"), "untimed ERROR line", "x ERROR y"});
    struct Case {
        std::optional<std::string> stored;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "sent #100 (3 lines)"},
        {"not a number", "sent #100 (3 lines)"},
        {std::to_string(kStart - 86400), "sent #100 (3 lines)"},  // exactly one day
        {"+" + std::to_string(kStart - 86400), "sent #100 (3 lines)"},
        {std::to_string(kStart - 86399), "not due"},
        // Ahead of the clock: counts as no time, so every line counts and the digest is due.
        {std::to_string(kStart + 5000), "sent #100 (3 lines)"},
    };
    // The last case shows why a stored time ahead of the clock is dropped: if it were kept, the
    // line from 100 seconds before now would look old and two lines would remain instead of three.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("absent"));
        // The digest sent by the previous case stored the current time, which would make the next
        // case "not due" if the row stayed.
        ASSERT_TRUE(db.run("DELETE FROM settings WHERE key = 'auto_report_last_at'").ok());
        if (c.stored) set(settings::kAutoReportLastAt, *c.stored);
        // Numbering restarts so that each expected outcome can say #100.
        next_number = 100;
        EXPECT_EQ(send_error_digest_if_due(deps), c.outcome);
    }
}

TEST_F(AutoReport, AFailedDigestKeepsTheStoredTime) {
    set(settings::kAutoReportLastAt, std::to_string(kStart - 90000));
    log_day("2027-01-15", {error_line(kStart - 10, "one")});
    replies.push_back(Error("the service refused the report"));
    EXPECT_EQ(send_error_digest_if_due(deps), "failed: the service refused the report");
    // Moving the time forward after a failure would drop the unreported line from the next digest.
    EXPECT_EQ(get(settings::kAutoReportLastAt), std::to_string(kStart - 90000));
    EXPECT_TRUE(sent_events().empty());
    // The next pass counts the same line again, and newer ones.
    log_day("2027-01-16", {error_line(kStart - 5, "two")});
    EXPECT_EQ(send_error_digest_if_due(deps), "sent #100 (2 lines)");
}

TEST_F(AutoReport, TheDigestReadsOnlyTheDatedLogsAndKeepsATornOne) {
    // This file and the undated one below each hold an ERROR line, so reading either would raise
    // the final count above three.
    write_file(logs / "panic.log", error_line(kStart, "in the crash log") + "\n");
    write_file(logs / "vantorel.log", error_line(kStart, "undated") + "\n");
    // A write torn by a crash: bytes that are not UTF-8 do not hide the day's errors.
    write_file(logs / "vantorel.log.2027-01-14", error_line(kStart - 3, "torn \xff\xfe") + "\n" +
                                                     error_line(kStart - 2, "after") + "\n");
    log_day("2027-01-15", {error_line(kStart - 1, "newest")});
    const std::string text = digest_log_text(logs);
    // The newest day comes first, and a blank line follows each file's text. Each of the two
    // broken bytes becomes one replacement character, so the rest of that line and the line after
    // it survive.
    EXPECT_EQ(text, error_line(kStart - 1, "newest") + "\n\n" +
                        error_line(kStart - 3, "torn \xEF\xBF\xBD\xEF\xBF\xBD") + "\n" +
                        error_line(kStart - 2, "after") + "\n\n");
    EXPECT_EQ(send_error_digest_if_due(deps), "sent #100 (3 lines)");
}

TEST(CollectErrorLines, CountsTheLevelFieldAfterTheStoredSecond) {
    const RedactionNames names = RedactionNames::from("zorbafeld", "");
    struct Case {
        std::string line;
        uint64_t count;
    };
    // A line counts when its second field is exactly ERROR, one space after the first, and its
    // time, if it has one, is in a later second than the stored one. The word inside a message
    // does not count, so text that a user or a program puts there cannot raise the number.
    const std::vector<Case> cases = {
        {error_line(kStart, "same second"), 0},
        {error_line(kStart + 1, "one second later"), 1},
        {error_line(kStart - 1, "older"), 0},
        {"untimed ERROR app_lib: here", 1},          // never older than the stored time
        {"  \tuntimed ERROR app_lib: indented", 1},  // leading white space skipped
        {stamp(kStart + 1) + " ERRORS app_lib: plural", 0},
        {stamp(kStart + 1) + " XERROR app_lib: inside a word", 0},
        {stamp(kStart + 1) + "  INFO app_lib: search q\u00abfind ERROR logs\u00bb", 0},
        {stamp(kStart + 1) + "  WARN app_lib: [dev-verify] ERROR forged", 0},
        {stamp(kStart + 1) + "  ERROR app_lib: two spaces", 0},
        {error_line(kStart + 1, "crlf") + "\r", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(collect_error_lines(c.line + "\n", kStart, names).count, c.count);
    }
    // A time before the epoch counts as 0: after no stored time at all.
    EXPECT_EQ(collect_error_lines("1969-12-31T23:59:59Z ERROR x: y\n", 0, names).count, 0u);
}

TEST(CollectErrorLines, SevenLinesGiveFiveRedactedSamplesCutAt300Characters) {
    const RedactionNames names = RedactionNames::from("zorbafeld", "");
    std::string text;
    const std::string long_message(400, 'a');
    // Each of these characters takes two bytes in UTF-8, which tells a cut by characters from a
    // cut by bytes. The 43 characters before the message leave room for 257 of them, so the sample
    // has 300 characters in 557 bytes.
    std::string multibyte;
    for (int i = 0; i < 400; ++i) multibyte += "\u00e9";
    text += error_line(kStart + 1, multibyte) + "\n";
    text += error_line(kStart + 2, long_message) + "\n";
    text += error_line(kStart + 3, "user zorbafeld here") + "\n";
    for (int i = 4; i <= 7; ++i) text += error_line(kStart + i, "line " + std::to_string(i)) + "\n";
    const ErrorLines got = collect_error_lines(text, kStart, names);
    // The count covers all seven lines; only the samples stop at five, taken from the start of the
    // text.
    EXPECT_EQ(got.count, 7u);
    ASSERT_EQ(got.samples.size(), 5u);
    EXPECT_EQ(char_count(got.samples[0]), 300u);
    EXPECT_TRUE(is_valid_utf8(got.samples[0]));
    // This line is plain ASCII, so cutting it by bytes gives the same 300 characters.
    EXPECT_EQ(got.samples[1], (error_line(kStart + 2, long_message)).substr(0, 300));
    EXPECT_EQ(got.samples[2].find("zorbafeld"), std::string::npos);
    EXPECT_EQ(got.samples[4], error_line(kStart + 5, "line 5"));
}

// Runs the pass with the real submit function and HTTP instead of the fake submitter, to show that
// the two fit together.
TEST(AutoReportService, OneCrashReportReachesTheServiceThenNone) {
    TempDir dir;
    Database db = *Database::open(dir / "index.db");
    const fs::path logs = dir / "logs";
    write_file(logs / "panic.log", "[t] PANIC at a.cpp:1: boom\n");
    ASSERT_TRUE(db.set_setting(settings::kAutoReport, "true").ok());
    // No clock is replaced here, so the real time is stored. It keeps the digest from being due
    // and leaves the crash as the one thing to report.
    ASSERT_TRUE(db.set_setting(settings::kAutoReportLastAt, std::to_string(unix_now_secs())).ok());
    tools::ReportServer server;
    ReportContext context;
    context.meta = [] { return DiagnosticsMeta{}; };
    context.logs = [logs]() -> Result<fs::path> { return logs; };
    context.endpoint.service_origin = server.url();
    context.endpoint.portal_origin = "https://status.example.test";
    AutoReportDeps deps;
    deps.db = db;
    deps.logs = context.logs;
    // Captured by reference, so `context` has to outlive `deps`; declaring it first ensures that.
    deps.submit = [&context](const BugReportRequest& r) { return submit_bug_report(r, context); };
    deps.events = std::make_shared<NullEventSink>();
    deps.sleep = [](std::chrono::seconds) { return false; };
    EXPECT_EQ(run_auto_report_once(deps).crash, "sent #1");
    // The first pass stored its mark in the database, so the second finds no crash and the server
    // still holds one report.
    EXPECT_EQ(run_auto_report_once(deps).crash, "none");
    const auto reports = server.reports();
    ASSERT_EQ(reports.size(), 1u);
    const Json meta = reports[0].summary()["meta"];
    EXPECT_EQ(meta["category"], "crash");
    EXPECT_EQ(meta["title"], "Automatic crash report (Linux)");
}

}  // namespace
}  // namespace vantorel::diagnostics
