/*
 * Runs the real application in a private home and gives the page tests their tools for driving it.
 * A suite's start first prepares the home with the developer program, then launches the
 * application and publishes it in app_ once its first view is up. The tests of a suite share that
 * application and its growing list of console errors; each test remembers where the list stood and
 * answers for what came after. Helpers report trouble as test failures, and a fatal one returns
 * from the helper alone, so callers that go on must check HasFatalFailure.
 */
#include "page_suite.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "app/command_table.h"
#include "page_corpus.h"
#include "start_data.h"
#include "support/run_program.h"
#include "tools/webdriver/console_excuses.h"
#include "tools/webdriver/wizard_driver.h"

namespace vantorel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Needs VANTOREL_TEST_BIN_DIR in the environment; the program is a path relative to that folder,
// such as "src/app/vantorel".
fs::path built(const std::string& program) {
    return fs::path(std::getenv("VANTOREL_TEST_BIN_DIR")) / program;
}

// Built on first use and kept for the whole run. The lookup refers to the static table, which is
// created first and so destroyed after the excuses that use it.
const webdriver::ConsoleExcuses& console_excuses() {
    static const CommandTable table = build_command_table();
    static const webdriver::ConsoleExcuses excuses(
        [](std::string_view name) { return table.find(name) != nullptr; });
    return excuses;
}

// A missing log folder gives an empty string, because the error code keeps the iterator from
// throwing. The files are joined in directory order, which need not be the order they were written
// in.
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
    // run_dev and start_app both begin with this set, so the developer program and the application
    // resolve their folders alike.
    return {{"HOME", app.home.path().string()},
            {"XDG_DATA_HOME", app.data.string()},
            {"XDG_CONFIG_HOME", (app.home / "config").string()},
            {"XDG_CACHE_HOME", (app.home / "cache").string()},
            // No session bus: the key goes to the key file and the tray to a status icon.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (app.home / "no-bus").string()}};
}

}  // namespace

// Returns what run_program reports, which callers compare with 0; the output goes to `out`.
int run_dev(const PageApp& app, std::vector<std::string> args, const fs::path& out,
            const webdriver::Env& extra) {
    // The command becomes env K=V ... program args, so the variables are set for the child and not
    // for the test process. An entry in `extra` replaces the home's variable of the same name.
    std::vector<std::string> argv = {"env"};
    webdriver::Env env = home_env(app);
    for (const auto& [k, v] : extra) env[k] = v;
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.push_back(built("tools/vantorel-dev/vantorel-dev").string());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, out);
}

// The page corpus written and indexed into the home's data folder; every document is in the
// index afterwards.
void index_page_corpus(PageApp& app, const std::function<int(const fs::path&)>& add_to_corpus) {
    const std::string dir = app.app_dir.string();
    write_page_corpus(app.corpus);
    // The callback returns how many files it added: the overlay suite writes two pictures and
    // returns 2, so 8 + 2 = 10 files must be processed below.
    const int added = add_to_corpus ? add_to_corpus(app.corpus) : 0;
    ASSERT_EQ(
        run_dev(app, {"index", "--data-dir", dir, app.corpus.string()}, app.home / "index.jsonl"),
        0)
        << read_file(app.home / "index.jsonl");
    // The last line is the run's summary: every document of the corpus is in the index.
    const std::string index_out = read_file(app.home / "index.jsonl");
    // Starting at size - 2 steps over the final newline. For "a\nb\n" the search begins at index 2
    // and finds the newline at 1, so the text from index 2, "b\n", is parsed. With a single line
    // nothing is found and the whole text is taken.
    const size_t last = index_out.rfind('\n', index_out.size() - 2);
    auto summary = parse_json(index_out.substr(last == std::string::npos ? 0 : last + 1));
    ASSERT_TRUE(summary.ok()) << index_out;
    ASSERT_EQ((*summary)["summary"]["files_processed"], kPageCorpusFiles + added) << index_out;
}

void prepare_page_home(PageApp& app, bool with_corpus,
                       const std::function<int(const fs::path&)>& add_to_corpus, bool first_run) {
    // The renderer keeps its shader cache there; without the folder it warns on every shader.
    fs::create_directories(app.home / "cache");
    const std::string dir = app.app_dir.string();
    // setup_completed is "0" for a first run and "1" otherwise; it is written before the
    // application is launched.
    ASSERT_EQ(
        run_dev(app, {"db", "setting", "--data-dir", dir, "setup_completed", first_run ? "0" : "1"},
                app.home / "setting.json"),
        0)
        << read_file(app.home / "setting.json");
    // A failure in there does not stop this function; start_app looks for it after the call.
    if (with_corpus) index_page_corpus(app, add_to_corpus);
    cache_text_embedder(app.app_dir / "models");
    cache_image_text_embedder(app.app_dir / "models");
}

