// Bug reports against a report service on 127.0.0.1 that records the parts it receives: the
// order of the checks (nothing is sent when one fails), attachments (type, the size limit,
// a FIFO), the metadata byte for byte, the parts, the reply table, an unreachable and a
// stalled service, and the request's JSON forms.
#include "diagnostics/bug_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/gunzip.h"
#include "support/log_capture.h"
#include "support/special_files.h"
#include "support/temp_dir.h"
#include "tools/report_server/report_server.h"

namespace vantorel::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::gunzip;
using testing::TempDir;
using testing::write_file;
using tools::ReportServer;

// Fields left unset keep their defaults; `captioner_loaded`, `clip_loaded` and `gpu_available`
// appear as false in the expected metadata.
DiagnosticsMeta fixed_meta() {
    DiagnosticsMeta m;
    m.app_mode = "active";
    m.app_version = "1.3.3";
    m.chunks = 12;
    m.cpu = "Test CPU";
    m.cpu_cores = 8;
    m.embedder_loaded = true;
    m.files = 3;
    m.gpu = "No NVIDIA GPU detected";
    m.os = "Debian GNU/Linux 12 (bookworm)";
    m.ram_mb = 16000;
    m.tier = "balanced";
    return m;
}

// The white space around the title and body is deliberate: the metadata test expects both trimmed.
// No email and no log are asked for, so a test switches on what it needs.
BugReportRequest request(std::vector<std::string> files = {}) {
    BugReportRequest r;
    r.category = "search";
    r.title = "  Results missing ";
    r.body = "\n steps \t";
    r.files = std::move(files);
    return r;
}

// Each test gets its own service and folder, so report numbers start at 1 and a recorded report
// can only come from the test itself.
struct BugReport : ::testing::Test {
    TempDir dir;
    ReportServer server;
    ReportContext context;
    RedactionNames names = RedactionNames::from("zorbafeld", "Quillon Marbrey");

    void SetUp() override {
        context.meta = fixed_meta;
        // The folder is not created here. That does no harm to reports without diagnostics, since
        // they never ask for it.
        context.logs = [this]() -> Result<fs::path> { return dir / "logs"; };
        context.endpoint.service_origin = server.url();
        context.endpoint.portal_origin = "https://status.example.test";
        context.names = &names;
    }
    Result<BugReportResult> submit(const BugReportRequest& r) {
        return submit_bug_report(r, context);
    }
    // Success gives "ok", so a report accepted by mistake shows up as a mismatch with the expected
    // error text.
    std::string error_of(const BugReportRequest& r) {
        auto got = submit(r);
        return got.ok() ? "ok" : got.error().message();
    }
    fs::path file(const std::string& name, const std::string& bytes = "x") {
        write_file(dir / name, bytes);
        return dir / name;
    }
};

TEST_F(BugReport, ChecksRunInOrderAndAFailedOneSendsNothing) {
    // Neither this file nor `missing` is created. This one is still refused for its type, which
    // shows that the type is checked before the file is looked up.
    const std::string bad = (dir / "notes.md").string();
    const std::string missing = (dir / "gone.txt").string();
    const std::string good = file("a.txt").string();
    // Breaks three rules at once: a blank title, six files and a refused type. The message tells
    // which check came first; the next line mends the title and so reaches the file count.
    BugReportRequest blank = request(std::vector<std::string>(6, bad));
    blank.title = " \t ";
    EXPECT_EQ(error_of(blank), "Give the report a title");
    EXPECT_EQ(error_of(request(std::vector<std::string>(6, bad))), "At most 5 files per report");
    // Five files are still allowed. They are checked in the order given, so the missing second
    // file is reported before the bad type of the third.
    EXPECT_EQ(error_of(request({good, missing, bad, good, good})),
              "gone.txt: No such file or directory (os error 2)");
    EXPECT_EQ(error_of(request({good, bad})), "notes.md: this file type cannot be attached");
    // The last component is "..", which names no file; the root path has no file name either.
    EXPECT_EQ(error_of(request({(dir / "..").string()})), "bad file name");
    EXPECT_EQ(error_of(request({"/"})), "bad file name");
    // A leading dot starts the name rather than an extension, so this counts as a file without a
    // type.
    EXPECT_EQ(error_of(request({(dir / ".txt").string()})),
              ".txt: this file type cannot be attached");
    // A name that is not valid UTF-8 is refused even though its extension is an accepted one.
    EXPECT_EQ(error_of(request({(dir / "x\xFF.txt").string()})), "bad file name");
    // A log that cannot be read stops the report before anything is sent.
    fs::create_directories(dir / "logs");
    // A FIFO in place of a dated log gives an entry that can be found but not read as a regular
    // file.
    testing::make_fifo(dir / "logs/vantorel.log.2025-01-01");
    BugReportRequest with_log = request();
    with_log.attach_diagnostics = true;
    EXPECT_EQ(error_of(with_log), "read " + (dir / "logs/vantorel.log.2025-01-01").string());
    // Covers every refusal above, because the server keeps what it receives for the whole test.
    EXPECT_TRUE(server.reports().empty());
}

