// The diagnostics commands through the application's dispatcher: their argument refusals and
// window grants, the crash-log status and the two folder commands with the desktop's actions
// recorded, the preview, a bug report to a report service on 127.0.0.1, and the redacted
// bundle of the log lines that indexing, a search and a refused report really write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "commands/command_harness.h"
#include "commands/diagnostics.h"
#include "diagnostics/bundle.h"
#include "fakes/recording_file_actions.h"
#include "support/dev_tool.h"
#include "support/gunzip.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/report_server/report_server.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::CommandHarness;
using testing::gunzip;
using testing::TempDir;
using testing::write_file;

// References to the shared helpers that build the refusal texts from a command's name and its
// argument, so the expected wording is kept in one place.
const auto& diagnostics_commands_missing = testing::missing_arg_text;
const auto& diagnostics_commands_invalid = testing::invalid_arg_text;

using testing::ScopedEnv;

// A complete request with all seven fields that passes every check. Tests start from it and spoil
// or change one field, so a refusal can only come from that field. Diagnostics are off by default,
// which keeps the logs out of tests that are not about them.
Json report_request(const std::string& title = "Broken search") {
    return {{"category", "search"},        {"title", title},
            {"body", "it broke"},          {"email", nullptr},
            {"attach_diagnostics", false}, {"redact", true},
            {"files", Json::array()}};
}

// The members' order is part of the setup. `tmp` comes first because the paths are made from it,
// `server` before `origin` because its address is needed there, and both environment variables
// before `h`, so that the harness is built with them in place. Destruction runs the other way: the
// harness goes first, then the variables are restored.
struct DiagnosticsCommands : ::testing::Test {
    TempDir tmp;
    ScopedEnv data_home{"XDG_DATA_HOME", (tmp / "xdg").string()};
    // Only a path: nothing creates this folder here, and two tests check that it stays absent
    // until something has a reason to make it.
    fs::path logs = tmp / "xdg" / "com.vantorel.app" / "logs";
    tools::ReportServer server;
    ScopedEnv origin{"VANTOREL_REPORT_ORIGIN", server.url()};
    CommandHarness h;
    std::shared_ptr<testing::RecordingFileActions> actions =
        std::make_shared<testing::RecordingFileActions>();

    // Puts the recorder in place of the desktop's file actions, so that opening a folder is noted
    // down and no file manager starts.
    void SetUp() override { h.state().file_actions = actions; }
};

TEST_F(DiagnosticsCommands, BadArgumentsAreRefusedAndChangeNothing) {
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    // Built apart from the table, because a field can only be taken out of a finished object.
    Json no_title = report_request();
    no_title.erase("title");
    // The table goes from the outside in: argument missing, argument of the wrong type, a field
    // missing inside it, and a request given as an array. An array is read by position, so six
    // values for seven fields fail on the length. The last case is well formed, and the command
    // itself refuses it: a title of blanks counts as none.
    const std::vector<Case> cases = {
        {"build_diagnostics_preview", Json::object(),
         diagnostics_commands_missing("build_diagnostics_preview", "redact")},
        {"build_diagnostics_preview",
         {{"redact", "yes"}},
         diagnostics_commands_invalid("build_diagnostics_preview", "redact",
                                      "invalid type: string \"yes\", expected a boolean")},
        {"submit_bug_report", Json::object(),
         diagnostics_commands_missing("submit_bug_report", "req")},
        {"submit_bug_report",
         {{"req", 5}},
         diagnostics_commands_invalid(
             "submit_bug_report", "req",
             "invalid type: integer `5`, expected struct BugReportRequest")},
        {"submit_bug_report",
         {{"req", no_title}},
         diagnostics_commands_invalid("submit_bug_report", "req", "missing field `title`")},
        {"submit_bug_report",
         {{"req", {"search", "t", "b", nullptr, false, true}}},
         diagnostics_commands_invalid(
             "submit_bug_report", "req",
             "invalid length 6, expected struct BugReportRequest with 7 elements")},
        {"submit_bug_report", {{"req", report_request("   ")}}, "error: Give the report a title"},
    };
    for (const Case& c : cases) EXPECT_EQ(h.text(c.command, c.args), c.error) << c.command;
    // Four possible traces of a refused call: a report sent, a setting stored, the log folder
    // created, a folder opened. None may be there.
    EXPECT_TRUE(server.reports().empty());
    EXPECT_EQ(*h.db().get_setting("panic_seen_at"), std::nullopt);
    EXPECT_FALSE(fs::exists(logs));
    EXPECT_TRUE(actions->calls().empty());
}

