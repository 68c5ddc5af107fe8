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
//  - search: 30 searches typed into the main window's search view over /usr/share/doc,
//    indexed by `vantorel-dev index` before the start: Enter to the frame that draws the
//    keyword rows over the keyword search body's own time (its "total_ms" log line), and
//    Enter to the frame that draws the full rows over both bodies' times; target <= 2 at
//    the median.
//  - overlay: the search overlay shown 30 times by its search hot key (xdotool) with 50 rows
//    on screen: the hot key to its box focused and two frames drawn over the hot key to the
//    window's own focus-in event; then 30 searches typed into it: Enter to the keyword rows
//    drawn over that search body's own time, and Enter to the full rows drawn over both
//    bodies' times, from the application's latency stamps (real-time clock, as the page's
//    performance.timeOrigin + performance.now()); target <= 2 at p50 for each, p95 printed,
//    and the bridge's round trip beside them.
//  - pdf: a page of a PDF from /usr/share/doc drawn at fit width in the search view's
//    preview (a click on Next or Previous page to the renderer's "vn:pdf-page-drawn" mark),
//    over `pdftoppm` drawing the same page at the same pixel size; target <= 3 at the median.
//  - settings: the Help & Support section's log details opened over a 20 MB log folder: the
//    click on Details to the frame that draws the preview line, over the preview command's
//    body (the log bundle built in this process over the same folder); target <= 1.2 at the
//    median. Then "model-download-progress" events sent through the shell's event emit, 20 a
//    second, while the AI & Models section shows the model list: each event's send to the
//    frame that draws its percent in the model's row, over its send to a raw listener of the
//    page; target <= 1.5 at p95.
//  - duplicates: a folder of 1,100 identical pairs, indexed before the start, in the
//    duplicates view: at 1,050 cards ("Show 150 more" clicked), the p95 frame interval of a
//    scroll of the view from top to bottom over the p95 of the same scroll over 1,050 plain
//    one-line rows put into the same view; target <= 1.5. It also prints the time from a
//    click on Scan to the first 150 cards drawn beside the find_all_duplicates call timed
//    from the page.
//  - preview: two 500 KB text files, indexed before the start, previewed in turn from the
//    search view: the click on a row to the frame that draws its text, over the page's own
//    fetch of the same byte range from the asset origin; for information, no target.
//  - tray: the tray pop-up shown 30 times through `show_tray_popup` (as its status icon's
//    click does) and hidden again: the command's start to the frame drawn after the card's
//    focus re-reads came back (fresh settings, mode and model status), over the command's
//    start to the pop-up window's own focus-in event; target <= 1.5 at p50.
//  - wizard: a first start over a fresh data folder, walked to the wizard's hot-key step and,
//    once the step's entrance is drawn, the search hot key pressed with xdotool: the press (the
//    application's hot-key stamp) to the frame that draws "That works. You are set." over the
//    press to "hotkey-pressed" reaching a raw listener of the page; 5 starts, target <= 1.25
//    at p50. It also prints the press to the step's status change.
//  - update: a loopback feed (`vantorel-dev update serve`) offering 1.3.4 as a signed 50 MB
//    package, the application started from a copy of itself with the feed's origin and key:
//    the main window's card offers it; the click on Install now to the second frame after
//    "Update ready: v1.3.4" is in the page, over the updater's own download and install of
//    the same offer in this process (its check untimed), into a copy of the same executable;
//    3 starts, the two alternating, target <= 1.1 at the median.
//  - chat: 20 questions asked in the search overlay's chat over a few indexed notes, with the
//    tiny Qwen2 fixture (8192 positions, random weights) as the "balanced" profile's model:
//    from the send, the frame that draws the answer over the first "chat-job-update" with
//    answer text reaching a raw listener of the page, and the same frame over "chat-job-done"
//    reaching it; target <= 1.25 at p50 for each. A chat job sends its answer whole, with its
//    last update, so its first and last token are drawn by the same frame; the answers are
//    as long as the answer turn's token limit lets the model write.
// It also prints each embedded bundle's compressed and uncompressed size. A console error
// fails a part, except a refusal of a listed command the back end does not have yet, which
// is named.
//
//   xvfb-run -a build/release/bench/pages/bench_pages [first-paint] [home] [search] [overlay]
//            [pdf] [settings] [duplicates] [preview] [tray] [wizard] [update] [chat]
//            [--loads=N]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "app/asset_table.h"
#include "app/command_table.h"
#include "app/updater.h"
#include "core/file_io.h"
#include "core/time_format.h"
#include "diagnostics/bundle.h"
#include "llm/model_registry.h"
#include "ml/hub_cache.h"
#include "process_timing.h"
#include "support/served_feed.h"
#include "tools/webdriver/app_page_session.h"
#include "tools/webdriver/chat_driver.h"
#include "tools/webdriver/console_excuses.h"
#include "tools/webdriver/overlay_driver.h"
#include "tools/webdriver/tray_driver.h"
#include "tools/webdriver/wizard_driver.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantorel::Json;
using vantorel::webdriver::AppPageSession;
using vantorel::webdriver::WebDriverClient;

constexpr double kFirstPaintTarget = 5.0;
constexpr double kHomeTarget = 1.25;
constexpr double kSearchTarget = 2.0;
constexpr double kPdfTarget = 3.0;
constexpr double kPreviewTarget = 1.2;
constexpr double kDownloadTarget = 1.5;
constexpr double kDuplicatesTarget = 1.5;
constexpr int kDuplicatePairs = 1100;
constexpr int kDuplicateCards = 1050;
constexpr uint64_t kLogFolderBytes = uint64_t{20} << 20;
constexpr double kOverlayTarget = 2.0;
constexpr int kOverlayRounds = 30;
constexpr double kTrayTarget = 1.5;
constexpr int kTrayRounds = 30;
constexpr double kChatTarget = 1.25;
constexpr int kChatQuestions = 20;
constexpr std::chrono::seconds kChatAnswerTimeout{90};
constexpr double kWizardTarget = 1.25;
constexpr int kWizardStarts = 5;
constexpr double kUpdateTarget = 1.1;
constexpr int kUpdateStarts = 3;
constexpr size_t kUpdatePackageBytes = size_t{50} << 20;
constexpr const char* kUpdateVersion = "1.3.4";
// The PDF the pdf part draws, and where the search part's index comes from.
constexpr const char* kDocFolder = "/usr/share/doc";
constexpr const char* kPdfFile = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";
// The word only the preview part's two text files hold.
constexpr const char* kPreviewWord = "zephyrquill";
constexpr size_t kPreviewBytes = 500 * 1000;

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
    // The later parts start from the main window, not the blank page the last load left.
    if (!main_page_load(driver, main_url)) {
        std::fprintf(stderr, "first-paint: the main window did not load again\n");
        return 1;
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
// events stream into it, and the span of each (the page's real-time clock, as the latency
// stamps', so the get_stats command bodies in between can be counted from the log: the
// page's shell object is frozen, so its calls cannot be counted in the page).
constexpr const char* kHomeScript = R"JS(
    const shell = window.__VANTOREL_SHELL__;
    const clock = () => performance.timeOrigin + performance.now();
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
    const emit = (i) => shell.invoke('plugin:event|emit', { event: 'indexing-progress', payload: record(i) });
    (async () => {
      await emit(0);
      await new Promise((r) => setTimeout(r, 1500));
      const idleStart = clock();
      const idle = await frames(4000);
      const busyStart = clock();
      let sent = 1;
      const start = performance.now();
      const pump = setInterval(() => {
        const due = Math.min(1000, Math.floor((performance.now() - start) / 10));
        while (sent < due) emit(sent++);
      }, 5);
      const busy = await frames(10000);
      clearInterval(pump);
      done({ idle, busy, sent, idleStart, busyStart, busyEnd: clock(),
             card: !!document.querySelector('[data-vn-phase="read"]') });
    })().catch((e) => done({ error: String(e) }));
)JS";

// The command bodies named `name` that began in [from_ms, to_ms) of the real-time clock.
int commands_between(const fs::path& logs, const std::string& name, double from_ms, double to_ms) {
    int n = 0;
    for (const auto& s : vantorel::webdriver::read_latency_stamps(logs)) {
        const double at = static_cast<double>(s.micros) / 1000.0;
        if (s.what == "command-start" && s.detail == "name=" + name && at >= from_ms && at < to_ms)
            ++n;
    }
    return n;
}