TEST_F(BugReport, AttachmentTypesAndTheSizeLimit) {
    // The upper-case extension is accepted, and the name keeps its case on the way to the service.
    const fs::path shot = file("Screenshot.PNG", "png bytes");
    const fs::path exact = dir / "exact.log";
    const fs::path over = dir / "over.log";
    // The limit is 25 * 1024 * 1024 = 26214400 bytes, and the second file is one byte over it.
    for (const auto& [path, size] : {std::pair{exact, 26214400}, std::pair{over, 26214401}}) {
        write_file(path, "");
        // Extending an empty file sets its size without writing 25 MB of data; the added bytes
        // read as zeros.
        ASSERT_EQ(::truncate(path.c_str(), size), 0);
    }
    EXPECT_EQ(error_of(request({over.string()})), "over.log: larger than 25 MB");
    auto sent = submit(request({shot.string(), exact.string()}));
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    const auto reports = server.reports();
    ASSERT_EQ(reports.size(), 1u);
    const auto& parts = reports[0].parts;
    // The metadata comes first, then the files in the order of the request.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1].filename, "Screenshot.PNG");
    EXPECT_EQ(parts[1].data, "png bytes");
    EXPECT_EQ(parts[2].data.size(), 26214400u);
}

TEST_F(BugReport, AFifoNamedLikeATextFileIsRefusedWithoutHanging) {
    const fs::path fifo = dir / "x.txt";
    testing::make_fifo(fifo);
    std::string error;
    // Opening a FIFO for reading normally waits for a writer, and none exists here. The time limit
    // turns such a hang into a failed test.
    EXPECT_TRUE(testing::finishes_within(
        std::chrono::seconds(10), [&] { error = error_of(request({fifo.string()})); }, fifo));
    EXPECT_EQ(error, "x.txt: not a regular file");
    EXPECT_TRUE(server.reports().empty());
}

TEST_F(BugReport, AFileThatGrowsPastTheLimitAfterTheCheckIsNotReadWhole) {
    const fs::path grows = file("grows.log", "small");
    auto checked = check_attachment(grows);
    ASSERT_TRUE(checked.ok()) << checked.error().message();
    // The file ends up 4097 bytes over the limit after it has passed the check. Reading therefore
    // has to apply the limit again and cannot rely on the size seen earlier.
    ASSERT_EQ(::truncate(grows.c_str(), 26214401 + 4096), 0);
    auto read = read_attachment(*checked);
    ASSERT_FALSE(read.ok());
    // The text has no file name in front, unlike the message for `over.log` that a whole
    // submission gives.
    EXPECT_EQ(read.error().message(), "larger than 25 MB");
}