TEST_F(DiagnosticsCommands, TheWindowsThatMayCallThem) {
    // The empty name is a window like any other here: it has no grant, and the message then ends
    // with the space after "window".
    for (const char* window : {"search", "tray-popup", "preview", ""}) {
        EXPECT_EQ(h.text("submit_bug_report", {{"req", report_request()}}, window),
                  std::string("error: submit_bug_report not allowed on window ") + window);
        EXPECT_EQ(h.text("build_diagnostics_preview", {{"redact", true}}, window),
                  std::string("error: build_diagnostics_preview not allowed on window ") + window);
    }
    // The requests in the loop were complete and would have been accepted elsewhere, so an empty
    // server shows that the window is checked before anything is sent.
    EXPECT_TRUE(server.reports().empty());
    for (const char* name :
         {"panic_log_status", "mark_panic_seen", "open_log_folder", "open_data_folder"}) {
        EXPECT_EQ(h.text(name, Json::object(), "preview"),
                  std::string("error: ") + name + " not allowed on window preview");
        // Only the absence of an error is checked, since the four commands answer differently. The
        // order of the calls matters little: the actions are recorded, and no crash log exists.
        for (const char* window : {"main", "search", "tray-popup"})
            EXPECT_FALSE(h.text(name, Json::object(), window).starts_with("error:"))
                << name << " " << window;
    }
}

TEST_F(DiagnosticsCommands, CrashLogStatusAndTheFolders) {
    // Without a crash log the status is "seen" with a time of 0, so there is nothing to warn about
    // on a fresh installation.
    EXPECT_EQ(h.text("panic_log_status"), R"({"exists":false,"mtime_secs":0,"seen":true})");
    EXPECT_EQ(h.text("mark_panic_seen"), "null");
    // Acknowledging stores the log's modification time, and for a missing file that is 0.
    EXPECT_EQ(*h.db().get_setting("panic_seen_at"), std::optional<std::string>("0"));
    EXPECT_FALSE(fs::exists(logs)) << "status and acknowledgement never create the folder";

    EXPECT_EQ(h.text("open_log_folder"), "null");
    EXPECT_TRUE(fs::is_directory(logs));
    EXPECT_EQ(h.text("open_data_folder"), "null");
    // The calls are recorded in order, and the paths show that the log folder and the data folder
    // are not mixed up.
    EXPECT_EQ(actions->calls(),
              (std::vector<std::string>{"open " + logs.string(), "open " + h.data_dir().string()}));
    // From here on opening this path fails, and the command must pass the desktop's message on
    // unchanged after "error: ".
    actions->fail(logs, "no file manager");
    EXPECT_EQ(h.text("open_log_folder"), "error: no file manager");

    // The new file has a real modification time while the stored value is still "0", so the
    // earlier acknowledgement does not cover it and `seen` turns false.
    write_file(logs / "panic.log", "[t] PANIC at a:1: x\n");
    const Json status = *h.call("panic_log_status");
    EXPECT_EQ(status["exists"], true);
    EXPECT_EQ(status["seen"], false);
    EXPECT_EQ(h.text("mark_panic_seen"), "null");
    EXPECT_EQ(h.call("panic_log_status")->at("seen"), true);
    // What is stored is the time that the status reported, in whole seconds and as text. That ties
    // the acknowledgement to this crash log.
    EXPECT_EQ(*h.db().get_setting("panic_seen_at"),
              std::optional<std::string>(std::to_string(status["mtime_secs"].get<uint64_t>())));

    // A data folder that cannot be found fails the three commands that need it.
    {
        // Neither variable offers an absolute path now, so there is no place for a data folder.
        // The inner block restores both when it ends.
        ScopedEnv relative_home{"HOME", "relative"};
        ScopedEnv no_xdg{"XDG_DATA_HOME", ""};
        for (const char* name : {"panic_log_status", "mark_panic_seen", "open_log_folder"})
            EXPECT_EQ(h.text(name), "error: app data dir unavailable") << name;
    }
}