int home(AppPageSession& session, const fs::path& app_dir) {
    WebDriverClient& driver = session.driver();
    auto nav = driver.find_element("[data-vn-nav='home']");
    if (!nav.ok() || !driver.click(*nav).ok() ||
        !driver.wait_for_selector("[data-vn-home]", 10s).ok()) {
        std::fprintf(stderr, "home: the home view did not open\n%s\n", session.output().c_str());
        return 1;
    }
    auto r = driver.execute_async(kHomeScript, 60s);
    if (!r.ok() || !r->is_object() || r->contains("error")) {
        std::fprintf(stderr, "home: %s\n",
                     r.ok() ? vantorel::dump_json(*r).c_str() : r.error().message().c_str());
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
    const fs::path logs = app_dir / "logs";
    std::printf("home: get_stats calls idle %d, while the events streamed %d\n",
                commands_between(logs, "get_stats", (*r)["idleStart"].get<double>(),
                                 (*r)["busyStart"].get<double>()),
                commands_between(logs, "get_stats", (*r)["busyStart"].get<double>(),
                                 (*r)["busyEnd"].get<double>()));
    std::printf("home: ratio %.2f (target <= %.2f): %s\n", ratio, kHomeTarget,
                ratio <= kHomeTarget ? "met" : "NOT met");
    const bool clean = report_console_errors(session, "home");
    return ratio <= kHomeTarget && clean && (*r)["card"].get<bool>() ? 0 : 2;
}

// Opens the search view from the sidebar.
bool open_search(WebDriverClient& driver) {
    auto nav = driver.find_element("[data-vn-nav='search']");
    return nav.ok() && driver.click(*nav).ok() &&
           driver.wait_for_selector("[data-vn-search-input=\"1\"]", 10s).ok();
}

// Types `text` over the search box's text and presses Enter; waits until the search ended.
bool type_search(WebDriverClient& driver, const std::string& text) {
    // Emptied as typing would (the page hears the change), then typed.
    auto cleared = driver.execute(
        "const e = document.querySelector('[data-vn-search-input=\"1\"]');"
        "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, '');"
        "e.dispatchEvent(new Event('input', { bubbles: true }));"
        "return true;");
    auto box = driver.find_element("[data-vn-search-input=\"1\"]");
    if (!cleared.ok() || !box.ok() ||
        !driver.send_keys(*box, text + vantorel::webdriver::kEnterKey).ok())
        return false;
    return driver
        .wait_until(
            "const v = document.querySelector('[data-vn-search-view]');"
            "return !!v && !v.hasAttribute('data-vn-busy') &&"
            "  !document.querySelector('[data-vn-enter-hint]') &&"
            "  (document.querySelectorAll('[data-vn-result-row]').length > 0 ||"
            "   !!document.querySelector('[data-vn-empty-state]'));",
            60s)
        .ok();
}

// The application's log, all days.
std::string app_log(const fs::path& app_dir) {
    std::string out;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(app_dir / "logs", ec)) {
        if (!f.path().filename().string().starts_with("vantorel.log.")) continue;
        std::ifstream in(f.path(), std::ios::binary);
        out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

struct SearchLine {
    std::string mode;
    double total_ms = 0;
};

// The search command's log lines ("search q«…» mode=M … total_ms=N …"), in order.
std::vector<SearchLine> search_lines(const std::string& log) {
    static const std::regex line(
        R"(search q.* mode=(\S+) lock_ms=\d+ search_ms=\d+ rerank_ms=\d+ total_ms=(\d+))");
    std::vector<SearchLine> out;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
        out.push_back({(*it)[1].str(), std::stod((*it)[2].str())});
    return out;
}

// Records, for the next Enter in the search box, when the frame that drew the keyword rows
// (rows while a pass still runs) and the one that drew the full rows (the pass ended) began.
constexpr const char* kSearchWatchScript = R"JS(
    window.__vnBench?.off?.();
    const w = window.__vnBench = { enter: null, keyword: null, full: null };
    window.__vnBenchObserver?.disconnect();
    const box = document.querySelector('[data-vn-search-input="1"]');
    const onKey = (e) => { if (e.key === 'Enter' && w.enter === null) w.enter = performance.now(); };
    box.addEventListener('keydown', onKey, { capture: true, once: false });
    w.off = () => box.removeEventListener('keydown', onKey, { capture: true });
    const check = () => {
      if (w.enter === null) return;
      const v = document.querySelector('[data-vn-search-view]');
      const rows = document.querySelectorAll('[data-vn-result-row]').length;
      const busy = v.hasAttribute('data-vn-busy');
      if (rows > 0 && busy && w.keyword === null && !w.keywordAsked) {
        w.keywordAsked = true;
        requestAnimationFrame((t) => { w.keyword = t; });
      }
      if (!busy && w.full === null && !w.fullAsked &&
          (rows > 0 || document.querySelector('[data-vn-empty-state]'))) {
        w.fullAsked = true;
        requestAnimationFrame((t) => { w.full = t; });
      }
    };
    window.__vnBenchObserver = new MutationObserver(check);
    window.__vnBenchObserver.observe(document.body, { subtree: true, childList: true,
      attributes: true, attributeFilter: ['data-vn-busy'] });
    return true;
)JS";

int search(AppPageSession& session, const fs::path& app_dir) {
    WebDriverClient& driver = session.driver();
    if (!open_search(driver)) {
        std::fprintf(stderr, "search: the search view did not open\n");
        return 1;
    }
    const std::vector<std::string> words = {
        "license",  "copyright", "changelog", "upstream", "install",  "version",
        "bug",      "source",    "manual",    "library",  "debian",   "package",
        "warranty", "release",   "option",    "example",  "security", "format",
        "network",  "kernel",    "python",    "unicode",  "memory",   "thread",
        "compiler", "terminal",  "protocol",  "database", "font",     "keyboard"};
    // A round that searches a word its box already holds is a no-op; the first round warms.
    std::vector<double> keyword_ratio, full_ratio, keyword_ms, full_ms, body_keyword, body_full;
    int skipped = 0;
    for (size_t i = 0; i <= words.size(); ++i) {
        const std::string& word = words[i == 0 ? words.size() - 1 : i - 1];
        const size_t before = search_lines(app_log(app_dir)).size();
        if (!driver.execute(kSearchWatchScript).ok() || !type_search(driver, word)) {
            std::fprintf(stderr, "search: the search for \"%s\" did not end\n", word.c_str());
            return 1;
        }
        // The frame after the last change may still be due.
        (void)driver.wait_until("return window.__vnBench.full !== null;", 5s);
        auto times = driver.execute(
            "const w = window.__vnBench; w.off();"
            "return { enter: w.enter, keyword: w.keyword, full: w.full };");
        // The two passes' log lines (the keyword pass, then the full one).
        std::vector<SearchLine> lines;
        for (int wait = 0; wait < 50; ++wait) {
            lines = search_lines(app_log(app_dir));
            if (lines.size() >= before + 2) break;
            std::this_thread::sleep_for(100ms);
        }
        if (i == 0) continue;
        if (!times.ok() || !times->is_object() || !(*times)["keyword"].is_number() ||
            !(*times)["full"].is_number() || !(*times)["enter"].is_number() ||
            lines.size() < before + 2 || lines[before].mode != "keyword") {
            ++skipped;
            continue;
        }
        const double enter = (*times)["enter"].get<double>();
        const double k = (*times)["keyword"].get<double>() - enter;
        const double f = (*times)["full"].get<double>() - enter;
        // Log times are whole milliseconds: a body under 1 ms counts as 1 ms.
        const double kb = std::max(1.0, lines[before].total_ms);
        const double fb = kb + std::max(1.0, lines[before + 1].total_ms);
        keyword_ms.push_back(k);
        full_ms.push_back(f);
        body_keyword.push_back(lines[before].total_ms);
        body_full.push_back(lines[before + 1].total_ms);
        keyword_ratio.push_back(k / kb);
        full_ratio.push_back(f / fb);
    }
    if (keyword_ratio.empty()) {
        std::fprintf(stderr, "search: no round painted keyword rows before the full ones\n");
        return 1;
    }
    std::printf(
        "search: %zu rounds (%d without separate keyword rows): Enter to keyword rows drawn p50 "
        "%.1f ms (keyword body p50 %.0f ms), to full rows drawn p50 %.1f ms (full body p50 %.0f "
        "ms)\n",
        keyword_ratio.size(), skipped, median(keyword_ms), median(body_keyword), median(full_ms),
        median(body_full));
    const double kr = median(keyword_ratio), fr = median(full_ratio);
    std::printf("search: keyword ratio p50 %.2f, full ratio p50 %.2f (target <= %.0f): %s\n", kr,
                fr, kSearchTarget, kr <= kSearchTarget && fr <= kSearchTarget ? "met" : "NOT met");
    const bool clean = report_console_errors(session, "search");
    return kr <= kSearchTarget && fr <= kSearchTarget && clean ? 0 : 2;
}

// The bridge's round trip from the overlay's page: a small command, `calls` times.
constexpr const char* kBridgeScript = R"JS(
    const shell = window.__VANTOREL_SHELL__; const times = [];
    (async () => {
      for (let i = 0; i < 200; ++i) {
        const t0 = performance.now();
        await shell.invoke('take_pending_service_query', {});
        times.push(performance.now() - t0);
      }
      done(times);
    })().catch(() => done(null));
)JS";