TEST_F(BugReport, TheMetadataByteForByte) {
    BugReportRequest r = request();
    r.email = "  ann@example.org ";
    r.redact = true;
    // The keys are in alphabetical order at both levels, and the email, title and body appear
    // trimmed. The raw strings are pieces of one line of JSON.
    const std::string expected =
        R"j({"app_version":"1.3.3","body":"steps","category":"search","diagnostics_meta":)j"
        R"j({"app_mode":"active","app_version":"1.3.3","captioner_loaded":false,"chunks":12,)j"
        R"j("clip_loaded":false,"cpu":"Test CPU","cpu_cores":8,"embedder_loaded":true,)j"
        R"j("files":3,"gpu":"No NVIDIA GPU detected","gpu_available":false,)j"
        R"j("os":"Debian GNU/Linux 12 (bookworm)","ram_mb":16000,"tier":"balanced"},)j"
        R"j("email":"ann@example.org","platform":"linux","redacted":true,"source":"app",)j"
        R"j("timestamp":1734400000,"title":"Results missing"})j";
    EXPECT_EQ(report_metadata(r, fixed_meta(), 1734400000), expected);
    // An email of white space and an absent one both leave the key out, rather than sending an
    // empty text or null.
    for (const std::optional<std::string>& email :
         {std::optional<std::string>(" \t "), std::optional<std::string>()}) {
        r.email = email;
        EXPECT_EQ(report_metadata(r, fixed_meta(), 1).find("\"email\""), std::string::npos);
    }
}

TEST_F(BugReport, PartsNamesTypesAndTheLogBundle) {
    write_file(dir / "logs/vantorel.log.2025-06-01",
               "2025-06-01T00:00:00.000000Z  INFO app_lib: opened /home/zorbafeld/a.pdf\n");
    BugReportRequest r = request({file("b.txt", "bee").string()});
    r.attach_diagnostics = true;
    r.redact = true;
    // Taken before the submission so that the report's own time can be compared with it; the five
    // seconds allowed below cover a slow run and the rounding to whole seconds.
    const auto before = std::chrono::system_clock::now();
    auto sent = submit(r);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_EQ(
        sent->to_json().dump(),
        R"({"thread_number":1,"portal_url":"https://status.example.test/report/1?t=token-1"})");
    const auto reports = server.reports();
    ASSERT_EQ(reports.size(), 1u);
    const auto& rep = reports[0];
    EXPECT_EQ(rep.user_agent, "vantorel/1.3.3");
    ASSERT_EQ(rep.parts.size(), 3u);
    // The metadata travels as a plain form field, without a file name or content type, while the
    // log and the files are sent as file parts.
    EXPECT_EQ(rep.parts[0].name, "meta");
    EXPECT_EQ(rep.parts[0].filename, "");
    EXPECT_EQ(rep.parts[0].content_type, "");
    EXPECT_EQ(rep.parts[1].name, "diagnostics");
    EXPECT_EQ(rep.parts[1].filename, "diagnostics.log.gz");
    EXPECT_EQ(rep.parts[1].content_type, "application/gzip");
    // Each log is introduced by a heading with its file name. The path is redacted before
    // compression, keeping only the extension.
    EXPECT_EQ(gunzip(rep.parts[1].data),
              "==== vantorel.log.2025-06-01 ====\n2025-06-01T00:00:00.000000Z  INFO app_lib: "
              "opened <folder>/<file.pdf>\n");
    EXPECT_EQ(rep.parts[2].name, "attachments");
    EXPECT_EQ(rep.parts[2].filename, "b.txt");
    EXPECT_EQ(rep.parts[2].data, "bee");
    const Json meta = rep.summary()["meta"];
    const auto stamp = meta["timestamp"].get<int64_t>();
    EXPECT_NEAR(
        static_cast<double>(stamp),
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count()),
        5.0);
    EXPECT_EQ(meta["redacted"], true);

    // Without the log: no diagnostics part, and the logs folder is not asked for.
    r.attach_diagnostics = false;
    // A folder lookup that fails would stop the report if it were called, so the success below
    // shows that it is skipped.
    context.logs = []() -> Result<fs::path> { return Error("app data dir unavailable"); };
    ASSERT_TRUE(submit(r).ok());
    const auto second = server.reports().back();
    ASSERT_EQ(second.parts.size(), 2u);
    EXPECT_EQ(second.parts[1].name, "attachments");
    // The flag repeats the request's choice even when no log is attached.
    EXPECT_EQ(second.summary()["meta"]["redacted"], true);
    r.attach_diagnostics = true;
    // The same failing lookup now matters, and its message reaches the caller unchanged.
    EXPECT_EQ(error_of(r), "app data dir unavailable");
}

