// A problem report sent from the settings page in the real web view, with two files each
// picked in GTK's own chooser (typed into by xdotool), reaches a report service on 127.0.0.1
// (the recording one of tools/report_server) with its parts, and the page says under which
// number it was filed.
#include <fstream>
#include <thread>

#include "page_suite.h"
#include "tools/report_server/report_server.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

class PagesSettingsReport : public PagesTest {
  protected:
    static void SetUpTestSuite() {
        // The server comes first because its URL goes into the environment the application is
        // started with. Its fixed reply carries the number 41 that the page is later expected to
        // show.
        server_ = std::make_unique<tools::ReportServer>(
            tools::ReportServer::Reply{200, R"({"thread_number":41,"status_token":"tok"})"});
        PageAppOptions options;
        options.with_corpus = false;
        options.env = {{"VANTOREL_REPORT_ORIGIN", server_->url()}};
        start_app(options);
    }
    static void TearDownTestSuite() {
        // This static function hides the one of PagesTest, so that one has to be called by name.
        // The server goes last, after the base class has done its own teardown.
        PagesTest::TearDownTestSuite();
        server_.reset();
    }

    void open_support() {
        click("[data-vn-nav='home']");
        ASSERT_TRUE(driver().wait_for_selector("[data-vn-home]", 10s).ok());
        ASSERT_TRUE(session().settle().ok());
        click("[data-vn-nav='settings']");
        ASSERT_TRUE(driver().wait_for_selector("[data-vn-settings]", 10s).ok());
        click("[data-vn-settings-tab='support']");
        ASSERT_TRUE(driver().wait_for_selector("[data-vn-bug-report]", 10s).ok());
    }

    // Static because the suite's setup and teardown run without a fixture object; the pointer lets
    // them decide when the server starts and ends.
    static inline std::unique_ptr<tools::ReportServer> server_;
};

TEST_F(PagesSettingsReport, AReportWithTwoPickedFilesReachesTheServiceAndShowsItsNumber) {
    open_support();
    ASSERT_FALSE(HasFatalFailure());
    const std::filesystem::path shot = app().home / "screen shot.png";
    const std::filesystem::path notes = app().home / "notes.txt";
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete on disk before the chooser opens.
    std::ofstream(shot, std::ios::binary) << "\x89PNG\r\n\x1a\n not really an image";
    std::ofstream(notes) << "what I saw\n";
    int attached = 0;
    for (const auto& file : {shot, notes}) {
        click_button("Add files", "[data-vn-bug-report]");
        choose_in_file_chooser("Open File", file);
        ASSERT_FALSE(HasFatalFailure());
        ++attached;
        // Waits for the list to grow to 1, then to 2, before going on, so the second chooser is
        // not opened while the first file is still being attached.
        ASSERT_TRUE(driver()
                        .wait_until("return document.querySelectorAll('[data-vn-report-file]')"
                                    ".length === " +
                                        std::to_string(attached) + ";",
                                    20s)
                        .ok())
            << "the picked file " << file << " was not attached";
    }
    auto box = driver().find_element("textarea[aria-label='What happened']");
    ASSERT_TRUE(box.ok());
    ASSERT_TRUE(driver().send_keys(*box, "Search misses my PDF. It was there yesterday.").ok());
    click_button("Send report", "[data-vn-bug-report]");
    auto sent = driver().wait_until(
        "return document.querySelector('[data-vn-report-sent]')?.textContent.startsWith('Sent as "
        "report #41.');",
        30s);
    EXPECT_TRUE(sent.ok())
        << run("return document.querySelector('[data-vn-bug-report]').innerText;") << app().logs();
    const auto reports = server_->reports();
    ASSERT_EQ(reports.size(), 1u);
    const Json summary = reports[0].summary();
    // The test typed neither title nor category. The title expected is the first sentence of the
    // text without its full stop.
    EXPECT_EQ(summary["meta"]["title"], "Search misses my PDF") << dump_json(summary);
    EXPECT_EQ(summary["meta"]["category"], "search") << dump_json(summary);
    // Other parts of the report are skipped by name. Comparing vectors checks the count and the
    // order of picking too, and that the names arrive without their folder and with the space in
    // "screen shot.png" intact.
    std::vector<std::string> files;
    for (const Json& part : summary["parts"])
        if (part["name"] == "attachments") files.push_back(part["filename"].get<std::string>());
    EXPECT_EQ(files, (std::vector<std::string>{"screen shot.png", "notes.txt"}))
        << dump_json(summary);
    ASSERT_TRUE(session().settle().ok());
    ASSERT_TRUE(driver().screenshot("shots/PagesSettingsReport.Sent.png").ok());
}

}  // namespace
}  // namespace vantorel::testing