int overlay(AppPageSession& session, const fs::path& app_dir) {
    WebDriverClient& driver = session.driver();
    auto attached = vantorel::webdriver::OverlayDriver::attach(driver, app_dir / "logs");
    if (!attached.ok()) {
        std::fprintf(stderr, "overlay: %s\n", attached.error().message().c_str());
        return 1;
    }
    vantorel::webdriver::OverlayDriver& o = *attached;
    auto first = o.show_by_hotkey("alt+space");
    if (!first.ok()) {
        std::fprintf(stderr, "overlay: %s\n", first.error().message().c_str());
        return 1;
    }
    // 50 rows on screen for the shows. A search soon after the start drew 7 (the list grows
    // as the application finishes loading), so the fill is repeated until it draws 50.
    constexpr size_t kShowRows = 50;
    auto filled = o.search("license");
    for (int i = 0; i < 90 && filled.ok() && filled->results.size() < kShowRows; ++i) {
        std::this_thread::sleep_for(1s);
        filled = o.search("license");
    }
    const int rows = filled.ok() ? static_cast<int>(filled->results.size()) : 0;
    std::vector<double> show_ratio, show_ms, focus_ms;
    for (int i = 0; i < kOverlayRounds; ++i) {
        if (!o.hide().ok()) {
            std::fprintf(stderr, "overlay: round %d: Escape did not hide it\n", i + 1);
            return 1;
        }
        auto shown = o.show_by_hotkey("alt+space");
        if (!shown.ok()) {
            std::fprintf(stderr, "overlay: round %d: %s\n", i + 1, shown.error().message().c_str());
            return 1;
        }
        const double painted = shown->painted_ms - shown->hotkey_ms;
        const double focused = std::max(1.0, shown->focus_in_ms - shown->hotkey_ms);
        show_ms.push_back(painted);
        focus_ms.push_back(focused);
        show_ratio.push_back(painted / focused);
    }
    // The shows' figures first: a search that fails below does not hide them.
    std::printf(
        "overlay: %d shows with %d rows on screen: hot key to box focused and drawn p50 %.1f ms, "
        "p95 %.1f ms; hot key to the window's focus-in p50 %.1f ms, p95 %.1f ms\n",
        kOverlayRounds, rows, median(show_ms), quantile(show_ms, 0.95), median(focus_ms),
        quantile(focus_ms, 0.95));
    std::printf("overlay: show ratio p50 %.2f, p95 %.2f (target <= %.0f at p50): %s\n",
                median(show_ratio), quantile(show_ratio, 0.95), kOverlayTarget,
                median(show_ratio) <= kOverlayTarget ? "met" : "NOT met");
    const std::vector<std::string> words = {
        "license",  "copyright", "changelog", "upstream", "install",  "version",
        "bug",      "source",    "manual",    "library",  "debian",   "package",
        "warranty", "release",   "option",    "example",  "security", "format",
        "network",  "kernel",    "python",    "unicode",  "memory",   "thread",
        "compiler", "terminal",  "protocol",  "database", "font",     "keyboard"};
    std::vector<double> keyword_ratio, full_ratio, keyword_ms, full_ms, body_k, body_f;
    int without_keyword = 0;
    for (const auto& word : words) {
        auto found = o.search(word);
        if (!found.ok()) {
            std::fprintf(stderr, "overlay: %s\n", found.error().message().c_str());
            return 1;
        }
        if (found->bodies_ms.size() < 2 || found->keyword_ms <= 0) {
            ++without_keyword;
            continue;
        }
        const double k = found->keyword_ms - found->enter_ms;
        const double f = found->full_ms - found->enter_ms;
        const double kb = std::max(0.1, found->bodies_ms[0]);
        const double fb = kb + std::max(0.1, found->bodies_ms[1]);
        keyword_ms.push_back(k);
        full_ms.push_back(f);
        body_k.push_back(found->bodies_ms[0]);
        body_f.push_back(found->bodies_ms[1]);
        keyword_ratio.push_back(k / kb);
        full_ratio.push_back(f / fb);
    }
    auto bridge = driver.execute_async(kBridgeScript, 60s);
    std::vector<double> trip;
    if (bridge.ok() && bridge->is_array()) trip = bridge->get<std::vector<double>>();
    if (keyword_ratio.empty()) {
        std::fprintf(stderr, "overlay: no search painted keyword rows before the full ones\n");
        return 1;
    }
    std::printf(
        "overlay: %zu searches (%d without separate keyword rows): Enter to keyword rows p50 "
        "%.1f ms, p95 %.1f ms (keyword body p50 %.1f ms); to full rows p50 %.1f ms, p95 %.1f ms "
        "(full body p50 %.1f ms)\n",
        keyword_ratio.size(), without_keyword, median(keyword_ms), quantile(keyword_ms, 0.95),
        median(body_k), median(full_ms), quantile(full_ms, 0.95), median(body_f));
    const double kr = median(keyword_ratio), fr = median(full_ratio);
    std::printf(
        "overlay: keyword ratio p50 %.2f, p95 %.2f; full ratio p50 %.2f, p95 %.2f (target <= "
        "%.0f at p50): %s\n",
        kr, quantile(keyword_ratio, 0.95), fr, quantile(full_ratio, 0.95), kOverlayTarget,
        kr <= kOverlayTarget && fr <= kOverlayTarget ? "met" : "NOT met");
    if (!trip.empty())
        std::printf("overlay: bridge round trip p50 %.2f ms, p95 %.2f ms (%zu calls)\n",
                    median(trip), quantile(trip, 0.95), trip.size());
    const bool clean = report_console_errors(session, "overlay");
    (void)o.to_main();
    const bool met =
        median(show_ratio) <= kOverlayTarget && kr <= kOverlayTarget && fr <= kOverlayTarget;
    return met && clean ? 0 : 2;
}

int tray(AppPageSession& session, const fs::path& app_dir) {
    WebDriverClient& driver = session.driver();
    auto attached = vantorel::webdriver::TrayDriver::attach(driver, app_dir / "logs");
    if (!attached.ok()) {
        std::fprintf(stderr, "tray: %s\n", attached.error().message().c_str());
        return 1;
    }
    vantorel::webdriver::TrayDriver& t = *attached;
    std::vector<double> ratio, painted_ms, focus_ms, fresh_ms;
    for (int i = 0; i < kTrayRounds; ++i) {
        auto shown = t.show();
        if (!shown.ok()) {
            std::fprintf(stderr, "tray: round %d: %s\n", i + 1, shown.error().message().c_str());
            return 1;
        }
        const double painted = shown->painted_ms - shown->command_ms;
        const double focused = std::max(1.0, shown->focus_in_ms - shown->command_ms);
        painted_ms.push_back(painted);
        focus_ms.push_back(focused);
        fresh_ms.push_back(shown->fresh_ms - shown->command_ms);
        ratio.push_back(painted / focused);
        (void)driver.execute_async(
            "window.__VANTOREL_SHELL__.invoke('hide_tray_popup').then(() => done(true), () => "
            "done(false));",
            10s);
        for (int w = 0; w < 50 && t.visible(); ++w) std::this_thread::sleep_for(50ms);
    }
    std::printf(
        "tray: %d shows: command to fresh card drawn p50 %.1f ms, p95 %.1f ms; command to the "
        "window's focus-in p50 %.1f ms, p95 %.1f ms\n",
        kTrayRounds, median(painted_ms), quantile(painted_ms, 0.95), median(focus_ms),
        quantile(focus_ms, 0.95));
    std::printf("tray: command to the card's focus re-reads back p50 %.1f ms, p95 %.1f ms\n",
                median(fresh_ms), quantile(fresh_ms, 0.95));
    const double r = median(ratio);
    std::printf("tray: show ratio p50 %.2f, p95 %.2f (target <= %.1f at p50): %s\n", r,
                quantile(ratio, 0.95), kTrayTarget, r <= kTrayTarget ? "met" : "NOT met");
    const bool clean = report_console_errors(session, "tray");
    (void)t.to_main();
    return r <= kTrayTarget && clean ? 0 : 2;
}

// Resolves once the hot-key step is on screen as a user sees it before pressing: its
// entrance animation over and two frames drawn after it. The step's first frame can take a
// few hundred milliseconds on a first start (software GL compiles the shaders its new paints
// need); a press sent before that would time the step's entrance, not the press.
constexpr const char* kHotkeyStepDrawnScript = R"JS(
  const step = document.querySelector('.wizard-step-enter');
  const ends = step ? step.getAnimations().map((a) => a.finished.catch(() => {})) : [];
  Promise.all(ends).then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
  setTimeout(() => done(false), 10000);)JS";

// Set in the hot-key step before the press: when a raw listener hears "hotkey-pressed", when
// the step's status turns to done, and the second frame after that change.
constexpr const char* kHotkeyWatchScript = R"JS(
  const w = { raw: null, changed: null, painted: null };
  window.__VANTOREL_SHELL__.listen('hotkey-pressed', () => {
    if (w.raw === null) w.raw = performance.timeOrigin + performance.now();
  });
  const status = document.querySelector('[data-vn-hotkey-status]');
  const observer = new MutationObserver(() => {
    if (status.getAttribute('data-vn-hotkey-status') !== 'done' || w.painted !== null) return;
    observer.disconnect();
    w.changed = performance.timeOrigin + performance.now();
    requestAnimationFrame(() => requestAnimationFrame(() => {
      w.painted = performance.timeOrigin + performance.now();
    }));
  });
  observer.observe(status, { attributes: true, attributeFilter: ['data-vn-hotkey-status'] });
  window.__vnHotkeyWatch = w;
  return status.getAttribute('data-vn-hotkey-status');)JS";

// The notes the chat part's questions are answered from.
bool write_chat_notes(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::pair<const char*, const char*> notes[] = {
        {"lease-notes.txt",
         "The harbour flat lease ends on 31 March 2027. Notice must be given two months ahead, "
         "in writing, to the landlord's office by the quay.\n"},
        {"mooring-fees.txt",
         "Mooring fees for the season: 420 a month from April to September, 180 in winter; "
         "the harbour master collects them on the first Monday.\n"},
        {"tide-survey.txt",
         "The harbour survey of May found the north basin silting up; dredging is planned for "
         "the autumn, when the tide tables allow.\n"}};
    for (const auto& [name, text] : notes) {
        std::ofstream out(dir / name, std::ios::binary);
        out << text;
        if (!out) return false;
    }
    return true;
}

// The tiny Qwen2 fixture with 8192 positions in the model cache under `models`, where the
// "balanced" profile's language model is looked up, as a finished download leaves it.
bool cache_chat_model(const fs::path& models) {
    const vantorel::llm::LlmModelSpec* row = vantorel::llm::find_llm_model("qwen2.5-3b-q4");
    if (row == nullptr || !row->gguf_filename || !row->tokenizer_repo) return false;
    const fs::path fixture = fs::path(VANTOREL_SOURCE_DIR) / "tests/llm/data/tiny-qwen2-long";
    const vantorel::ml::HubCache cache(models);
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    const std::pair<std::string, std::pair<std::string, fs::path>> files[] = {
        {row->repo, {*row->gguf_filename, fixture / "model-q4_k_m.gguf"}},
        {*row->tokenizer_repo, {"tokenizer.json", fixture / "tokenizer.json"}}};
    for (const auto& [repo_id, file] : files) {
        const vantorel::ml::RepoRef repo{repo_id};
        const std::string etag = "fixture-" + file.first;
        std::error_code ec;
        fs::create_directories(cache.blob_path(repo, etag).parent_path(), ec);
        if (!fs::copy_file(file.second, cache.blob_path(repo, etag),
                           fs::copy_options::overwrite_existing, ec) ||
            !cache.write_ref(repo, commit).ok() ||
            !cache.link_snapshot(repo, commit, file.first, etag).ok())
            return false;
    }
    return true;
}

