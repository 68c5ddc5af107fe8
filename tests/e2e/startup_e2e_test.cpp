// Start-up of the real executable under Xvfb: a fresh data folder reaches the end of the
// setup step and announces the unfinished first-run setup; a second start over a folder the
// previous process left half indexed loads both embedders from the model cache with no
// network and finishes the folder; and a database that cannot be opened is shown in a dialog
// and ends the process with exit code 101 without changing a byte on disk. An audit launch
// walks its script and ends by itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "db/database.h"
#include "ml/embedder.h"
#include "ml/vector_store.h"
#include "security/encryption_key.h"
#include "start_data.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "tools/webdriver/webdriver_client.h"

extern char** environ;

namespace vantorel::testing {
namespace {

using webdriver::Env;
using webdriver::free_port;
using webdriver::start_session;
using webdriver::WebDriverClient;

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

    // Runs `argv` with this home's environment, its output into `out` when given; returns
    // its exit status or -1.
    int run(const std::vector<std::string>& argv, const fs::path& out = {}) const {
        std::vector<std::string> cmd = {"env"};
        for (const auto& [k, v] : env) cmd.push_back(k + "=" + v);
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        return run_program(cmd, out);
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

// The process running `binary` with this data folder, or -1.
pid_t find_app(const fs::path& binary, const fs::path& data) {
    std::error_code ec;
    const fs::path wanted = fs::canonical(binary, ec);
    const std::string mark = "XDG_DATA_HOME=" + data.string();
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        if (fs::read_symlink(e.path() / "exe", link_ec) != wanted) continue;
        const std::string environ_text = read_file(e.path() / "environ");
        size_t at = 0;
        for (size_t end; (end = environ_text.find('\0', at)) != std::string::npos; at = end + 1)
            if (environ_text.compare(at, end - at, mark) == 0) return std::stoi(name);
    }
    return -1;
}

// Whether `pid` has ended (gone, or a zombie its parent has not reaped yet).
bool ended(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Polls `done` every 100 ms until it holds or `timeout` passes; returns its last value.
bool poll_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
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
    // One search at a time: a search ends with an X error when a window it is reading goes
    // away meanwhile (the start's own short-lived windows).
    ASSERT_TRUE(poll_until(
        [&] {
            return run_program({"xdotool", "search", "--name", "Vantorel cannot start"}, found) ==
                   0;
        },
        120s))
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

TEST(StartupE2E, ASecondStartLoadsTheCachedModelOfflineAndFinishesTheHalfIndexedFolder) {
    Home home;
    // A previous run: setup done, one folder whose first pass was cut off.
    fs::create_directories(home.app_dir);
    ::chmod(home.app_dir.c_str(), 0700);
    const std::string dev = bin_dir() + "/tools/vantorel-dev/vantorel-dev";
    for (const char* key : {"setup_completed", "has_launched_before"})
        ASSERT_EQ(home.run({dev, "db", "setting", "--data-dir", home.app_dir.string(), key, "1"},
                           home.tmp / "setting.json"),
                  0);
    const fs::path docs = home.tmp / "docs";
    write_file(docs / "notes.txt", "The quarterly report is due on Friday.\n");
    write_file(docs / "recipe.txt", "Soak the beans overnight, then simmer them for an hour.\n");
    write_file(docs / "todo.md", "# To do\n\n- renew the passport\n- call the plumber\n");
    {
        auto db = Database::open(home.app_dir / kDatabaseFileName, folder_key(home.app_dir));
        ASSERT_TRUE(db.ok()) << db.error().message();
        ASSERT_TRUE(db->insert_folder(docs.string()).ok());
        ASSERT_TRUE(db->set_folder_indexing_in_progress(docs.string(), true).ok());
    }
    cache_text_embedder(home.app_dir / "models");
    cache_image_text_embedder(home.app_dir / "models");
    // No network: any hub request would meet a closed port and fail at once. Loopback stays
    // direct for the driver's connection to the page.
    const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
    for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY"})
        home.env[var] = dead;
    home.env["no_proxy"] = home.env["NO_PROXY"] = "127.0.0.1,localhost";

    const std::string app = bin_dir() + "/src/app/vantorel";
    auto client = start_session(home.env, app, {"--automation"}, [](const std::string&) {});
    ASSERT_TRUE(client.ok()) << client.error().message() << "\n" << home.logs();
    auto& driver = **client;
    const auto logged = [&](const std::string& line) {
        return home.logs().find(line) != std::string::npos;
    };
    EXPECT_TRUE(poll_until([&] { return logged("Emitting model-status: ready"); }, 180s))
        << home.logs();
    // Written next to "clip-status" "ready"; the back-fill then finds no image to embed.
    EXPECT_TRUE(poll_until([&] { return logged("[Vantorel] CLIP model ready"); }, 180s))
        << home.logs();
    EXPECT_TRUE(poll_until([&] { return logged("[clip-heal] CLIP backfill starting"); }, 60s))
        << home.logs();
    ASSERT_TRUE(poll_until([&] { return logged("Indexing complete: 3 files"); }, 180s))
        << home.logs();
    // On the CPU the run leaves the embeddings to the back-fill that follows it.
    ASSERT_TRUE(poll_until([&] { return logged("Saved encrypted vector store: 3 vectors"); }, 180s))
        << home.logs();
    std::string log = home.logs();
    EXPECT_NE(log.find("Resumed 1 mid-indexed folder(s) from prior session"), std::string::npos);
    // The first attempt found the model in the cache.
    EXPECT_EQ(log.find("Embedder load attempt"), std::string::npos) << log;
    EXPECT_EQ(log.find("First launch"), std::string::npos);
    for (const char* failure : {"CLIP model load error", "CLIP model task panicked",
                                "[clip-heal] could not load files", "have no CLIP vector"})
        EXPECT_EQ(log.find(failure), std::string::npos) << failure << "\n" << log;

    // Quit as the tray menu does, and wait for the process to end.
    const pid_t pid = find_app(app, home.data);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(driver
                    .wait_until("return document.readyState === 'complete' && "
                                "!!window.__VANTOREL_SHELL__;",
                                60s)
                    .ok());
    // The call is made after the script has answered, yet on a busy machine the answer can
    // still lose the race with the process's end (the page goes with it): the end is what
    // counts.
    auto quit = driver.execute(
        "setTimeout(() => window.__VANTOREL_SHELL__.invoke('quit_app', {}), 0); return true;");
    ASSERT_TRUE(poll_until([&] { return ended(pid); }, 120s))
        << (quit.ok() ? std::string() : quit.error().message()) << "\n"
        << home.logs();
    EXPECT_NE(home.logs().find("exiting with status 0"), std::string::npos);

    const fs::path stats_out = home.tmp / "stats.json";
    ASSERT_EQ(home.run({dev, "db", "stats", "--data-dir", home.app_dir.string()}, stats_out), 0);
    const Json stats = Json::parse(read_file(stats_out));
    EXPECT_EQ(stats["file_count"], 3) << stats.dump();
    EXPECT_EQ(stats["folder_count"], 1);
    const int64_t chunks = stats["chunk_count"].get<int64_t>();
    EXPECT_GE(chunks, 3);
    EXPECT_FALSE(stats["last_indexed"].is_null());

    // Every chunk has its vector at the store's width, and the folder's pass is finished.
    const DatabaseKey key = folder_key(home.app_dir);
    auto store = ml::VectorStore::load(home.app_dir / std::string(ml::kTextVectorFile), key);
    ASSERT_TRUE(store.ok()) << store.error().message();
    EXPECT_EQ(static_cast<int64_t>(store->entries.size()), chunks);
    for (const auto& e : store->entries) EXPECT_EQ(e.vector.size(), ml::kDefaultEmbedderDimension);
    auto db = Database::open(home.app_dir / kDatabaseFileName, key);
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto folders = db->get_folders();
    ASSERT_TRUE(folders.ok());
    ASSERT_EQ(folders->size(), 1u);
    EXPECT_FALSE((*folders)[0].indexing_in_progress);
    EXPECT_TRUE((*folders)[0].fully_indexed_at.has_value());
}

// The scripted performance audit on a fresh data folder with the text model cached and no
// network: the 17 phases in order, three reports whose samples follow the script, the mode
// back at active and exit code 0. About two minutes of the script's own waits.
TEST(PerfAuditE2E, AnAuditLaunchRunsTheScriptWritesItsReportsAndExits) {
    Home home;
    fs::create_directories(home.app_dir);
    ::chmod(home.app_dir.c_str(), 0700);
    cache_text_embedder(home.app_dir / "models");
    const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
    for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY"})
        home.env[var] = dead;
    home.env["no_proxy"] = home.env["NO_PROXY"] = "127.0.0.1,localhost";
    const fs::path docs = home.tmp / "docs";
    write_file(docs / "report.txt", "The quarterly report is due on Friday.\n");
    write_file(docs / "config.md", "# Config\n\nThe test data lives in the image folder.\n");
    const fs::path out = home.tmp / "audit";
    const fs::path console = home.tmp / "console.txt";

    const std::string app = bin_dir() + "/src/app/vantorel";
    const int code = home.run({"timeout", "600", app, "--perf-audit", "--audit-out", out.string(),
                               "--audit-folder", docs.string()},
                              console);
    const std::string printed = read_file(console);
    ASSERT_EQ(code, 0) << printed << "\n" << home.logs();

    const std::string head = "[perf-audit] \u2500\u2500 Phase: ";
    std::vector<std::string> phases;
    std::istringstream lines(printed);
    for (std::string l; std::getline(lines, l);)
        if (l.starts_with(head))
            phases.push_back(l.substr(head.size(), l.find(" \u2500", head.size()) - head.size()));
    const std::vector<std::string> script = {"boot-wait",
                                             "active-idle-baseline",
                                             "indexing",
                                             "search-while-indexing",
                                             "chat-while-indexing",
                                             "indexing-drain",
                                             "search-burst",
                                             "post-search-idle",
                                             "ai-chat",
                                             "active-idle-after-chat",
                                             "transition-performance",
                                             "performance-idle",
                                             "performance-search",
                                             "transition-gaming",
                                             "gaming-idle",
                                             "transition-active",
                                             "active-idle-final"};
    EXPECT_EQ(phases, script) << printed;
    EXPECT_EQ(printed.find("model-load cap hit"), std::string::npos) << printed;

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(out)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 3u);
    std::sort(files.begin(), files.end());  // .csv, .md, _jitter.csv
    EXPECT_TRUE(files[0].filename().string().ends_with(".csv"));
    EXPECT_TRUE(files[1].filename().string().ends_with(".md"));
    EXPECT_TRUE(files[2].filename().string().ends_with("_jitter.csv"));
    EXPECT_NE(printed.find("[perf-audit] DONE. report at " + files[1].string()), std::string::npos);

    // Every sample has resident memory and carries a phase no earlier than the one before it.
    std::istringstream csv(read_file(files[0]));
    std::string row;
    std::getline(csv, row);
    EXPECT_EQ(row, "t_ms,phase,rss_mb,vram_mb,vram_total_mb,gpu_util_pct,cpu_pct");
    size_t rows = 0, at = 0;
    while (std::getline(csv, row)) {
        ++rows;
        std::vector<std::string> fields;
        std::istringstream in(row);
        for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
        ASSERT_EQ(fields.size(), 7u) << row;
        EXPECT_GT(std::stoull(fields[2]), 0u) << row;
        const auto it = std::find(script.begin(), script.end(), fields[1]);
        ASSERT_NE(it, script.end()) << row;
        EXPECT_GE(static_cast<size_t>(it - script.begin()), at) << row;
        at = static_cast<size_t>(it - script.begin());
    }
    EXPECT_GT(rows, 100u);

    auto db = Database::open(home.app_dir / kDatabaseFileName, folder_key(home.app_dir));
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto mode = db->get_setting("app_mode");
    ASSERT_TRUE(mode.ok());
    EXPECT_EQ(mode->value_or(""), "active");
}

}  // namespace
}  // namespace vantorel::testing