TEST_F(DiagnosticsCommands, PreviewAndReport) {
    write_file(logs / "vantorel.log.2025-07-01",
               "2025-07-01T00:00:00.000000Z  INFO app_lib::commands::search: search "
               "q\u00abquarterly\u00bb results=1\n");
    const Json preview = *h.call("build_diagnostics_preview", {{"redact", true}});
    EXPECT_EQ(testing::json_keys(preview),
              (std::vector<std::string>{"files", "raw_bytes", "gzip_bytes", "sample"}));
    EXPECT_EQ(preview["sample"],
              "2025-07-01T00:00:00.000000Z  INFO app_lib::commands::search: search "
              "q\u00ab[redacted]\u00bb results=1");
    // The same line unredacted, which shows that the replacement above came from the flag and not
    // from how the log was read.
    EXPECT_EQ(h.call("build_diagnostics_preview", {{"redact", false}})->at("sample"),
              "2025-07-01T00:00:00.000000Z  INFO app_lib::commands::search: search "
              "q\u00abquarterly\u00bb results=1");

    // The reply has to be set before the command runs. The thread number and the token in it are
    // what the portal address below is put together from: 57 and tk give /report/57?t=tk.
    server.set_reply({200, R"({"thread_number":57,"status_token":"tk"})", "application/json", {}});
    Json req = report_request();
    req["attach_diagnostics"] = true;
    const Json sent = *h.call("submit_bug_report", {{"req", req}});
    EXPECT_EQ(sent["thread_number"], 57);
    EXPECT_TRUE(sent["portal_url"].get<std::string>().ends_with("/report/57?t=tk"));
    const auto reports = server.reports();
    ASSERT_EQ(reports.size(), 1u);
    const Json meta = reports[0].summary()["meta"];
    EXPECT_EQ(meta["platform"], "linux");
    EXPECT_EQ(meta["source"], "app");
    EXPECT_EQ(meta["diagnostics_meta"]["tier"], "lite") << "the harness recommends lite";
    EXPECT_EQ(meta["diagnostics_meta"]["app_mode"], "active");
    EXPECT_EQ(meta["diagnostics_meta"]["embedder_loaded"], false);
    // The details and one attachment. ASSERT, because the second part is read next.
    ASSERT_EQ(reports[0].parts.size(), 2u);
    // The attachment is the preview's text under a heading with the file's name, so what the user
    // was shown is what gets sent. The sample has no final newline, hence the one added here.
    EXPECT_EQ(gunzip(reports[0].parts[1].data),
              "==== vantorel.log.2025-07-01 ====\n" + preview["sample"].get<std::string>() + "\n");
}