// The new application stays in a local pointer until its first view is up. On any earlier failure
// it is destroyed on return and app_ is not set, which SetUp then reports for each test.
void PagesTest::start_app(const PageAppOptions& options) {
    auto app = std::make_unique<PageApp>();
    prepare_page_home(*app, options.with_corpus, options.add_to_corpus, options.first_run);
    if (::testing::Test::HasFatalFailure()) return;
    // Each setting is written by a run of the developer program, before the application is
    // launched.
    for (const auto& [key, value] : options.settings) {
        ASSERT_EQ(run_dev(*app, {"db", "setting", "--data-dir", app->app_dir.string(), key, value},
                          app->home / "setting.json"),
                  0)
            << key << ": " << read_file(app->home / "setting.json");
    }
    // The hook sees the finished data folder, with index and settings in place, at the last moment
    // before launch.
    if (options.before_start) options.before_start(app->app_dir);

    webdriver::AppPageOptions start;
    start.binary = options.binary ? options.binary(app->home.path()) : built("src/app/vantorel");
    start.scratch = app->home / "session";
    start.env = home_env(*app);
    // Applied after home_env, so a suite's own variables win over the private home's.
    for (const auto& [k, v] : options.env) start.env[k] = v;
    start.offline = true;
    auto session = webdriver::AppPageSession::start(start, [&](const std::string& why) {
        std::printf("session not started (%s); trying once more\n", why.c_str());
    });
    ASSERT_TRUE(session.ok()) << session.error().message() << "\nThe application's log:\n"
                              << app->logs();
    app->session = std::move(session).value();
    // A started session is not yet a usable page, so the first view is awaited before any test may
    // run.
    auto first = app->session->wait_first_view();
    ASSERT_TRUE(first.ok()) << first.error().message() << "\n" << app->session->output();
    app_ = std::move(app);
}

void PagesTest::SetUp() {
    ASSERT_NE(app_, nullptr) << "the application did not start for this suite";
    // The list covers the whole session; errors from before this point belong to the start or to
    // earlier tests.
    console_errors_before_ = app_->session->console_errors().size();
}

// Leaves the driver on the overlay's page, whatever it was on before. The caller keeps `overlay`
// between tests, so attaching happens once until it is reset.
void PagesTest::show_overlay(std::unique_ptr<webdriver::OverlayDriver>& overlay,
                             webdriver::ShowTimes* shown) {
    if (!overlay) {
        auto attached = webdriver::OverlayDriver::attach(driver(), app().app_dir / "logs");
        ASSERT_TRUE(attached.ok()) << attached.error().message();
        overlay = std::make_unique<webdriver::OverlayDriver>(std::move(attached).value());
    }
    // Visibility and the hot key are handled from the main window, so the driver goes there first,
    // even if the last test ended on the overlay.
    ASSERT_TRUE(overlay->to_main().ok());
    if (!overlay->visible()) {
        auto times = overlay->show_by_hotkey("alt+space");
        ASSERT_TRUE(times.ok()) << times.error().message() << "\n" << app().logs();
        // Written only when this call did the showing; an overlay that was already up leaves the
        // caller's earlier times as they are.
        if (shown) *shown = *times;
    }
    ASSERT_TRUE(overlay->to_overlay().ok());
}

// For a test that ends the page itself: call it while the session can still report its errors.
// Afterwards TearDown does nothing, so there is no settling and no final screenshot. Excused
// errors pass here without being printed.
void PagesTest::finish_page_checks() {
    const auto errors = app_->session->console_errors();
    for (size_t i = console_errors_before_; i < errors.size(); ++i)
        EXPECT_TRUE(console_excuses().excused(errors[i]).has_value())
            << "the page wrote a console error: " << errors[i];
    page_gone_ = true;
}

void PagesTest::TearDown() {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so app_ can be null here.
    if (!app_ || page_gone_) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and test name make the file, for example
    // shots/PagesMainWindow.EachSidebarEntryOpensItsView.png.
    const fs::path shot =
        fs::path("shots") / (std::string(info->test_suite_name()) + "." + info->name() + ".png");
    auto settled = app_->session->settle();
    EXPECT_TRUE(settled.ok()) << settled.error().message();
    auto saved = app_->session->driver().screenshot(shot);
    EXPECT_TRUE(saved.ok()) << saved.error().message();
    // Read after settling, so errors logged while the page came to rest count too. The checks
    // above do not return on failure, so the errors are examined in any case.
    const auto errors = app_->session->console_errors();
    std::set<std::string> unanswered;
    for (size_t i = console_errors_before_; i < errors.size(); ++i) {
        // A listed command the back end does not have yet is a gap of the back end, not a
        // fault of the page: the page logs the refusal and keeps its last state, as it must.
        // It is named in the output instead of failing the test.
        if (auto cmd = console_excuses().excused(errors[i])) {
            unanswered.insert(*cmd);
            continue;
        }
        ADD_FAILURE() << "the page wrote a console error: " << errors[i];
    }
    if (!unanswered.empty()) {
        std::string names;
        // The set has already dropped repeats and sorted the names, so a command refused five
        // times is printed once.
        for (const auto& n : unanswered) names += (names.empty() ? "" : ", ") + n;
        std::printf("the back end does not answer yet: %s\n", names.c_str());
    }
}