TEST_F(BugReport, TheReplyTable) {
    testing::LogCapture log;
    struct Case {
        int status;
        std::string body;
        std::string expected;  // the result's JSON, or the error text
    };
    const std::string portal = "https://status.example.test/report/57?t=";
    // A refusal is explained by the error name in its body: two replies with status 400 give
    // different messages, and `file_rejected` reads like `bad_attachment`. An error that is not
    // text, or a page of HTML, falls back to a message with the status. Success needs a whole
    // number from 0 up that fits 64 bits; 18446744073709551616 is one too many. A missing or empty
    // token gives no link, and other tokens are percent-encoded, so "a b&c#d" becomes
    // "a%20b%26c%23d".
    const std::vector<Case> cases = {
        {429, R"({"error":"rate_limited"})", "Too many reports for now. Please try again later."},
        {400, R"({"error":"stale_timestamp"})",
         "Your computer's clock looks wrong; fix the time and try again."},
        {400, R"({"error":"bad_attachment"})",
         "One of the attached files was refused by the server."},
        {413, R"({"error":"file_rejected"})",
         "One of the attached files was refused by the server."},
        {400, R"({"error":7})", "The server refused the report (400)."},
        {503, "<html><body>down</body></html>", "The server refused the report (503)."},
        {200, R"({"thread_number":57,"status_token":"tok"})",
         R"({"thread_number":57,"portal_url":")" + portal + R"(tok"})"},
        {201, R"({"thread_number":57,"status_token":"a b&c#d"})",
         R"({"thread_number":57,"portal_url":")" + portal + R"(a%20b%26c%23d"})"},
        {200, R"({"thread_number":57})", R"({"thread_number":57,"portal_url":null})"},
        {200, R"({"thread_number":57,"status_token":""})",
         R"({"thread_number":57,"portal_url":null})"},
        {200, R"({"thread_number":-1})", "malformed reply"},
        {200, R"({"thread_number":"57"})", "malformed reply"},
        {200, R"({"thread_number":1.5})", "malformed reply"},
        {200, R"({"thread_number":18446744073709551616})", "malformed reply"},
        {200, R"([57])", "malformed reply"},
    };
    for (const Case& c : cases) {
        server.set_reply({c.status, c.body, "application/json", {}});
        auto got = submit(request());
        EXPECT_EQ(got.ok() ? got->to_json().dump() : got.error().message(), c.expected)
            << c.status << " " << c.body;
    }
    server.set_reply({200, "not json", "text/plain", {}});
    auto not_json = submit(request());
    ASSERT_FALSE(not_json.ok());
    // Only the start is compared, because the parser's own words follow. Text that is not JSON is
    // told apart from valid JSON of the wrong shape, which gives "malformed reply".
    EXPECT_TRUE(not_json.error().message().starts_with("invalid report reply: "))
        << not_json.error().message();

    EXPECT_EQ(log.count("bug report rejected: 429 Too Many Requests {\"error\":\"rate_limited\"}"),
              1u);
    EXPECT_EQ(log.count("bug report rejected: 503 Service Unavailable <html>"), 1u);
    // Four replies in the table are accepted, including the two without a usable token. Malformed
    // replies with status 200 are not logged as sent.
    EXPECT_EQ(log.count("bug report sent: #57"), 4u);
    for (const std::string& line : log.matching("bug report rejected:"))
        EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
}