// What the project's own code writes to its log, redacted: a home folder named after a login,
// a file whose name says what it holds, a query with a typed "»", and a refused report whose
// reply echoes an e-mail address and a token.
TEST_F(DiagnosticsCommands, RedactedBundleOfRealLogLinesKeepsNothingPrivate) {
    // The folder's name serves as the login, and it gets into every path below it. HOME points
    // there while the log is written.
    const fs::path home = tmp / "zorbafeld";
    ScopedEnv home_env{"HOME", home.string()};
    const fs::path docs = home / "Documents" / "Quillon Taxes";
    // The content is not a real PDF, only the header is. The name is what counts: it must turn up
    // in the log, which is checked further down.
    write_file(docs / "Tax Return 2023.pdf", "%PDF-1.4 not really a pdf");
    write_file(docs / "savings plan.txt", "quarterly savings plan for the household");

    // Must exist before the indexing starts, or the lines with the paths would not be captured.
    testing::LogCapture log;
    ASSERT_TRUE(h.db().insert_folder(docs.string()).ok());
    h.state().pipeline->index_directory(docs.string(), IndexingControl(),
                                        [](const indexer::IndexingProgress&) {});
    const Json query = {{"query", "household \u00bb savings Quillon"},
                        {"topK", 5},
                        {"filters", {{"mode", "keyword"}}}};
    ASSERT_TRUE(h.call("search", query).ok());
    server.set_reply(
        {400,
         R"({"error":"nope","email":"quillon.m@example.org","status_token":"tok-SECRET-99"})",
         "application/json",
         {}});
    // The user sees the status alone; the reply's body, with its address and token, goes to the
    // log and has to be removed there.
    EXPECT_EQ(h.text("submit_bug_report", {{"req", report_request()}}),
              "error: The server refused the report (400).");

    const std::vector<std::string> lines = log.lines();
    std::string raw;
    for (const std::string& l : lines) raw += l + "\n";
    // The private words are in the log as written, so the checks below can fail.
    for (const char* word :
         {"zorbafeld", "Tax Return 2023", "household", "tok-SECRET-99", "quillon.m@example.org"})
        ASSERT_NE(raw.find(word), std::string::npos) << word << " is not in the log:\n" << raw;

    const fs::path bundle_logs = tmp / "bundle";
    // The captured lines become the only file of a folder of their own, so the bundle's content is
    // known down to the line.
    write_file(bundle_logs / "vantorel.log.2025-08-01", raw);
    // The names to remove are given by hand: the login, which matches the home folder, and the
    // person's full name.
    auto bundle = diagnostics::build_bundle(
        bundle_logs, true, diagnostics::RedactionNames::from("zorbafeld", "Quillon Marbrey"));
    ASSERT_TRUE(bundle.ok()) << bundle.error().message();
    const std::string text = gunzip(bundle->gzip);
    // Parts of names are listed as well as whole ones, so half a redaction fails too: "Return
    // 2023" would still be found if only the first word went. The search is case-sensitive, which
    // is why one name appears in both spellings.
    for (const std::string& word :
         {home.string(), tmp.path().string(), std::string("zorbafeld"), std::string("Quillon"),
          std::string("quillon"), std::string("Tax Return"), std::string("Return 2023"),
          std::string("savings"), std::string("household"), std::string("quillon.m@example.org"),
          std::string("example.org"), std::string("tok-SECRET-99")})
        EXPECT_EQ(text.find(word), std::string::npos) << word << " left in:\n" << text;
    // Levels, targets and counts stay.
    EXPECT_NE(
        text.find(" INFO app_lib::commands::search: search q\u00ab[redacted]\u00bb mode=keyword"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("results="), std::string::npos);
    EXPECT_NE(text.find(" WARN app_lib::diagnostics: bug report rejected: 400 Bad Request"),
              std::string::npos)
        << text;
    // Redaction works within lines and may not drop or join any: each captured line keeps its
    // newline, and the file's heading adds one. With 20 captured lines the bundle has 21.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(lines.size() + 1));
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

// The developer program's diagnostics lines: the preview and the status over a data folder,
// the redaction of given lines, and a report to the local service, refused from the overlay.
TEST(DiagnosticsDevTool, PreviewStatusRedactAndReport) {
    // No fixture here: the variables are handed to each child process and this process's own
    // environment stays as it is.
    TempDir tmp;
    const std::string xdg = "XDG_DATA_HOME=" + (tmp / "xdg").string();
    write_file(tmp / "xdg/com.vantorel.app/logs/vantorel.log.2025-09-01",
               "2025-09-01T00:00:00.000000Z  INFO app_lib: opened /home/someone/x.pdf\n");
    const auto preview = testing::run_dev_in(
        tmp.path(), {xdg}, {"cmd", "build_diagnostics_preview", R"({"redact":true})"});
    ASSERT_EQ(preview.status, 0) << preview.err;
    const Json p = *parse_json(preview.out);
    EXPECT_EQ(testing::json_keys(p),
              (std::vector<std::string>{"files", "raw_bytes", "gzip_bytes", "sample"}));
    // The path is replaced by its shape. The folders and the name go, but the extension stays, as
    // it helps to tell which kind of file a line is about.
    EXPECT_EQ(p["sample"], "2025-09-01T00:00:00.000000Z  INFO app_lib: opened <folder>/<file.pdf>");

    const auto status = testing::run_dev_in(tmp.path(), {xdg}, {"cmd", "panic_log_status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(testing::json_keys(*parse_json(status.out)),
              (std::vector<std::string>{"exists", "mtime_secs", "seen"}));

    // Each argument after `redact` is taken as one log line, and the answer has them in the same
    // order.
    const auto redacted = testing::run_dev_in(
        tmp.path(), {xdg}, {"redact", "search q\u00abtax\u00bb took 3 ms", "mail a.b@example.org"});
    ASSERT_EQ(redacted.status, 0) << redacted.err;
    // Two strings in braces make a JSON array, not a key with a value.
    EXPECT_EQ(parse_json(redacted.out)->at("lines"),
              Json({"search q\u00ab[redacted]\u00bb took 3 ms", "mail <email>"}));

    tools::ReportServer server(
        {200, R"({"thread_number":8,"status_token":"t8"})", "application/json", {}});
    const std::string origin = "VANTOREL_REPORT_ORIGIN=" + server.url();
    // There is no `email` key at all and the body is empty: both are accepted, while the title
    // must be there.
    const std::string req = R"({"req":{"category":"other","title":"From the tool","body":"",)"
                            R"("attach_diagnostics":true,"redact":true,"files":[]}})";
    const auto sent =
        testing::run_dev_in(tmp.path(), {xdg, origin}, {"cmd", "submit_bug_report", req});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const Json result = *parse_json(sent.out);
    EXPECT_EQ(result["thread_number"], 8);
    EXPECT_TRUE(result["portal_url"].get<std::string>().ends_with("/report/8?t=t8"));
    // The same request as before, with only the window changed, so the refusal can have no other
    // cause.
    const auto refused = testing::run_dev_in(
        tmp.path(), {xdg, origin}, {"cmd", "--window", "search", "submit_bug_report", req});
    EXPECT_EQ(refused.status, 1);
    // Still the one report from the accepted call: the refused one never reached the server.
    EXPECT_EQ(server.reports().size(), 1u);
}

}  // namespace
}  // namespace vantorel