// The script must use `return` to give a value. On failure the test is marked failed but goes on
// with a null Json, which matches no expected text or number.
Json PagesTest::run(const std::string& script) {
    auto v = driver().execute(script);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : Json();
}

void PagesTest::click(const std::string& selector) {
    // "stale element reference" is the protocol's answer when the page drew the element anew
    // between the lookup and the use (a chunk that arrived, a re-render): the element is then
    // looked up again, as a user's second look would find it.
    const auto stale = [](const Error& e) {
        return e.message().find("stale element reference") != std::string::npos;
    };
    // At most three attempts. A stale answer from either the lookup or the click starts over with
    // a new lookup; any other error, or a stale one on the third attempt, fails the test.
    for (int attempt = 1;; ++attempt) {
        auto element = driver().find_element(selector);
        if (!element.ok() && attempt < 3 && stale(element.error())) continue;
        ASSERT_TRUE(element.ok()) << selector << ": " << element.error().message();
        auto clicked = driver().click(*element);
        if (!clicked.ok() && attempt < 3 && stale(clicked.error())) continue;
        ASSERT_TRUE(clicked.ok()) << selector << ": " << clicked.error().message();
        return;
    }
}

// Takes the first button in `within` whose trimmed text equals `text` exactly. Marks from earlier
// calls are removed from the whole document first, so the selector used at the end matches this
// button alone. A missing scope and a missing button both return false.
void PagesTest::click_button(const std::string& text, const std::string& within) {
    // The button is marked for the driver, which then clicks it as a user would (scrolling a
    // panel that cuts it off first).
    const Json found = run("const scope = document.querySelector(" + dump_json(Json(within)) +
                           ");"
                           "const b = scope && Array.from(scope.querySelectorAll('button'))"
                           "  .find((e) => e.innerText.trim() === " +
                           dump_json(Json(text)) +
                           ");"
                           "document.querySelectorAll('[data-vn-test-target]')"
                           "  .forEach((e) => e.removeAttribute('data-vn-test-target'));"
                           "if (!b) return false;"
                           "b.setAttribute('data-vn-test-target', '1');"
                           "b.scrollIntoView({block: 'nearest'});"
                           "return true;");
    ASSERT_EQ(found, true) << "no button \"" << text << "\" in " << within;
    click("[data-vn-test-target]");
}

// A refused promise comes back as an Error, as does a failure of the driver itself. The answer is
// wrapped in "value", so a command whose own result has an "error" key is not taken for a refusal.
// An undefined result is turned into null, since JSON would drop the key.
Result<Json> PagesTest::call_command(const std::string& name, const Json& args) {
    auto r = driver().execute_async("window.__VANTOREL_SHELL__.invoke(" + dump_json(Json(name)) +
                                        ", " + dump_json(args) +
                                        ").then((v) => done({ value: v === undefined ? null : v }),"
                                        "       (e) => done({ error: String(e) }));",
                                    std::chrono::seconds(60));
    if (!r.ok()) return r.error();
    if (r->contains("error")) return Error((*r)["error"].get<std::string>());
    return (*r)["value"];
}

// Waits for the shell object as well as the document, because call_command needs it. Elements
// found before the reload are stale afterwards and must be looked up again.
void PagesTest::reload() {
    ASSERT_TRUE(driver().refresh().ok());
    auto ready = driver().wait_until(
        "return document.readyState === 'complete' && !!window.__VANTOREL_SHELL__;", 30s);
    ASSERT_TRUE(ready.ok()) << ready.error().message();
    auto first = session().wait_first_view();
    ASSERT_TRUE(first.ok()) << first.error().message();
}

void PagesTest::accept_console_errors() {
    // Moves the start mark to the end of the list: if it stood at 3 and there are 5 errors now,
    // TearDown begins at index 5 and the two in between are not judged.
    console_errors_before_ = session().console_errors().size();
}

void choose_in_file_chooser(const std::string& title, const fs::path& path) {
    // Calls the driver's function of the same name and turns its status into a fatal test failure.
    Status st = webdriver::choose_in_file_chooser(title, path);
    ASSERT_TRUE(st.ok()) << st.error().message();
}

}  // namespace vantorel::testing