int chat(AppPageSession& session, const fs::path& app_dir) {
    WebDriverClient& driver = session.driver();
    auto overlay = vantorel::webdriver::OverlayDriver::attach(driver, app_dir / "logs");
    if (!overlay.ok()) {
        std::fprintf(stderr, "chat: %s\n", overlay.error().message().c_str());
        return 1;
    }
    if (auto shown = overlay->show_by_hotkey("alt+space"); !shown.ok()) {
        std::fprintf(stderr, "chat: the overlay did not show: %s\n",
                     shown.error().message().c_str());
        return 1;
    }
    const char* topics[] = {"the lease end", "the mooring fees", "the harbour survey",
                            "the notice period", "the winter fees"};
    std::vector<double> first_ratio, last_ratio, first_event, done_event, painted;
    size_t answer_chars = 0;
    for (int i = 0; i < kChatQuestions; ++i) {
        const std::string question = std::string("What do my notes say about ") +
                                     topics[i % std::size(topics)] + " (question " +
                                     std::to_string(i + 1) + ")?";
        auto asked = vantorel::webdriver::ask_in_chat(driver, question, std::nullopt, "",
                                                      kChatAnswerTimeout);
        if (!asked.ok()) {
            std::fprintf(stderr, "chat: question %d: %s\n%s\n", i + 1,
                         asked.error().message().c_str(), session.output().c_str());
            return 1;
        }
        const std::string status = asked->done.is_object() ? asked->done.value("status", "") : "";
        if (status != "done" || asked->first_answer_event_ms <= 0) {
            std::fprintf(stderr, "chat: question %d ended \"%s\": %s\n", i + 1, status.c_str(),
                         vantorel::dump_json(asked->done).c_str());
            return 1;
        }
        first_event.push_back(asked->first_answer_event_ms);
        done_event.push_back(asked->done_event_ms);
        painted.push_back(asked->answer_painted_ms);
        first_ratio.push_back(asked->answer_painted_ms /
                              std::max(asked->first_answer_event_ms, 1e-3));
        last_ratio.push_back(asked->answer_painted_ms / std::max(asked->done_event_ms, 1e-3));
        answer_chars += asked->answer_shown.size();
        // The tab goes with its conversation, so the next question opens a fresh one.
        (void)driver.execute(
            "document.querySelector(\"[data-vn-chat-tab][aria-selected='true'] "
            "button[title='Close tab']\")?.click(); return true;");
    }
    std::printf(
        "chat: %d questions, answers %zu characters on average; from the send: first "
        "chat-job-update with the answer p50 %.1f ms, chat-job-done p50 %.1f ms, answer drawn "
        "p50 %.1f ms, p95 %.1f ms\n",
        kChatQuestions, answer_chars / kChatQuestions, median(first_event), median(done_event),
        median(painted), quantile(painted, 0.95));
    const double first = median(first_ratio), last = median(last_ratio);
    std::printf("chat: first token drawn over its update p50 %.3f, p95 %.3f (target <= %.2f): %s\n",
                first, quantile(first_ratio, 0.95), kChatTarget,
                first <= kChatTarget ? "met" : "NOT met");
    std::printf(
        "chat: last token drawn over chat-job-done p50 %.3f, p95 %.3f (target <= %.2f): %s\n", last,
        quantile(last_ratio, 0.95), kChatTarget, last <= kChatTarget ? "met" : "NOT met");
    const bool clean = report_console_errors(session, "chat");
    return first <= kChatTarget && last <= kChatTarget && clean ? 0 : 2;
}

// Milliseconds after the application's hot-key stamp of one press in the hot-key step.
struct WizardPress {
    double raw = 0;      // "hotkey-pressed" reached a raw listener
    double changed = 0;  // the step's status turned to done
    double painted = 0;  // the second frame after that change began
};

// One first start over a fresh home, to the press in the hot-key step.
std::optional<WizardPress> wizard_press(int round);

int wizard() {
    std::vector<double> ratio, painted_ms, raw_ms, changed_ms;
    for (int i = 0; i < kWizardStarts; ++i) {
        auto press = wizard_press(i + 1);
        if (!press) return 1;
        painted_ms.push_back(press->painted);
        raw_ms.push_back(press->raw);
        changed_ms.push_back(press->changed);
        ratio.push_back(press->painted / std::max(0.1, press->raw));
    }
    std::printf(
        "wizard: %d first starts: press to \"That works\" drawn p50 %.1f ms; press to the raw "
        "listener p50 %.1f ms; press to the step's status changed p50 %.1f ms\n",
        kWizardStarts, median(painted_ms), median(raw_ms), median(changed_ms));
    const double r = median(ratio);
    std::printf("wizard: press ratio p50 %.2f, max %.2f (target <= %.2f at p50): %s\n", r,
                quantile(ratio, 1.0), kWizardTarget, r <= kWizardTarget ? "met" : "NOT met");
    return r <= kWizardTarget ? 0 : 2;
}

// Clicks the preview's page button `label` and returns the milliseconds to the page's
// "vn:pdf-page-drawn" mark, with the canvas's pixel size and page number.
constexpr const char* kPdfPageScript = R"JS(
    const label = LABEL;
    const button = document.querySelector(`[data-vn-pdf-preview] button[aria-label="${label}"]`);
    if (!button || button.disabled) { done(null); return; }
    const before = performance.getEntriesByName('vn:pdf-page-drawn').length;
    const start = performance.now();
    button.click();
    const wait = () => {
      const marks = performance.getEntriesByName('vn:pdf-page-drawn');
      if (marks.length > before) {
        const m = marks[marks.length - 1];
        done({ ms: m.startTime - start, page: m.detail.page, width: m.detail.width,
               height: m.detail.height });
      } else if (performance.now() - start > 20000) done(null);
      else setTimeout(wait, 2);
    };
    wait();
)JS";

int pdf(AppPageSession& session, const fs::path& scratch, int rounds) {
    WebDriverClient& driver = session.driver();
    const std::string name = fs::path(kPdfFile).filename().string();
    if (!open_search(driver) || !type_search(driver, fs::path(kPdfFile).stem().string())) {
        std::fprintf(stderr, "pdf: the search for the PDF did not end\n");
        return 1;
    }
    // Previews the PDF's row and waits for its first page.
    auto picked = driver.execute(
        "const row = Array.from(document.querySelectorAll('[data-vn-result-row]')).find((r) =>"
        "  r.querySelector('[data-vn-row-name]')?.innerText.trim() === " +
        vantorel::dump_json(Json(name)) +
        ");"
        "if (!row) return false; row.click(); return true;");
    if (!picked.ok() || *picked != true ||
        !driver
             .wait_until("return performance.getEntriesByName('vn:pdf-page-drawn').length > 0;",
                         30s)
             .ok()) {
        std::fprintf(stderr, "pdf: %s was not found or not drawn\n", name.c_str());
        return 1;
    }
    std::vector<double> page_ms, tool_ms;
    const fs::path out = scratch / "pdftoppm-page";
    for (int i = 0; i < rounds + 1; ++i) {
        // Pages 1 and 2 in turn.
        const char* label = i % 2 == 0 ? "Next page" : "Previous page";
        std::string script = kPdfPageScript;
        script.replace(script.find("LABEL"), 5, vantorel::dump_json(Json(label)));
        auto r = driver.execute_async(script, 30s);
        if (!r.ok() || !r->is_object()) {
            std::fprintf(stderr, "pdf: the page after \"%s\" was not drawn\n", label);
            return 1;
        }
        const int page = (*r)["page"].get<int>();
        const int w = (*r)["width"].get<int>(), h = (*r)["height"].get<int>();
        auto t = vantorel::bench::time_program({"pdftoppm", "-f", std::to_string(page), "-l",
                                                std::to_string(page), "-scale-to-x",
                                                std::to_string(w), "-scale-to-y", std::to_string(h),
                                                "-png", "-singlefile", kPdfFile, out.string()});
        if (!t) {
            std::fprintf(stderr, "pdf: pdftoppm failed (poppler-utils)\n");
            return 1;
        }
        if (i == 0) continue;  // both warm
        page_ms.push_back((*r)["ms"].get<double>());
        tool_ms.push_back(t->wall * 1000);
        if (i == 1)
            std::printf("pdf: %s page %d drawn at %d x %d pixels\n", name.c_str(), page, w, h);
    }
    const double ratio = median(page_ms) / std::max(median(tool_ms), 1e-3);
    std::printf(
        "pdf: page drawn in the preview p50 %.1f ms, p90 %.1f ms; pdftoppm p50 %.1f ms, p90 %.1f "
        "ms (%d rounds)\n",
        median(page_ms), quantile(page_ms, 0.9), median(tool_ms), quantile(tool_ms, 0.9), rounds);
    std::printf("pdf: ratio %.2f (target <= %.0f): %s\n", ratio, kPdfTarget,
                ratio <= kPdfTarget ? "met" : "NOT met");
    const bool clean = report_console_errors(session, "pdf");
    return ratio <= kPdfTarget && clean ? 0 : 2;
}

// Writes about 20 MB of log lines into three daily logs named newer than any real day, so
// that the bundle (the newest three) reads exactly them.
bool write_log_folder(const fs::path& logs) {
    std::error_code ec;
    fs::create_directories(logs, ec);
    const uint64_t per_file = kLogFolderBytes / 3;
    for (int day = 1; day <= 3; ++day) {
        std::ofstream out(logs / ("vantorel.log.2099-01-0" + std::to_string(day)),
                          std::ios::binary);
        uint64_t written = 0;
        for (unsigned long long i = 0; written < per_file; ++i) {
            char line[320];
            const int n = std::snprintf(
                line, sizeof line,
                "2099-01-0%d 10:%02llu:%02llu.%03llu INFO indexer: extracted "
                "/home/alice/Documents/project-%llu/report-%llu.pdf chunks=%llu ms=%llu; search "
                "q\u00abquarterly report %llu\u00bb mode=hybrid total_ms=%llu from "
                "alice@example.org\n",
                day, (i / 60) % 60, i % 60, i % 1000, i % 97, i, i % 13, i % 400, i, i % 50);
            out.write(line, n);
            written += static_cast<uint64_t>(n);
        }
        if (!out) return false;
    }
    return true;
}

// Clicks Details (closed first when open) and records when the frame that draws the preview's
// "Sends ..." line begins.
constexpr const char* kPreviewScript = R"JS(
    const toggle = () => Array.from(document.querySelectorAll('[data-vn-bug-report] button'))
        .find((b) => b.textContent.trim() === 'Details');
    const line = () => document.querySelector('[data-vn-report-preview]');
    const t = toggle();
    if (!t) { done(null); return; }
    if (t.getAttribute('aria-expanded') === 'true') t.click();
    requestAnimationFrame(() => requestAnimationFrame(() => {
      let asked = false;
      const start = performance.now();
      const observer = new MutationObserver(() => {
        const l = line();
        if (!asked && l && l.textContent.startsWith('Sends ')) {
          asked = true;
          observer.disconnect();
          requestAnimationFrame((f) => done({ ms: f - start, text: l.textContent }));
        }
      });
      observer.observe(document.body, { subtree: true, childList: true, characterData: true });
      toggle().click();
      setTimeout(() => { if (!asked) { observer.disconnect(); done(null); } }, 30000);
    }));
)JS";

