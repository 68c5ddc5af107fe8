// Start-up of the real executable under Xvfb: a fresh data folder reaches the end of the
// setup step and announces the unfinished first-run setup, and a database that cannot be
// opened is shown in a dialog and ends the process with exit code 101 without changing a
// byte on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "support/run_program.h"
#include "support/temp_dir.h"
#include "webdriver_client.h"

extern char** environ;

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string bin_dir() {
    return std::getenv("VANTOREL_TEST_BIN_DIR");
}

// A private home for one start: data, config and runtime folders, no session bus (the key
// goes to the key file and the tray falls back to a status icon).
struct Home {
    TempDir tmp;
    fs::path data = tmp / "data";
    fs::path app_dir = data / "com.vantorel.app";
    fs::path runtime = tmp / "run";
    Env env;

    Home() {
        fs::create_directories(runtime);
        fs::create_directories(tmp / "cache");
        ::chmod(runtime.c_str(), 0700);
        env = {{"HOME", tmp.path().string()},
               {"XDG_DATA_HOME", data.string()},
               {"XDG_CONFIG_HOME", (tmp / "config").string()},
               {"XDG_CACHE_HOME", (tmp / "cache").string()},
               {"XDG_RUNTIME_DIR", runtime.string()},
               {"ASAN_OPTIONS", "detect_leaks=0"},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "no-bus").string()}};
    }

    // Runs `argv` with this home's environment; returns its exit status or -1.
    int run(const std::vector<std::string>& argv) const {
        std::vector<std::string> cmd = {"env"};
        for (const auto& [k, v] : env) cmd.push_back(k + "=" + v);
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        return run_program(cmd);
    }

    // Starts `argv` with this home's environment and returns its process id.
    pid_t spawn(const std::vector<std::string>& argv) const {
        std::vector<std::string> envs;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            if (!env.count(entry.substr(0, entry.find('=')))) envs.push_back(entry);
        }
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> args, vars;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& v : envs) vars.push_back(v.data());
        vars.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), vars.data()) != 0) return -1;
        return pid;
    }

    std::string logs() const {
        std::string out;
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(app_dir / "logs", ec))
            if (f.path().filename().string().starts_with("vantorel.log."))
                out += read_file(f.path());
        return out;
    }
};

// The exit status of `pid` within `timeout`, or -1 (the process is then killed).
int wait_exit(pid_t pid, std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// Every regular file below `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
    return out;
}

TEST(StartupE2E, AnUnopenableDatabaseIsShownThenEndsTheStartWithNothingChanged) {
    Home home;
    // A real database and key, a vector file and a cached model file, as a previous run left
    // them; then the database's first pages are overwritten.
    fs::create_directories(home.app_dir);
    ::chmod(home.app_dir.c_str(), 0700);
    ASSERT_EQ(home.run({bin_dir() + "/tools/vantorel-dev/vantorel-dev", "db", "setting",
                        "--data-dir", home.app_dir.string(), "setup_completed", "1"}),
              0);
    const fs::path db = home.app_dir / "vantorel.db";
    {
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        const std::string junk(8192, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    write_file(home.app_dir / "vectors.bin", "VNE1 kept as it is");
    write_file(home.app_dir / "models" / "blobs" / "abc", "model bytes");
    const auto before = snapshot(home.app_dir);
    ASSERT_TRUE(before.count("vantorel.db"));

    const pid_t pid = home.spawn({bin_dir() + "/src/app/vantorel"});
    ASSERT_GT(pid, 0);
    // The dialog names the failure; closing it lets the process end.
    const fs::path found = home.tmp / "dialog";
    ASSERT_EQ(run_program({"timeout", "120", "xdotool", "search", "--sync", "--name",
                           "Vantorel cannot start"},
                          found),
              0)
        << home.logs();
    std::string window = read_file(found);
    window = window.substr(0, window.find('\n'));
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(run_program({"xdotool", "windowfocus", "--sync", window, "key", "Return"}), 0);
    EXPECT_EQ(wait_exit(pid, 60s), 101) << home.logs();

    EXPECT_NE(home.logs().find("PANIC at src/app/"), std::string::npos) << home.logs();
    EXPECT_NE(home.logs().find("Failed to initialize database: "), std::string::npos);
    const std::string panic_log = read_file(home.app_dir / "logs" / "panic.log");
    EXPECT_NE(panic_log.find("] PANIC at src/app/"), std::string::npos) << panic_log;
    EXPECT_NE(panic_log.find(": Failed to initialize database: "), std::string::npos);

    // Byte for byte what was there, and nothing new beside the database.
    auto after = snapshot(home.app_dir);
    for (auto it = after.begin(); it != after.end();) {
        const bool written_by_start = it->first.starts_with("logs/") ||
                                      it->first.starts_with("webkit") ||
                                      it->first.starts_with("tray/");
        it = written_by_start ? after.erase(it) : std::next(it);
    }
    EXPECT_EQ(after, before);
}

TEST(StartupE2E, AFreshStartEndsItsSetupAndAsksForTheFirstRunSetup) {
    Home home;
    // The notice waits long enough for the page's listener to be in place.
    home.env["VANTOREL_BOOT_NOTICE_DELAY_MS"] = "20000";
    auto client = start_session(home.env, bin_dir() + "/src/app/vantorel", {"--automation"},
                                [](const std::string&) {});
    ASSERT_TRUE(client.ok()) << client.error().message() << "\n" << home.logs();
    auto& driver = **client;
    ASSERT_TRUE(driver
                    .wait_until("return document.readyState === 'complete' && "
                                "!!window.__VANTOREL_SHELL__;",
                                20s)
                    .ok());
    auto notice = driver.execute_async(
        "const shell = window.__VANTOREL_SHELL__;"
        "const seen = {};"
        "for (const name of ['app-mode', 'first-run-setup-incomplete']) {"
        "  shell.listen(name, (e) => {"
        "    seen[name] = e.payload;"
        "    if ('first-run-setup-incomplete' in seen) done(seen);"
        "  });"
        "}",
        60s);
    ASSERT_TRUE(notice.ok()) << notice.error().message() << "\n" << home.logs();
    EXPECT_EQ((*notice)["app-mode"], "active");
    EXPECT_TRUE((*notice)["first-run-setup-incomplete"].is_null());
    const std::string log = home.logs();
    EXPECT_NE(log.find("Vantorel initialized successfully"), std::string::npos) << log;
    EXPECT_NE(log.find("First launch: auto-selected Performance Profile = lite"),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(home.app_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vantorel::testing
