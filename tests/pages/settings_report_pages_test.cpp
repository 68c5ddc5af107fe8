// A problem report sent from the settings page in the real web view reaches a report service
// on 127.0.0.1 (the recording one of tools/report_server) with its parts, and the page says
// under which number it was filed.
#include <thread>

#include "page_suite.h"
#include "tools/report_server/report_server.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

class PagesSettingsReport : public PagesTest {
  protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<tools::ReportServer>(
            tools::ReportServer::Reply{200, R"({"thread_number":41,"status_token":"tok"})"});
        PageAppOptions options;
        options.with_corpus = false;
        options.env = {{"VANTOREL_REPORT_ORIGIN", server_->url()}};
        start_app(options);
    }
    static void TearDownTestSuite() {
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

    static inline std::unique_ptr<tools::ReportServer> server_;
};

TEST_F(PagesSettingsReport, AReportReachesTheServiceAndShowsItsNumber) {
    open_support();
    ASSERT_FALSE(HasFatalFailure());
    auto box = driver().find_element("textarea[aria-label='What happened']");
    ASSERT_TRUE(box.ok());
    ASSERT_TRUE(driver().send_keys(*box, "Search misses my PDF. It was there yesterday.").ok());
    click_button("Send report", "[data-vn-bug-report]");
    auto sent = driver().wait_until(
        "return document.querySelector('[data-vn-report-sent]')?.textContent.startsWith('Sent as "
        "report #41.');",
        30s);
    EXPECT_TRUE(sent.ok()) << run("return document.querySelector('[data-vn-bug-report]').innerText;")
                           << app().logs();
    const auto reports = server_->reports();
    ASSERT_EQ(reports.size(), 1u);
    const Json summary = reports[0].summary();
    EXPECT_EQ(summary["meta"]["title"], "Search misses my PDF") << dump_json(summary);
    EXPECT_EQ(summary["meta"]["category"], "search") << dump_json(summary);
    ASSERT_TRUE(session().settle().ok());
    ASSERT_TRUE(driver().screenshot("shots/PagesSettingsReport.Sent.png").ok());
}

}  // namespace
}  // namespace vantorel::testing