// Sends "model-download-progress" for the row KEY 20 times a second and records, per event,
// when a raw listener got it and when the frame that draws its bytes in the row began.
constexpr const char* kDownloadScript = R"JS(
    const key = KEY, count = COUNT, MB = 1024 * 1024;
    const shell = window.__VANTOREL_SHELL__;
    const row = document.querySelector(`[data-vn-model-row="${key}"]`);
    const sent = [], raw = [], painted = [];
    const off = shell.listen('model-download-progress', (e) => {
      if (e.payload && e.payload.key === key) raw[Math.round(e.payload.downloaded / MB) - 1] = performance.now();
    });
    const observer = new MutationObserver(() => {
      const text = row.querySelector('[data-vn-model-badge]')?.textContent ?? '';
      const m = / (\d+) MB \//.exec(text);
      if (!m) return;
      const i = Number(m[1]) - 1;
      if (i >= 0 && i < count && painted[i] === undefined) {
        painted[i] = -1;
        requestAnimationFrame((f) => { painted[i] = f; });
      }
    });
    observer.observe(row, { subtree: true, childList: true, characterData: true });
    // The page's frame intervals meanwhile: a change waits for the next frame to be drawn.
    const frames = [];
    let last = null, pumping = true;
    const frame = (t) => {
      if (last !== null) frames.push(t - last);
      last = t;
      if (pumping) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    let i = 0;
    const pump = setInterval(() => {
      if (i >= count) {
        clearInterval(pump);
        setTimeout(() => {
          pumping = false; observer.disconnect(); off(); done({ sent, raw, painted, frames });
        }, 1000);
        return;
      }
      const n = i++;
      sent[n] = performance.now();
      shell.invoke('plugin:event|emit', { event: 'model-download-progress', payload: {
        key, filename: 'model.safetensors', downloaded: (n + 1) * MB, total: 4000 * MB, done: false } });
    }, 50);
)JS";

bool open_settings_section(WebDriverClient& driver, const std::string& section) {
    auto nav = driver.find_element("[data-vn-nav='settings']");
    if (!nav.ok() || !driver.click(*nav).ok() ||
        !driver.wait_for_selector("[data-vn-settings]", 10s).ok())
        return false;
    auto tab = driver.find_element("[data-vn-settings-tab='" + section + "']");
    return tab.ok() && driver.click(*tab).ok() &&
           driver.wait_for_selector("[data-vn-settings-panel='" + section + "']", 10s).ok();
}

int settings(AppPageSession& session, const fs::path& app_dir, int rounds) {
    WebDriverClient& driver = session.driver();
    const fs::path logs = app_dir / "logs";
    int status = 0;
    if (!open_settings_section(driver, "support")) {
        std::fprintf(stderr, "settings: the Help & Support section did not open\n");
        return 1;
    }
    std::vector<double> page_ms, body_ms;
    for (int i = 0; i < rounds + 1; ++i) {
        auto r = driver.execute_async(kPreviewScript, 60s);
        if (!r.ok() || !r->is_object()) {
            std::fprintf(stderr, "settings: the preview line was not drawn\n%s\n",
                         session.output().c_str());
            return 1;
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto bundle = vantorel::diagnostics::build_bundle(logs, true);
        const double body =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        if (!bundle.ok()) {
            std::fprintf(stderr, "settings: %s\n", bundle.error().message().c_str());
            return 1;
        }
        if (i == 0) {
            std::printf("settings: preview line \"%s\"\n", (*r)["text"].get<std::string>().c_str());
            continue;
        }
        page_ms.push_back((*r)["ms"].get<double>());
        body_ms.push_back(body);
    }
    const double preview_ratio = median(page_ms) / std::max(median(body_ms), 1e-3);
    std::printf(
        "settings: Details to preview line drawn p50 %.1f ms, p90 %.1f ms; bundle body p50 %.1f "
        "ms (%d rounds)\n",
        median(page_ms), quantile(page_ms, 0.9), median(body_ms), rounds);
    std::printf("settings: preview ratio p50 %.2f (target <= %.1f): %s\n", preview_ratio,
                kPreviewTarget, preview_ratio <= kPreviewTarget ? "met" : "NOT met");
    if (preview_ratio > kPreviewTarget) status = 2;

    if (!open_settings_section(driver, "ai") ||
        !driver
             .wait_until(
                 "return "
                 "!!document.querySelector('[data-vn-model-row]:not([data-state=\"ready\"])');",
                 30s)
             .ok()) {
        std::fprintf(stderr, "settings: no model row that is not ready\n");
        return 1;
    }
    auto key = driver.execute(
        "return document.querySelector('[data-vn-model-row]:not([data-state=\"ready\"])')"
        ".getAttribute('data-vn-model-row');");
    if (!key.ok() || !key->is_string()) return 1;
    constexpr int kEvents = 200;
    std::string script = kDownloadScript;
    script.replace(script.find("KEY"), 3, vantorel::dump_json(*key));
    script.replace(script.find("COUNT"), 5, std::to_string(kEvents));
    auto r = driver.execute_async(script, 60s);
    if (!r.ok() || !r->is_object()) {
        std::fprintf(stderr, "settings: the download events did not finish\n");
        return 1;
    }
    std::vector<double> raw_ms, paint_ms, wait_ms;
    int missed = 0;
    for (int i = 0; i < kEvents; ++i) {
        const Json& sent = (*r)["sent"][i];
        const Json& raw = (*r)["raw"][i];
        const Json& painted = (*r)["painted"][i];
        if (!sent.is_number() || !raw.is_number() || !painted.is_number() ||
            painted.get<double>() < 0) {
            ++missed;
            continue;
        }
        raw_ms.push_back(raw.get<double>() - sent.get<double>());
        paint_ms.push_back(painted.get<double>() - sent.get<double>());
        wait_ms.push_back(painted.get<double>() - raw.get<double>());
    }
    if (paint_ms.empty()) {
        std::fprintf(stderr, "settings: no event's percent was drawn\n");
        return 1;
    }
    const double download_ratio = quantile(paint_ms, 0.95) / std::max(quantile(raw_ms, 0.95), 1e-3);
    std::printf(
        "settings: %zu download events on the %s row (%d not drawn on their own): send to raw "
        "listener p50 %.1f ms, p95 %.1f ms; send to percent drawn p50 %.1f ms, p95 %.1f ms\n",
        paint_ms.size(), key->get<std::string>().c_str(), missed, median(raw_ms),
        quantile(raw_ms, 0.95), median(paint_ms), quantile(paint_ms, 0.95));
    const auto frames = (*r)["frames"].get<std::vector<double>>();
    std::printf(
        "settings: raw listener to percent drawn p50 %.1f ms, p95 %.1f ms; the page's frame "
        "interval meanwhile p50 %.1f ms, p95 %.1f ms\n",
        median(wait_ms), quantile(wait_ms, 0.95), median(frames), quantile(frames, 0.95));
    std::printf("settings: download ratio p95 %.2f (target <= %.1f): %s\n", download_ratio,
                kDownloadTarget, download_ratio <= kDownloadTarget ? "met" : "NOT met");
    if (download_ratio > kDownloadTarget) status = 2;
    const bool clean = report_console_errors(session, "settings");
    return clean ? status : 2;
}

// Writes `pairs` pairs of files with equal bytes (each pair its own text) under `dir`.
bool write_duplicate_pairs(const fs::path& dir, int pairs) {
    std::error_code ec;
    fs::create_directories(dir / "first", ec);
    fs::create_directories(dir / "second", ec);
    for (int i = 0; i < pairs; ++i) {
        const std::string name = "report-" + std::to_string(i) + ".txt";
        const std::string text = "Quarterly report number " + std::to_string(i) +
                                 ": revenue, costs and the outlook for the next quarter.\n";
        for (const char* side : {"first", "second"}) {
            std::ofstream out(dir / side / name, std::ios::binary);
            out << text;
            if (!out) return false;
        }
    }
    return true;
}

// One scan from a click on Scan: the moment of the frame after the view is no longer busy
// with at least 150 cards, kept in window.__vnScan for the driver to read (a sync script and
// polling: a long-lived async script here ends in the driver's "unknown error" now and then).
constexpr const char* kScanScript = R"JS(
    const view = document.querySelector('[data-vn-duplicates]');
    const scanButton = document.querySelector('[data-vn-dup-scan]');
    if (!view || !scanButton || scanButton.disabled)
      return { error: 'no enabled Scan button; the view says: ' + (view?.innerText ?? '').slice(0, 300) };
    const scan = { drawn: null, cards: 0 };
    window.__vnScan = scan;
    const start = performance.now();
    let seenBusy = false;
    let finished = false;
    const observer = new MutationObserver(() => {
      const busy = view.getAttribute('aria-busy') === 'true';
      if (busy) seenBusy = true;
      else if (!finished && seenBusy && document.querySelectorAll('[data-vn-dup-card]').length >= 150) {
        finished = true;
        observer.disconnect();
        requestAnimationFrame((t) => {
          scan.cards = document.querySelectorAll('[data-vn-dup-card]').length;
          scan.drawn = t - start;
        });
      }
    });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true,
                                      attributeFilter: ['aria-busy'] });
    scanButton.click();
    return { started: true };
)JS";

// The find_all_duplicates call alone, timed from the page, kept in window.__vnScanCall.
constexpr const char* kScanCallScript = R"JS(
    const out = { call: null, groups: 0, error: null };
    window.__vnScanCall = out;
    const callStart = performance.now();
    window.__VANTOREL_SHELL__.invoke('find_all_duplicates', { threshold: 0.95 }).then(
      (answer) => { out.groups = answer.total_groups; out.call = performance.now() - callStart; },
      (e) => { out.error = 'find_all_duplicates from the page: ' + String(e); });
    return true;
)JS";

