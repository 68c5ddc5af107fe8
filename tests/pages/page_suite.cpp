#include "page_suite.h"

#include <cstdlib>

#include "page_corpus.h"
#include "start_data.h"
#include "support/run_program.h"

namespace vantorel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path built(const std::string& program) {
    return fs::path(std::getenv("VANTOREL_TEST_BIN_DIR")) / program;
}

std::string PageApp::logs() const {
    std::string out;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(app_dir / "logs", ec))
        if (f.path().filename().string().starts_with("vantorel.log.")) out += read_file(f.path());
    return out;
}

namespace {

// The private home's variables, as the application and the developer program see them.
webdriver::Env home_env(const PageApp& app) {
    return {{"HOME", app.home.path().string()},
            {"XDG_DATA_HOME", app.data.string()},
            {"XDG_CONFIG_HOME", (app.home / "config").string()},
            {"XDG_CACHE_HOME", (app.home / "cache").string()},
            // No session bus: the key goes to the key file and the tray to a status icon.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (app.home / "no-bus").string()}};
}

// Runs the developer program with the home's variables; its output into `out`.
int run_dev(const PageApp& app, std::vector<std::string> args, const fs::path& out) {
    std::vector<std::string> argv = {"env"};
    for (const auto& [k, v] : home_env(app)) argv.push_back(k + "=" + v);
    argv.push_back(built("tools/vantorel-dev/vantorel-dev").string());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, out);
}

}  // namespace

void PagesTest::start_app(const PageAppOptions& options) {
    auto app = std::make_unique<PageApp>();
    // The renderer keeps its shader cache there; without the folder it warns on every shader.
    fs::create_directories(app->home / "cache");
    const std::string dir = app->app_dir.string();
    ASSERT_EQ(run_dev(*app, {"db", "setting", "--data-dir", dir, "setup_completed", "1"},
                      app->home / "setting.json"),
              0)
        << read_file(app->home / "setting.json");
    write_page_corpus(app->corpus);
    ASSERT_EQ(run_dev(*app, {"index", "--data-dir", dir, app->corpus.string()},
                      app->home / "index.jsonl"),
              0)
        << read_file(app->home / "index.jsonl");
    // The last line is the run's summary: every document of the corpus is in the index.
    const std::string index_out = read_file(app->home / "index.jsonl");
    const size_t last = index_out.rfind('\n', index_out.size() - 2);
    auto summary = parse_json(index_out.substr(last == std::string::npos ? 0 : last + 1));
    ASSERT_TRUE(summary.ok()) << index_out;
    ASSERT_EQ((*summary)["summary"]["files_processed"], 7) << index_out;
    cache_text_embedder(app->app_dir / "models");
    cache_image_text_embedder(app->app_dir / "models");
    if (options.before_start) options.before_start(app->app_dir);

    webdriver::AppPageOptions start;
    start.binary = built("src/app/vantorel");
    start.scratch = app->home / "session";
    start.env = home_env(*app);
    for (const auto& [k, v] : options.env) start.env[k] = v;
    start.offline = true;
    auto session = webdriver::AppPageSession::start(start, [&](const std::string& why) {
        std::printf("session not started (%s); trying once more\n", why.c_str());
    });
    ASSERT_TRUE(session.ok()) << session.error().message() << "\nThe application's log:\n"
                              << app->logs();
    app->session = std::move(session).value();
    auto first = app->session->wait_first_view();
    ASSERT_TRUE(first.ok()) << first.error().message() << "\n" << app->session->output();
    app_ = std::move(app);
}

void PagesTest::SetUp() {
    ASSERT_NE(app_, nullptr) << "the application did not start for this suite";
    console_errors_before_ = app_->session->console_errors().size();
}

void PagesTest::TearDown() {
    if (!app_) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path shot =
        fs::path("shots") / (std::string(info->test_suite_name()) + "." + info->name() + ".png");
    auto settled = app_->session->settle();
    EXPECT_TRUE(settled.ok()) << settled.error().message();
    auto saved = app_->session->driver().screenshot(shot);
    EXPECT_TRUE(saved.ok()) << saved.error().message();
    const auto errors = app_->session->console_errors();
    for (size_t i = console_errors_before_; i < errors.size(); ++i)
        ADD_FAILURE() << "the page wrote a console error: " << errors[i];
}

Json PagesTest::run(const std::string& script) {
    auto v = driver().execute(script);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : Json();
}

void PagesTest::reload() {
    ASSERT_TRUE(driver().refresh().ok());
    auto ready = driver().wait_until(
        "return document.readyState === 'complete' && !!window.__VANTOREL_SHELL__;", 30s);
    ASSERT_TRUE(ready.ok()) << ready.error().message();
    auto first = session().wait_first_view();
    ASSERT_TRUE(first.ok()) << first.error().message();
}

void PagesTest::accept_console_errors() {
    console_errors_before_ = session().console_errors().size();
}

}  // namespace vantorel::testing