TEST_F(BugReport, AClosedPortAndAStalledServiceAreUnreachable) {
    testing::LogCapture log;
    std::string closed;
    {
        // This server exists only to obtain an address. Leaving the block stops it, so a
        // connection to its port finds nobody listening.
        ReportServer gone;
        closed = gone.url();
    }
    context.endpoint.service_origin = closed;
    EXPECT_EQ(error_of(request()), kUnreachable);
    ASSERT_EQ(log.count("bug report send failed: "), 1u);
    EXPECT_NE(log.matching("bug report send failed: ")[0].find(" WARN "), std::string::npos);

    context.endpoint.service_origin = server.url();
    context.endpoint.connect_timeout = std::chrono::seconds(1);
    context.endpoint.request_timeout = std::chrono::milliseconds(400);
    // The reply is held back for 30 seconds against a request timeout of 400 milliseconds, so the
    // timeout has to end the request. The bound of 10 seconds below shows that the delay was not
    // waited out.
    server.set_reply({200, R"({"thread_number":2})", "application/json", std::chrono::seconds(30)});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(request()), kUnreachable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(log.count("bug report send failed: "), 2u);
}

TEST(BugReportRequestJson, ObjectArrayAndTheirRefusals) {
    // The email is missing and an unknown key is present; both are accepted, and so is the empty
    // body.
    const std::string object =
        R"({"category":"ai","title":"t","body":"","attach_diagnostics":true,"redact":false,)"
        R"("files":["/a.txt"],"extra":1})";
    auto r = parse_bug_report_request(object);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->category, "ai");
    EXPECT_EQ(r->email, std::nullopt);
    EXPECT_TRUE(r->attach_diagnostics);
    EXPECT_EQ(r->files, std::vector<std::string>{"/a.txt"});

    // In the array form the position decides the field: category, title, body, email,
    // attach_diagnostics, redact, files. A null stands for no email.
    auto array = parse_bug_report_request(R"(["crash","t","b",null,false,true,[]])");
    ASSERT_TRUE(array.ok()) << array.error().message();
    EXPECT_EQ(array->category, "crash");
    EXPECT_TRUE(array->redact);

    // A repeated key is refused instead of letting the last one win. The array of six lacks the
    // files, and the length message names the seven elements needed.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"category":"a","body":"","attach_diagnostics":true,"redact":false,"files":[]})",
         "missing field `title`"},
        {R"({"category":"a","title":"t","title":"u","body":"","attach_diagnostics":true,)"
         R"("redact":false,"files":[]})",
         "duplicate field `title`"},
        {R"({"category":"a","title":"t","body":"","email":5,"attach_diagnostics":true,)"
         R"("redact":false,"files":[]})",
         "invalid type: integer `5`, expected a string for field `email`"},
        {R"(["a","t","b",null,false,true])",
         "invalid length 6, expected struct BugReportRequest with 7 elements"},
        {R"("report")", "invalid type: string \"report\", expected struct BugReportRequest"},
    };
    for (const auto& [text, error] : refused) {
        auto got = parse_bug_report_request(text);
        ASSERT_FALSE(got.ok()) << text;
        EXPECT_EQ(got.error().message(), error) << text;
    }
}

TEST(BugReportEndpoint, OnlyALoopbackAddressReplacesTheService) {
    testing::LogCapture log;
    // Read before the variable is set, so it holds the built-in address that the refused override
    // is compared with.
    const ReportEndpoint compiled = default_report_endpoint();
    EXPECT_TRUE(compiled.service_origin.starts_with("https://")) << compiled.service_origin;
    EXPECT_EQ(compiled.connect_timeout, std::chrono::seconds(20));
    EXPECT_EQ(compiled.request_timeout, std::chrono::seconds(300));
    ::setenv("VANTOREL_REPORT_ORIGIN", "http://127.0.0.1:4321/", 1);
    // The trailing slash is dropped from the accepted address.
    EXPECT_EQ(default_report_endpoint().service_origin, "http://127.0.0.1:4321");
    ::setenv("VANTOREL_REPORT_ORIGIN", "https://reports.elsewhere.example", 1);
    // Using https does not help an address on another host: it is ignored and the built-in service
    // stays in use.
    EXPECT_EQ(default_report_endpoint().service_origin, compiled.service_origin);
    ::unsetenv("VANTOREL_REPORT_ORIGIN");
    // The one warning comes from the refused address; the loopback address was taken without it.
    EXPECT_EQ(log.count("VANTOREL_REPORT_ORIGIN ignored"), 1u);
}

}  // namespace
}  // namespace vantorel::diagnostics
