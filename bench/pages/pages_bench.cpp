// The pages in the application's real web view, one part per figure, each a ratio against a
// limit measured in the same web view in the same run:
//  - first-paint: the main window's first paint (navigation start to the frame after its
//    first view rendered, the page's "vn:first-view" mark) over the first contentful paint of
//    a blank page (a path the asset table lacks: the shell's plain "not found" text), loads
//    alternating; target <= 5 at the median.
//  - home: 100 "indexing-progress" events a second for 10 s, sent through the shell's event
//    emit while the home view shows the indexing card: the main page's p95 frame interval
//    over its p95 frame interval idle (the same view before the events), target <= 1.25; it
//    also prints how many get_stats calls the page made meanwhile.
// It also prints each embedded bundle's compressed and uncompressed size. A console error
// fails a part, except a refusal of a listed command the back end does not have yet, which
// is named.
//
//   xvfb-run -a build/release/bench/pages/bench_pages [first-paint] [home] [--loads=N]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/asset_table.h"
#include "app/command_table.h"
#include "process_timing.h"
#include "tools/webdriver/app_page_session.h"
#include "tools/webdriver/console_excuses.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantorel::Json;
using vantorel::webdriver::AppPageSession;
using vantorel::webdriver::WebDriverClient;

constexpr double kFirstPaintTarget = 5.0;
constexpr double kHomeTarget = 1.25;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