// Scrolls the duplicates view's container from top to bottom over 240 frames, first over the
// cards, then over the same count of plain one-line rows shown in their place; the frame
// intervals of each.
constexpr const char* kScrollScript = R"JS(
    const container = document.querySelector('[data-vn-view-container="duplicates"]');
    const view = document.querySelector('[data-vn-duplicates]');
    const scroll = () => new Promise((resolve) => {
      container.scrollTop = 0;
      const out = [];
      const total = container.scrollHeight - container.clientHeight;
      let last = null, i = 0;
      const step = (t) => {
        if (last !== null) out.push(t - last);
        last = t;
        container.scrollTop = (total * i) / 240;
        if (++i <= 240) requestAnimationFrame(step); else resolve({ out, total });
      };
      requestAnimationFrame(() => requestAnimationFrame(step));
    });
    (async () => {
      const cards = await scroll();
      const plain = document.createElement('div');
      for (let i = 0; i < ROWS; i++) {
        const row = document.createElement('div');
        row.className = 'text-sm';
        row.textContent = 'Plain row ' + i + ' of the same view, one line of text';
        plain.appendChild(row);
      }
      view.style.display = 'none';
      container.appendChild(plain);
      const rows = await scroll();
      plain.remove();
      view.style.display = '';
      container.scrollTop = 0;
      done({ cards: cards.out, cardsHeight: cards.total, rows: rows.out, rowsHeight: rows.total });
    })();
)JS";

int duplicates(AppPageSession& session, int rounds) {
    WebDriverClient& driver = session.driver();
    auto nav = driver.find_element("[data-vn-nav='duplicates']");
    if (!nav.ok() || !driver.click(*nav).ok() ||
        !driver.wait_for_selector("[data-vn-duplicates]", 10s).ok()) {
        std::fprintf(stderr, "duplicates: the duplicates view did not open\n");
        return 1;
    }
    // The scan that opening the view starts.
    if (!driver
             .wait_until("return document.querySelector('[data-vn-duplicates]')"
                         ".getAttribute('aria-busy') !== 'true' && "
                         "document.querySelectorAll('[data-vn-dup-card]').length >= 150;",
                         300s)
             .ok()) {
        std::fprintf(stderr, "duplicates: the first scan drew no 150 cards\n");
        return 1;
    }
    std::vector<double> drawn_ms, call_ms;
    int groups = 0;
    for (int i = 0; i < rounds; ++i) {
        auto started = driver.execute(kScanScript);
        const bool drawn =
            started.ok() && started->is_object() && !started->contains("error") &&
            driver.wait_until("return window.__vnScan && window.__vnScan.drawn !== null;", 300s)
                .ok();
        auto scan =
            drawn ? driver.execute("return window.__vnScan;") : vantorel::Result<Json>(Json());
        const bool called = drawn && driver.execute(kScanCallScript).ok() &&
                            driver
                                .wait_until(
                                    "return window.__vnScanCall.call !== null || "
                                    "window.__vnScanCall.error !== null;",
                                    300s)
                                .ok();
        auto r =
            called ? driver.execute("return window.__vnScanCall;") : vantorel::Result<Json>(Json());
        if (!drawn || !scan.ok() || !r.ok() || !r->is_object() || !(*r)["error"].is_null()) {
            const std::string why =
                !started.ok() ? started.error().message()
                : !drawn      ? "no 150 cards drawn: " + vantorel::dump_json(*started)
                : !called     ? std::string("the page's find_all_duplicates call did not answer")
                : !r.ok()     ? r.error().message()
                              : vantorel::dump_json(*r);
            std::fprintf(stderr, "duplicates: scan %d: %s\n", i + 1, why.c_str());
            return 1;
        }
        drawn_ms.push_back((*scan)["drawn"].get<double>());
        call_ms.push_back((*r)["call"].get<double>());
        groups = (*r)["groups"].get<int>();
    }
    std::printf(
        "duplicates: %d groups; Scan click to the first 150 cards drawn p50 %.1f ms, p90 %.1f "
        "ms; find_all_duplicates from the page p50 %.1f ms, p90 %.1f ms (%d scans)\n",
        groups, median(drawn_ms), quantile(drawn_ms, 0.9), median(call_ms), quantile(call_ms, 0.9),
        rounds);
    for (int shown = 150; shown < kDuplicateCards; shown += 150) {
        auto more = driver.find_element("[data-vn-dup-more]");
        if (!more.ok() || !driver.click(*more).ok() ||
            !driver
                 .wait_until("return document.querySelectorAll('[data-vn-dup-card]').length >= " +
                                 std::to_string(shown + 150) + ";",
                             30s)
                 .ok()) {
            std::fprintf(stderr, "duplicates: \"Show 150 more\" did not reach %d cards\n",
                         shown + 150);
            return 1;
        }
    }
    std::string script = kScrollScript;
    script.replace(script.find("ROWS"), 4, std::to_string(kDuplicateCards));
    auto r = driver.execute_async(script, 120s);
    if (!r.ok() || !r->is_object()) {
        std::fprintf(stderr, "duplicates: the scroll did not end\n");
        return 1;
    }
    const auto cards = (*r)["cards"].get<std::vector<double>>();
    const auto rows = (*r)["rows"].get<std::vector<double>>();
    const double cards_p95 = quantile(cards, 0.95), rows_p95 = quantile(rows, 0.95);
    const double ratio = cards_p95 / std::max(rows_p95, 1e-3);
    std::printf(
        "duplicates: scroll over %d cards (%.0f px) p95 frame interval %.1f ms, p50 %.1f ms; "
        "over %d plain rows (%.0f px) p95 %.1f ms, p50 %.1f ms\n",
        kDuplicateCards, (*r)["cardsHeight"].get<double>(), cards_p95, median(cards),
        kDuplicateCards, (*r)["rowsHeight"].get<double>(), rows_p95, median(rows));
    std::printf("duplicates: ratio %.2f (target <= %.1f): %s\n", ratio, kDuplicatesTarget,
                ratio <= kDuplicatesTarget ? "met" : "NOT met");
    const bool clean = report_console_errors(session, "duplicates");
    return ratio <= kDuplicatesTarget && clean ? 0 : 2;
}

// Writes the preview part's two text files of `kPreviewBytes` each under `dir`; their first
// lines tell them apart.
bool write_preview_files(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const char* side : {"a", "b"}) {
        std::ofstream out(dir / (std::string("preview-") + side + ".txt"), std::ios::binary);
        std::string text = std::string("Preview file ") + side + ": " + kPreviewWord + "\n";
        for (unsigned i = 0; text.size() < kPreviewBytes; ++i)
            text += "Line " + std::to_string(i) + " of the long notes: the harbour survey, " +
                    "the tide tables and the mooring fees for the season.\n";
        text.resize(kPreviewBytes);
        out << text;
        if (!out) return false;
    }
    return true;
}

