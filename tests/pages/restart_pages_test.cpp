// Restart from gaming mode's banner, in a start of its own: the process shuts down in order
// and the program starts again in its place (the same process id), outside the driver's
// session, where it takes the single-instance lock. The test waits for the new start's
// "initialized" line and ends that process itself; nothing of the suite drives a page after.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "page_suite.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStarted = "Vantorel initialized successfully";

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The process running `binary` with HOME set to `home`: the application this suite started.
std::optional<pid_t> app_process(const fs::path& binary, const fs::path& home) {
    std::error_code ec;
    const fs::path program = fs::canonical(binary, ec);
    const std::string wanted = "HOME=" + home.string();
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code e;
        if (fs::read_symlink(entry.path() / "exe", e) != program || e) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        for (std::string var; std::getline(in, var, '\0');)
            if (var == wanted) return static_cast<pid_t>(std::stol(name));
    }
    return std::nullopt;
}

// Whether `pid` still runs (an ended child of the driver may linger unreaped as a zombie).
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class PagesRestart : public PagesTest {
  protected:
    static void SetUpTestSuite() { start_app(); }
};

TEST_F(PagesRestart, RestartEndsTheProcessAndTheProgramStartsAgain) {
    auto set = call_command("set_app_mode", Json{{"mode", "gaming"}});
    ASSERT_TRUE(set.ok()) << set.error().message();
    ASSERT_TRUE(
        driver().wait_for_text("Gaming mode: Vantorel paused", 20s, "[data-vn-mode-banner]").ok())
        << run("return document.body.innerText;");
    ASSERT_EQ(count_of(app().logs(), kStarted), 1u) << app().logs();
    const auto pid = app_process(built("src/app/vantorel"), app().home.path());
    ASSERT_TRUE(pid.has_value()) << "the application's process was not found";
    ASSERT_TRUE(session().settle().ok());
    EXPECT_TRUE(driver().screenshot("shots/PagesRestart.Banner.png").ok());
    // The page's own checks end here: the restart takes the page away mid-call.
    finish_page_checks();

    // Clicked from a timer, so that the driver's call has its answer before the process goes.
    ASSERT_EQ(run("const b = Array.from(document.querySelectorAll('[data-vn-mode-banner] button'))"
                  "  .find((e) => e.textContent.trim() === 'Restart');"
                  "if (!b) return false; setTimeout(() => b.click(), 200); return true;"),
              true)
        << run("return document.body.innerText;") << app().logs();
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (count_of(app().logs(), kStarted) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    const std::string log = app().logs();
    ASSERT_EQ(count_of(log, kStarted), 2u) << log;
    // The first process shut down in order before the second started, in the same process.
    const size_t exited = log.find("[Vantorel] exiting with status 0");
    ASSERT_NE(exited, std::string::npos) << log;
    EXPECT_LT(exited, log.rfind(kStarted));
    EXPECT_TRUE(running(*pid));
    EXPECT_EQ(app_process(built("src/app/vantorel"), app().home.path()), pid);

    // The new process holds the single-instance lock outside the session: it is ended here.
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    for (int i = 0; i < 150 && running(*pid); ++i) std::this_thread::sleep_for(100ms);
    if (running(*pid)) ::kill(*pid, SIGKILL);
    EXPECT_FALSE(running(*pid)) << "the restarted process did not end";
}

}  // namespace
}  // namespace vantorel::testing
