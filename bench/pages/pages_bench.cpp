// The pages in the application's real web view, one part per figure, each a ratio against a
// limit measured in the same web view in the same run:
//  - first-paint: the main window's first paint (navigation start to the frame after its
//    first view rendered, the page's "vn:first-view" mark) over the first contentful paint of
//    a blank page (a path the asset table lacks: the shell's plain "not found" text), loads
//    alternating; target <= 5 at the median.
// It also prints each embedded bundle's compressed and uncompressed size.
//
//   xvfb-run -a build/release/bench/pages/bench_pages [first-paint] [--loads=N]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/asset_table.h"
#include "process_timing.h"
#include "tools/webdriver/app_page_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantorel::Json;
using vantorel::webdriver::AppPageSession;
using vantorel::webdriver::WebDriverClient;

constexpr double kFirstPaintTarget = 5.0;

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
    const auto errors = session.console_errors();
    for (const auto& e : errors) std::printf("first-paint: console error: %s\n", e.c_str());
    return ratio <= kFirstPaintTarget && errors.empty() ? 0 : 2;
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
        } else if (std::strcmp(argv[i], "first-paint") == 0) {
            parts.push_back(argv[i]);
        } else {
            std::fprintf(stderr, "usage: bench_pages [first-paint] [--loads=N]\n");
            return 1;
        }
    }
    if (parts.empty()) parts = {"first-paint"};

    print_bundle_sizes();
    Home home;
    vantorel::webdriver::AppPageOptions options;
    options.binary = VANTOREL_APP_PROGRAM;
    options.scratch = home.dir / "session";
    options.offline = true;
    options.env = {{"HOME", home.dir.string()},
                   {"XDG_DATA_HOME", (home.dir / "data").string()},
                   {"XDG_CONFIG_HOME", (home.dir / "config").string()},
                   {"XDG_CACHE_HOME", (home.dir / "cache").string()},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.dir / "no-bus").string()}};
    // A finished first-run setup, as a user's second start has it.
    std::vector<std::string> setting = {"env"};
    for (const auto& [k, v] : options.env) setting.push_back(k + "=" + v);
    setting.insert(setting.end(),
                   {VANTOREL_DEV_PROGRAM, "db", "setting", "--data-dir",
                    (home.dir / "data" / "com.vantorel.app").string(), "setup_completed", "1"});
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
    }
    return status;
}