// Clicks the row named NAME and records when the frame that draws its text preview (the
// text begins with FIRST) begins; then the page's own fetch of the bytes the previewer reads.
constexpr const char* kTextPreviewScript = R"JS(
    const name = NAME, first = FIRST, path = PATH;
    const row = Array.from(document.querySelectorAll('[data-vn-result-row]')).find((r) =>
      r.querySelector('[data-vn-row-name]')?.innerText.trim() === name);
    if (!row) { done(null); return; }
    let drawn = false;
    const fetchAfter = async (painted, chars) => {
      const t0 = performance.now();
      const r = await fetch(window.__VANTOREL_SHELL__.assetOrigin + '/' + encodeURIComponent(path),
                            { headers: { Range: 'bytes=0-511999' } });
      const bytes = (await r.arrayBuffer()).byteLength;
      done({ painted, chars, bytes, fetch: performance.now() - t0 });
    };
    const start = performance.now();
    const observer = new MutationObserver(() => {
      const pre = document.querySelector('[data-vn-preview-pane] [data-vn-text-preview]');
      if (drawn || !pre || !pre.textContent.startsWith(first)) return;
      drawn = true;
      observer.disconnect();
      const chars = pre.textContent.length;
      requestAnimationFrame((f) => fetchAfter(f - start, chars).catch(() => done(null)));
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    row.click();
    setTimeout(() => { if (!drawn) { observer.disconnect(); done(null); } }, 30000);
)JS";

int preview(AppPageSession& session, const fs::path& dir, int rounds) {
    WebDriverClient& driver = session.driver();
    if (!open_search(driver) || !type_search(driver, kPreviewWord)) {
        std::fprintf(stderr, "preview: the search for the text files did not end\n");
        return 1;
    }
    std::vector<double> painted_ms, fetch_ms, ratios;
    double chars = 0, bytes = 0;
    // Row b first: the search already previews its first row.
    for (int i = 0; i < rounds + 1; ++i) {
        const std::string side = i % 2 == 0 ? "b" : "a";
        const std::string name = "preview-" + side + ".txt";
        std::string script = kTextPreviewScript;
        script.replace(script.find("NAME"), 4, vantorel::dump_json(Json(name)));
        script.replace(script.find("FIRST"), 5,
                       vantorel::dump_json(Json("Preview file " + side + ": ")));
        script.replace(script.find("PATH"), 4, vantorel::dump_json(Json((dir / name).string())));
        auto r = driver.execute_async(script, 60s);
        if (!r.ok() || !r->is_object()) {
            std::fprintf(stderr, "preview: %s was not drawn\n", name.c_str());
            return 1;
        }
        if (i == 0) continue;  // both files warm
        painted_ms.push_back((*r)["painted"].get<double>());
        fetch_ms.push_back((*r)["fetch"].get<double>());
        ratios.push_back(painted_ms.back() / std::max(fetch_ms.back(), 1e-3));
        chars = (*r)["chars"].get<double>();
        bytes = (*r)["bytes"].get<double>();
    }
    std::printf(
        "preview: %.0f characters of a %zu-byte text file: row click to text drawn p50 %.1f ms, "
        "p90 %.1f ms; the page's fetch of the same %.0f bytes p50 %.1f ms (%d rounds)\n",
        chars, kPreviewBytes, median(painted_ms), quantile(painted_ms, 0.9), bytes,
        median(fetch_ms), rounds);
    std::printf("preview: ratio p50 %.2f (for information, no target)\n", median(ratios));
    return report_console_errors(session, "preview") ? 0 : 2;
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

// The environment of a private home, as every start of the run has it.
vantorel::webdriver::Env home_env(const fs::path& dir) {
    return {{"HOME", dir.string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}};
}

std::optional<WizardPress> wizard_press(int round) {
    Home fresh;
    vantorel::webdriver::AppPageOptions options;
    options.binary = VANTOREL_APP_PROGRAM;
    options.scratch = fresh.dir / "session";
    options.offline = true;
    options.env = home_env(fresh.dir);
    auto fail = [round](const std::string& why) {
        std::fprintf(stderr, "wizard: start %d: %s\n", round, why.c_str());
        return std::nullopt;
    };
    auto session = AppPageSession::start(options);
    if (!session.ok()) return fail(session.error().message());
    WebDriverClient& driver = (*session)->driver();
    if (auto st = (*session)->wait_first_view(); !st.ok()) return fail(st.error().message());
    vantorel::webdriver::WizardChoices choices;
    choices.scope = "picked";  // nothing picked: the run indexes nothing meanwhile
    choices.theme = "system";
    choices.shots = fresh.dir / "shots";
    vantorel::webdriver::WizardRun run;
    if (auto st = vantorel::webdriver::run_to_hotkey_step(driver, choices, run); !st.ok())
        return fail(st.error().message());
    auto drawn = driver.execute_async(kHotkeyStepDrawnScript, 15s);
    if (!drawn.ok() || *drawn != true) return fail("the hot-key step was never drawn");
    auto watching = driver.execute(kHotkeyWatchScript);
    if (!watching.ok() || *watching != "waiting") return fail("the hot-key step was not waiting");
    const fs::path logs = fresh.dir / "data" / "com.vantorel.app" / "logs";
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (!vantorel::webdriver::press_keys("alt+space").ok()) return fail("xdotool failed");
        if (driver.wait_until("return window.__vnHotkeyWatch.painted !== null;", 5s).ok()) break;
    }
    auto times = driver.execute("return window.__vnHotkeyWatch;");
    if (!times.ok() || !(*times)["painted"].is_number() || !(*times)["raw"].is_number() ||
        !(*times)["changed"].is_number())
        return fail("the press never reached the step");
    double hotkey = 0;
    for (int i = 0; i < 40 && hotkey == 0; ++i) {
        for (const auto& stamp : vantorel::webdriver::read_latency_stamps(logs))
            if (stamp.what == "hotkey") hotkey = static_cast<double>(stamp.micros) / 1000.0;
        if (hotkey == 0) std::this_thread::sleep_for(100ms);
    }
    if (hotkey == 0) return fail("the log holds no hot-key stamp");
    return WizardPress{(*times)["raw"].get<double>() - hotkey,
                       (*times)["changed"].get<double>() - hotkey,
                       (*times)["painted"].get<double>() - hotkey};
}

// The update part's package: 50 MB that do not compress, opening as an executable does.
std::string update_package() {
    std::string bytes(kUpdatePackageBytes, '\0');
    uint64_t x = 0x9e3779b97f4a7c15u;
    for (size_t i = 0; i < bytes.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes[i] = static_cast<char>(x);
    }
    bytes.replace(0, 4,
                  "\x7f"
                  "ELF");
    return bytes;
}

// A copy of the application's executable at `to`, as an install replaces it.
bool copy_app_program(const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    return fs::copy_file(VANTOREL_APP_PROGRAM, to, fs::copy_options::overwrite_existing, ec) && !ec;
}

// Clicks Install now on the main window's update card and watches for "Update ready" in the
// page: the click, the text's arrival in the document, and the second frame after it, on the
// real-time clock (as the application's log lines are stamped).
constexpr const char* kUpdateInstallScript = R"JS(
  const card = document.querySelector('[data-vn-update-card]');
  const button = card && [...card.querySelectorAll('button')]
    .find((b) => b.innerText.trim() === 'Install now');
  if (!button) return false;
  const w = { clicked: null, seen: null, frame: null, painted: null };
  const ready = () =>
    document.querySelector('[data-vn-update-ready]')?.innerText.trim() === 'Update ready: v' + VERSION;
  const observer = new MutationObserver(() => {
    if (w.painted !== null || !ready()) return;
    observer.disconnect();
    w.seen = performance.timeOrigin + performance.now();
    requestAnimationFrame(() => {
      w.frame = performance.timeOrigin + performance.now();
      requestAnimationFrame(() => { w.painted = performance.timeOrigin + performance.now(); });
    });
  });
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });
  window.__vnUpdateWatch = w;
  w.clicked = performance.timeOrigin + performance.now();
  button.click();
  return true;)JS";

// An install's milliseconds: in all, and its parts (for the page: from the click to the
// updater's "downloaded and verified" log line, from there to its "installed" line, from there
// to "Update ready" in the document, and from there to its frame drawn).
struct InstallTimes {
    double total = 0, download = 0, install = 0, reply = 0, first_frame = 0, drawn = 0;
    double idle_frames = 0;  // two frames of the page at rest, before the click
};

// The real-time stamp, in Unix milliseconds, of the first line of `log` that holds `text`.
std::optional<double> log_stamp_ms(const std::string& log, const std::string& text) {
    const size_t at = log.find(text);
    if (at == std::string::npos) return std::nullopt;
    const size_t line = log.rfind('\n', at);
    const size_t start = line == std::string::npos ? 0 : line + 1;
    auto t =
        vantorel::parse_rfc3339(std::string_view(log).substr(start, log.find(' ', start) - start));
    if (!t) return std::nullopt;
    return static_cast<double>(vantorel::unix_millis(*t));
}

// One start from a copy of the application with the feed's origin and key: Install now to
// "Update ready" drawn, once the copy holds the package.
std::optional<InstallTimes> page_install(int round, const Json& feed, const std::string& package) {
    Home fresh;
    auto fail = [round](const std::string& why) {
        std::fprintf(stderr, "update: start %d: %s\n", round, why.c_str());
        return std::nullopt;
    };
    const fs::path program = fresh.dir / "bin" / "vantorel";
    if (!copy_app_program(program)) return fail("cannot copy the application");
    vantorel::webdriver::AppPageOptions options;
    options.binary = program;
    options.scratch = fresh.dir / "session";
    options.offline = true;
    options.env = home_env(fresh.dir);
    // A finished first-run setup, so the main window shows its views and the card.
    std::vector<std::string> setting = {"env"};
    for (const auto& [k, v] : options.env) setting.push_back(k + "=" + v);
    setting.insert(setting.end(),
                   {VANTOREL_DEV_PROGRAM, "db", "setting", "--data-dir",
                    (fresh.dir / "data" / "com.vantorel.app").string(), "setup_completed", "1"});
    if (!vantorel::bench::time_program(setting)) return fail("cannot prepare the data folder");
    options.env["VANTOREL_UPDATE_ORIGIN"] = feed["origin"].get<std::string>();
    options.env["VANTOREL_UPDATE_PUBKEY"] = feed["pubkey"].get<std::string>();
    auto session = AppPageSession::start(options);
    if (!session.ok()) return fail(session.error().message());
    WebDriverClient& driver = (*session)->driver();
    // The main window's first automatic check comes 5 s after the start.
    if (!driver.wait_for_selector("[data-vn-update-card]", 90s).ok())
        return fail("no update card\n" + (*session)->output());
    (void)(*session)->settle();
    // Two frames of the page at rest, for the drawing time beside the install's.
    auto idle = driver.execute_async(
        "const t = performance.now(); requestAnimationFrame(() => requestAnimationFrame(() => "
        "done(performance.now() - t)));",
        10s);
    std::string script = kUpdateInstallScript;
    script.replace(script.find("VERSION"), 7, "'" + std::string(kUpdateVersion) + "'");
    auto pressed = driver.execute(script);
    if (!pressed.ok() || *pressed != true) return fail("no Install now on the card");
    if (!driver.wait_until("return window.__vnUpdateWatch.painted !== null;", 180s).ok())
        return fail("no \"Update ready\"\n" + (*session)->output());
    auto times = driver.execute("return window.__vnUpdateWatch;");
    if (!times.ok() || !(*times)["painted"].is_number()) return fail("no times");
    auto installed = vantorel::read_file_bounded(program, kUpdatePackageBytes + 1);
    if (!installed || *installed != package) return fail("the copy does not hold the package");
    if (!report_console_errors(**session, "update")) return std::nullopt;
    const double clicked = (*times)["clicked"].get<double>();
    const double painted = (*times)["painted"].get<double>();
    const std::string log = app_log(fresh.dir / "data" / "com.vantorel.app");
    const std::string version = std::string("[updater] version ") + kUpdateVersion;
    auto downloaded = log_stamp_ms(log, version + " downloaded and verified");
    auto installed_at = log_stamp_ms(log, version + " installed over");
    if (!downloaded || !installed_at) return fail("the log holds no updater lines");
    const double seen = (*times)["seen"].get<double>();
    const double frame = (*times)["frame"].get<double>();
    return InstallTimes{painted - clicked,
                        *downloaded - clicked,
                        *installed_at - *downloaded,
                        seen - *installed_at,
                        frame - seen,
                        painted - seen,
                        idle.ok() && idle->is_number() ? idle->get<double>() : 0.0};
}

