// The home view's crash card in the real web view: a crash log left by an earlier run shows
// the card, and "Send report" goes to a report service on 127.0.0.1 (the application is
// pointed at it), whose report number comes back in the toast.
#include <filesystem>
#include <fstream>

#include "page_suite.h"
#include "tools/report_server/report_server.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

class PagesCrashCard : public PagesTest {
  protected:
    static void SetUpTestSuite() {
        tools::ReportServer::Reply reply;
        reply.body = R"({"thread_number":4217,"status_token":"token-4217"})";
        server_ = std::make_unique<tools::ReportServer>(reply);
        PageAppOptions options;
        options.with_corpus = false;
        options.env = {{"VANTOREL_REPORT_ORIGIN", server_->url()}};
        options.before_start = [](const std::filesystem::path& app_dir) {
            std::filesystem::create_directories(app_dir / "logs");
            std::ofstream(app_dir / "logs" / "panic.log")
                << "2026-12-16T09:12:03Z PANIC at src/indexer/scan.cpp:88: index out of range\n";
        };
        start_app(options);
    }
    static void TearDownTestSuite() {
        PagesTest::TearDownTestSuite();
        server_.reset();
    }
    static inline std::unique_ptr<tools::ReportServer> server_;
};

TEST_F(PagesCrashCard, ACrashLogShowsTheCardAndSendingItShowsTheReportNumber) {
    click("[data-vn-nav='home']");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driver().wait_for_text("Vantorel closed unexpectedly last time.", 20s).ok())
        << run("return document.body.innerText;");
    ASSERT_TRUE(session().settle().ok());
    ASSERT_TRUE(driver().screenshot("shots/PagesCrashCard.Card.png").ok());
    click_button("Send report");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(driver().wait_for_text("Thanks. The crash report is #4217.", 60s).ok())
        << run("return document.body.innerText;");
    ASSERT_TRUE(driver().screenshot("shots/PagesCrashCard.Sent.png").ok());
    const auto reports = server_->reports();
    ASSERT_EQ(reports.size(), 1u);
    const Json summary = reports[0].summary();
    EXPECT_EQ(summary["meta"].value("category", ""), "crash") << dump_json(summary);
    // Sent once: the card is gone and the log counts as seen.
    EXPECT_TRUE(driver()
                    .wait_until("return !document.body.innerText.includes('Vantorel closed "
                                "unexpectedly last time.');",
                                10s)
                    .ok());
    auto status = call_command("panic_log_status");
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ((*status)["seen"], true) << dump_json(*status);
}

}  // namespace
}  // namespace vantorel::testing