// A private home for the run, removed at the end.
struct Home {
    fs::path dir;
    Home() {
        std::string pattern = (fs::temp_directory_path() / "vantorel-pages-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Milliseconds from navigation start to the page's first-view mark, after loading `url`.
std::optional<double> main_page_load(WebDriverClient& driver, const std::string& url) {
    if (!driver.navigate(url).ok()) return std::nullopt;
    if (!driver.wait_until("return performance.getEntriesByName('vn:first-view').length > 0;", 30s)
             .ok())
        return std::nullopt;
    auto v = driver.execute("return performance.getEntriesByName('vn:first-view')[0].startTime;");
    if (!v.ok() || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// Milliseconds from navigation start to the first contentful paint of the blank page.
std::optional<double> blank_page_load(WebDriverClient& driver, const std::string& url) {
    if (!driver.navigate(url).ok()) return std::nullopt;
    const std::string fcp =
        "performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')";
    if (!driver.wait_until("return !!" + fcp + ";", 30s).ok()) return std::nullopt;
    auto v = driver.execute("return " + fcp + ".startTime;");
    if (!v.ok() || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// Prints the pages' console errors; true when none is a fault of the page (a refusal of a
// listed command the back end lacks is only named).
bool report_console_errors(AppPageSession& session, const char* part) {
    static const vantorel::CommandTable table = vantorel::build_command_table();
    static const vantorel::webdriver::ConsoleExcuses excuses(
        [](std::string_view name) { return table.find(name) != nullptr; });
    bool clean = true;
    std::set<std::string> unanswered;
    for (const auto& e : session.console_errors()) {
        if (auto cmd = excuses.excused(e)) {
            unanswered.insert(*cmd);
            continue;
        }
        std::printf("%s: console error: %s\n", part, e.c_str());
        clean = false;
    }
    std::string names;
    for (const auto& n : unanswered) names += (names.empty() ? "" : ", ") + n;
    if (!names.empty())
        std::printf("%s: the back end does not answer yet: %s\n", part, names.c_str());
    return clean;
}

int first_paint(AppPageSession& session, int loads) {
    WebDriverClient& driver = session.driver();
    auto url = driver.current_url();
    if (!url.ok()) return std::fprintf(stderr, "no page address\n"), 1;
    const std::string main_url = *url;
    const std::string blank_url = main_url + "bench-blank-page";
    std::vector<double> main_ms, blank_ms;
    // One load of each first, so both come from warm caches.
    if (!main_page_load(driver, main_url) || !blank_page_load(driver, blank_url)) {
        std::fprintf(stderr, "a warm-up load failed\n%s\n", session.output().c_str());
        return 1;
    }
    for (int i = 0; i < loads; ++i) {
        auto m = main_page_load(driver, main_url);
        auto b = blank_page_load(driver, blank_url);
        if (!m || !b) {
            std::fprintf(stderr, "load %d failed\n%s\n", i + 1, session.output().c_str());
            return 1;
        }
        main_ms.push_back(*m);
        blank_ms.push_back(*b);
    }
    const double ratio = median(main_ms) / std::max(median(blank_ms), 1e-3);
    std::printf(
        "first-paint: main window first view p50 %.1f ms, p90 %.1f ms; blank page first "
        "contentful paint p50 %.1f ms, p90 %.1f ms (%d loads each)\n",
        median(main_ms), quantile(main_ms, 0.9), median(blank_ms), quantile(blank_ms, 0.9), loads);
    std::printf("first-paint: ratio %.2f (target <= %.0f): %s\n", ratio, kFirstPaintTarget,
                ratio <= kFirstPaintTarget ? "met" : "NOT met");
    const bool clean = report_console_errors(session, "first-paint");
    return ratio <= kFirstPaintTarget && clean ? 0 : 2;
}

// The frame intervals of the main page while it is idle on the home view and while progress
// events stream into it, and the get_stats calls made meanwhile.
constexpr const char* kHomeScript = R"JS(
    const shell = window.__VANTOREL_SHELL__;
    const invoke = shell.invoke.bind(shell);
    let statsCalls = 0;
    shell.invoke = (cmd, args) => {
      if (cmd === 'get_stats') statsCalls++;
      return invoke(cmd, args);
    };
    const frames = (ms) => new Promise((resolve) => {
      const out = [];
      let last = null;
      const end = performance.now() + ms;
      const step = (t) => {
        if (last !== null) out.push(t - last);
        last = t;
        if (t < end) requestAnimationFrame(step); else resolve(out);
      };
      requestAnimationFrame(step);
    });
    const record = (i) => ({
      stage: 'extracting', files_found: 20000, files_processed: i, files_total: 20000,
      chunks_created: i * 3, embeddings_created: 0, current_file: '/usr/share/doc/pkg' + (i % 97) +
      '/README.' + i, pause_reason: null, error: null, files_per_second: 100,
      estimated_remaining_secs: Math.max(1, 200 - i / 100), searchable_files: i,
    });
    const emit = (i) => invoke('plugin:event|emit', { event: 'indexing-progress', payload: record(i) });
    (async () => {
      await emit(0);
      await new Promise((r) => setTimeout(r, 1500));
      const idleStats = statsCalls;
      const idle = await frames(4000);
      statsCalls = 0;
      let sent = 1;
      const start = performance.now();
      const pump = setInterval(() => {
        const due = Math.min(1000, Math.floor((performance.now() - start) / 10));
        while (sent < due) emit(sent++);
      }, 5);
      const busy = await frames(10000);
      clearInterval(pump);
      done({ idle, busy, sent, statsCalls, idleStats,
             card: !!document.querySelector('[data-vn-phase="read"]') });
    })();
)JS";

int home(AppPageSession& session) {
    WebDriverClient& driver = session.driver();
    auto nav = driver.find_element("[data-vn-nav='home']");
    if (!nav.ok() || !driver.click(*nav).ok() ||
        !driver.wait_for_selector("[data-vn-home]", 10s).ok()) {
        std::fprintf(stderr, "home: the home view did not open\n%s\n", session.output().c_str());
        return 1;
    }
    auto r = driver.execute_async(kHomeScript, 60s);
    if (!r.ok()) {
        std::fprintf(stderr, "home: %s\n", r.error().message().c_str());
        return 1;
    }
    std::vector<double> idle = (*r)["idle"].get<std::vector<double>>();
    std::vector<double> busy = (*r)["busy"].get<std::vector<double>>();
    const double idle_p95 = quantile(idle, 0.95), busy_p95 = quantile(busy, 0.95);
    const double ratio = busy_p95 / std::max(idle_p95, 1e-3);
    std::printf(
        "home: idle p95 frame interval %.1f ms (%zu frames), while %d progress events arrived "
        "over 10 s p95 %.1f ms, p50 %.1f ms (%zu frames); indexing card shown: %s\n",
        idle_p95, idle.size(), (*r)["sent"].get<int>(), busy_p95, median(busy), busy.size(),
        (*r)["card"].get<bool>() ? "yes" : "NO");
    std::printf("home: get_stats calls while the events streamed: %d\n",
                (*r)["statsCalls"].get<int>());
    std::printf("home: ratio %.2f (target <= %.2f): %s\n", ratio, kHomeTarget,
                ratio <= kHomeTarget ? "met" : "NOT met");
    const bool clean = report_console_errors(session, "home");
    return ratio <= kHomeTarget && clean && (*r)["card"].get<bool>() ? 0 : 2;
}

void print_bundle_sizes() {
    uint64_t compressed = 0, plain = 0;
    std::printf("bundles (compressed / uncompressed bytes):\n");
    for (const auto& e : vantorel::AssetTable::embedded().entries()) {
        std::printf("  %-44.*s %8zu / %8llu\n", static_cast<int>(e.path.size()), e.path.data(),
                    e.compressed.size(), static_cast<unsigned long long>(e.size));
        compressed += e.compressed.size();
        plain += e.size;
    }
    std::printf("  %-44s %8llu / %8llu\n", "all", static_cast<unsigned long long>(compressed),
                static_cast<unsigned long long>(plain));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> parts;
    int loads = 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--loads=", 8) == 0) {
            loads = std::max(1, std::atoi(argv[i] + 8));
        } else if (std::strcmp(argv[i], "first-paint") == 0 || std::strcmp(argv[i], "home") == 0) {
            parts.push_back(argv[i]);
        } else {
            std::fprintf(stderr, "usage: bench_pages [first-paint] [home] [--loads=N]\n");
            return 1;
        }
    }
    if (parts.empty()) parts = {"first-paint", "home"};

    print_bundle_sizes();
    Home scratch;
    vantorel::webdriver::AppPageOptions options;
    options.binary = VANTOREL_APP_PROGRAM;
    options.scratch = scratch.dir / "session";
    options.offline = true;
    options.env = {{"HOME", scratch.dir.string()},
                   {"XDG_DATA_HOME", (scratch.dir / "data").string()},
                   {"XDG_CONFIG_HOME", (scratch.dir / "config").string()},
                   {"XDG_CACHE_HOME", (scratch.dir / "cache").string()},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch.dir / "no-bus").string()}};
    // A finished first-run setup, as a user's second start has it.
    std::vector<std::string> setting = {"env"};
    for (const auto& [k, v] : options.env) setting.push_back(k + "=" + v);
    setting.insert(setting.end(),
                   {VANTOREL_DEV_PROGRAM, "db", "setting", "--data-dir",
                    (scratch.dir / "data" / "com.vantorel.app").string(), "setup_completed", "1"});
    if (!vantorel::bench::time_program(setting)) {
        std::fprintf(stderr, "cannot prepare the data folder\n");
        return 1;
    }
    auto session = AppPageSession::start(options);
    if (!session.ok()) {
        std::fprintf(stderr, "%s\n", session.error().message().c_str());
        return 1;
    }
    int status = 0;
    for (const auto& part : parts) {
        if (part == "first-paint") status = std::max(status, first_paint(**session, loads));
        if (part == "home") status = std::max(status, home(**session));
    }
    return status;
}