// The updater's own install of the same offer, in this process: its check (untimed), then
// the download and the install (download_and_install's two steps) into a copy of the same
// executable.
std::optional<InstallTimes> updater_install(const Json& feed, const std::string& package) {
    Home fresh;
    vantorel::UpdaterOptions o;
    o.endpoint = feed["endpoint"].get<std::string>();
    o.pubkey = feed["pubkey"].get<std::string>();
    o.current_version = vantorel::app_context().version;
    o.executable = fresh.dir / "bin" / "vantorel";
    o.updates_dir = fresh.dir / "updates";
    if (!copy_app_program(o.executable)) return std::nullopt;
    vantorel::Updater updater(o);
    auto offered = updater.check();
    if (!offered || !offered->is_object()) {
        std::fprintf(stderr, "update: the updater's check: %s\n",
                     offered ? "nothing offered" : offered.error().message().c_str());
        return std::nullopt;
    }
    const auto rid = (*offered)["rid"].get<uint64_t>();
    const auto since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
            .count();
    };
    InstallTimes times;
    auto start = std::chrono::steady_clock::now();
    vantorel::Status st = updater.download(rid, [](const Json&) {});
    times.download = since(start);
    if (st) {
        start = std::chrono::steady_clock::now();
        st = updater.install(rid);
        times.install = since(start);
    }
    times.total = times.download + times.install;
    updater.close(rid);
    if (!st) {
        std::fprintf(stderr, "update: the updater's install: %s\n", st.error().message().c_str());
        return std::nullopt;
    }
    auto installed = vantorel::read_file_bounded(o.executable, kUpdatePackageBytes + 1);
    if (!installed || *installed != package) return std::nullopt;
    return times;
}

int update() {
    Home feed_dir;
    const std::string package = update_package();
    const fs::path package_file = feed_dir.dir / "vantorel";
    if (!vantorel::write_file_atomic(package_file, package, 0755)) {
        std::fprintf(stderr, "update: cannot write the package\n");
        return 1;
    }
    vantorel::testing::ServedFeed served(
        VANTOREL_DEV_PROGRAM, {"--package", package_file.string(), "--version", kUpdateVersion});
    auto feed = vantorel::parse_json(served.first_line());
    if (!feed.ok() || !feed->is_object()) {
        std::fprintf(stderr, "update: no feed: %s\n", served.first_line().c_str());
        return 1;
    }
    std::vector<double> ratio;
    std::vector<InstallTimes> pages, owns;
    for (int i = 0; i < kUpdateStarts; ++i) {
        auto page = page_install(i + 1, *feed, package);
        auto own = updater_install(*feed, package);
        if (!page || !own) return 1;
        pages.push_back(*page);
        owns.push_back(*own);
        ratio.push_back(page->total / std::max(0.1, own->total));
    }
    const auto p50 = [](const std::vector<InstallTimes>& v, double InstallTimes::*part) {
        std::vector<double> values;
        for (const auto& t : v) values.push_back(t.*part);
        return median(values);
    };
    std::printf(
        "update: %d starts, a %zu MB package: Install now to \"Update ready\" drawn p50 %.1f ms "
        "(download %.1f, install %.1f, reply to the page %.1f, drawn %.1f of which %.1f to the "
        "first frame; two frames at rest %.1f); the updater's own p50 %.1f ms "
        "(download %.1f, install %.1f)\n",
        kUpdateStarts, kUpdatePackageBytes >> 20, p50(pages, &InstallTimes::total),
        p50(pages, &InstallTimes::download), p50(pages, &InstallTimes::install),
        p50(pages, &InstallTimes::reply), p50(pages, &InstallTimes::drawn),
        p50(pages, &InstallTimes::first_frame), p50(pages, &InstallTimes::idle_frames),
        p50(owns, &InstallTimes::total), p50(owns, &InstallTimes::download),
        p50(owns, &InstallTimes::install));
    const double r = median(ratio);
    std::printf("update: install ratio p50 %.2f, max %.2f (target <= %.1f at p50): %s\n", r,
                quantile(ratio, 1.0), kUpdateTarget, r <= kUpdateTarget ? "met" : "NOT met");
    return r <= kUpdateTarget ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> parts;
    int loads = 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--loads=", 8) == 0) {
            loads = std::max(1, std::atoi(argv[i] + 8));
        } else if (std::strcmp(argv[i], "first-paint") == 0 || std::strcmp(argv[i], "home") == 0 ||
                   std::strcmp(argv[i], "search") == 0 || std::strcmp(argv[i], "pdf") == 0 ||
                   std::strcmp(argv[i], "settings") == 0 || std::strcmp(argv[i], "overlay") == 0 ||
                   std::strcmp(argv[i], "duplicates") == 0 ||
                   std::strcmp(argv[i], "preview") == 0 || std::strcmp(argv[i], "tray") == 0 ||
                   std::strcmp(argv[i], "wizard") == 0 || std::strcmp(argv[i], "update") == 0 ||
                   std::strcmp(argv[i], "chat") == 0) {
            parts.push_back(argv[i]);
        } else {
            std::fprintf(
                stderr,
                "usage: bench_pages [first-paint] [home] [search] [overlay] [pdf] [settings] "
                "[duplicates] [preview] [tray] [wizard] [update] [chat] [--loads=N]\n");
            return 1;
        }
    }
    if (parts.empty())
        parts = {"first-paint", "home",       "search",  "overlay", "pdf",
                 "settings",    "duplicates", "preview", "tray"};
    const auto wants = [&](const char* part) {
        return std::find(parts.begin(), parts.end(), part) != parts.end();
    };

    print_bundle_sizes();
    Home scratch;
    vantorel::webdriver::AppPageOptions options;
    options.binary = VANTOREL_APP_PROGRAM;
    options.scratch = scratch.dir / "session";
    options.offline = true;
    options.env = home_env(scratch.dir);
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
    const fs::path app_dir = scratch.dir / "data" / "com.vantorel.app";
    if (wants("search") || wants("overlay") || wants("pdf")) {
        // The searched folder, indexed before the start as a user's earlier runs left it.
        std::vector<std::string> index = {"env"};
        for (const auto& [k, v] : options.env) index.push_back(k + "=" + v);
        index.insert(index.end(),
                     {VANTOREL_DEV_PROGRAM, "index", "--data-dir", app_dir.string(), kDocFolder});
        std::printf("indexing %s ...\n", kDocFolder);
        std::fflush(stdout);
        auto t = vantorel::bench::time_program(index, scratch.dir / "index.jsonl");
        if (!t) {
            std::fprintf(stderr, "cannot index %s\n", kDocFolder);
            return 1;
        }
        std::printf("indexed %s in %.1f s\n", kDocFolder, t->wall);
    }
    if (wants("settings") && !write_log_folder(app_dir / "logs")) {
        std::fprintf(stderr, "cannot write the log folder\n");
        return 1;
    }
    if (wants("duplicates")) {
        const fs::path pairs = scratch.dir / "duplicate-pairs";
        std::vector<std::string> index = {"env"};
        for (const auto& [k, v] : options.env) index.push_back(k + "=" + v);
        index.insert(index.end(), {VANTOREL_DEV_PROGRAM, "index", "--data-dir", app_dir.string(),
                                   pairs.string()});
        if (!write_duplicate_pairs(pairs, kDuplicatePairs) ||
            !vantorel::bench::time_program(index, scratch.dir / "index-pairs.jsonl")) {
            std::fprintf(stderr, "cannot write or index the duplicate pairs\n");
            return 1;
        }
        std::printf("indexed %d identical pairs\n", kDuplicatePairs);
    }
    const fs::path preview_dir = scratch.dir / "preview-text";
    if (wants("preview")) {
        std::vector<std::string> index = {"env"};
        for (const auto& [k, v] : options.env) index.push_back(k + "=" + v);
        index.insert(index.end(), {VANTOREL_DEV_PROGRAM, "index", "--data-dir", app_dir.string(),
                                   preview_dir.string()});
        if (!write_preview_files(preview_dir) ||
            !vantorel::bench::time_program(index, scratch.dir / "index-preview.jsonl")) {
            std::fprintf(stderr, "cannot write or index the preview files\n");
            return 1;
        }
    }
    if (wants("chat")) {
        const fs::path notes = scratch.dir / "chat-notes";
        std::vector<std::string> index = {"env"};
        for (const auto& [k, v] : options.env) index.push_back(k + "=" + v);
        index.insert(index.end(), {VANTOREL_DEV_PROGRAM, "index", "--data-dir", app_dir.string(),
                                   notes.string()});
        std::vector<std::string> profile = {"env"};
        for (const auto& [k, v] : options.env) profile.push_back(k + "=" + v);
        profile.insert(profile.end(), {VANTOREL_DEV_PROGRAM, "db", "setting", "--data-dir",
                                       app_dir.string(), "performance_profile", "balanced"});
        // A start after the first keeps the stored profile instead of choosing one again.
        std::vector<std::string> launched = profile;
        launched.resize(launched.size() - 2);
        launched.insert(launched.end(), {"has_launched_before", "1"});
        if (!write_chat_notes(notes) || !cache_chat_model(app_dir / "models") ||
            !vantorel::bench::time_program(index, scratch.dir / "index-notes.jsonl") ||
            !vantorel::bench::time_program(profile) || !vantorel::bench::time_program(launched)) {
            std::fprintf(stderr, "cannot prepare the chat part's notes and model\n");
            return 1;
        }
    }
    // The wizard part's first starts come before the shared start: its hot-key step needs the
    // search hot key, which the running application would hold.
    int status = 0;
    if (wants("wizard")) status = wizard();
    // The update part starts copies of its own, with the feed's origin and key.
    if (wants("update")) status = std::max(status, update());
    if (std::all_of(parts.begin(), parts.end(),
                    [](const std::string& p) { return p == "wizard" || p == "update"; }))
        return status;
    auto session = AppPageSession::start(options);
    if (!session.ok()) {
        std::fprintf(stderr, "%s\n", session.error().message().c_str());
        return 1;
    }
    for (const auto& part : parts) {
        if (part == "first-paint") status = std::max(status, first_paint(**session, loads));
        if (part == "home") status = std::max(status, home(**session, app_dir));
        if (part == "search") status = std::max(status, search(**session, app_dir));
        if (part == "overlay") status = std::max(status, overlay(**session, app_dir));
        if (part == "pdf") status = std::max(status, pdf(**session, scratch.dir, loads));
        if (part == "settings") status = std::max(status, settings(**session, app_dir, loads));
        if (part == "duplicates")
            status = std::max(status, duplicates(**session, std::min(loads, 5)));
        if (part == "preview") status = std::max(status, preview(**session, preview_dir, loads));
        if (part == "tray") status = std::max(status, tray(**session, app_dir));
        if (part == "chat") status = std::max(status, chat(**session, app_dir));
    }
    return status;
}
