/*
 * Drives and times the search overlay by combining scripts run in its page, xdotool key presses
 * and stamps read back from the application's log. A show and a search follow one pattern: arm a
 * watcher object on the page, cause the event, wait until the watcher's last field is filled, then
 * re-read the log until the matching stamps are there. The watcher has to be armed first, because
 * it notes moments that cannot be recovered later. The session has one current page, so the order
 * of window switches matters as much as the order of scripts.
 */
#include "tools/webdriver/overlay_driver.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <thread>

#include "core/child_process.h"

namespace vantorel::webdriver {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// WebDriver's Escape key.
constexpr const char* kEscapeKey = "\xee\x80\x8c";

// Arms the page for the next show: the moment the rebuilt column's box holds the focus of a
// focused page, and two frames after it.
constexpr const char* kShowWatch = R"JS(
    const w = window.__vnShow = { painted: null, seen: false };
    const column = document.querySelector('[data-vn-search-column]');
    const step = () => {
      const box = document.querySelector('[data-vn-search-input="1"]');
      const rebuilt = document.querySelector('[data-vn-search-column]') !== column;
      if (!w.seen && rebuilt && box && document.activeElement === box && document.hasFocus()) {
        w.seen = true;
        requestAnimationFrame(() => requestAnimationFrame(() => {
          w.painted = performance.timeOrigin + performance.now();
        }));
        return;
      }
      if (!w.seen) requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
    return true;
)JS";

// Arms the page for the next Enter in the box: when it came, and when the frames that drew
// rows while a pass still ran, and the finished list, began.
constexpr const char* kSearchWatch = R"JS(
    window.__vnSearchWatch?.off?.();
    const w = window.__vnSearchWatch = { enter: null, keyword: null, full: null };
    const real = (t) => performance.timeOrigin + t;
    const root = document.querySelector('[data-vn-overlay]');
    const box = document.querySelector('[data-vn-search-input="1"]');
    const onKey = (e) => { if (e.key === 'Enter' && w.enter === null) w.enter = real(performance.now()); };
    box.addEventListener('keydown', onKey, { capture: true });
    const check = () => {
      if (w.enter === null) return;
      const rows = document.querySelectorAll('[data-vn-result-row], [data-vn-grid-cell]').length;
      const busy = root.hasAttribute('data-vn-busy');
      if (rows > 0 && busy && !w.keywordAsked) {
        w.keywordAsked = true;
        requestAnimationFrame((t) => { w.keyword = real(t); });
      }
      if (!busy && !w.fullAsked && !document.querySelector('[data-vn-enter-hint]') &&
          (rows > 0 || document.querySelector('[data-vn-empty-state]'))) {
        w.fullAsked = true;
        requestAnimationFrame((t) => { w.full = real(t); });
      }
    };
    const observer = new MutationObserver(check);
    observer.observe(root, { subtree: true, childList: true, attributes: true,
                             attributeFilter: ['data-vn-busy'] });
    w.off = () => { observer.disconnect(); box.removeEventListener('keydown', onKey, { capture: true }); };
    return true;
)JS";

// Divided as a double to keep the fraction: 1234567 micros give 1234.567 ms, the unit of the
// page's own times.
double ms_of(const LatencyStamp& s) {
    return static_cast<double>(s.micros) / 1000.0;
}

}  // namespace

// Drops spaces and lower-cases the rest, so "Alt + Space" becomes "alt+space"; nothing else is
// translated.
std::string xdotool_keys(const std::string& hotkey) {
    std::string out;
    for (char c : hotkey) {
        if (c == ' ') continue;
        // The cast matters for non-ASCII bytes: a negative char passed to tolower is undefined
        // behaviour.
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The main page must already be in the session, since its lookup may open no window; the overlay's
// lookup may open one. On success the session is left on the main page.
Result<OverlayDriver> OverlayDriver::attach(WebDriverClient& driver, fs::path logs) {
    VANTOREL_ASSIGN_OR_RETURN(std::string main, window_handle_of(driver, "main", 0));
    VANTOREL_ASSIGN_OR_RETURN(std::string overlay, window_handle_of(driver, "search", 1));
    VANTOREL_TRY(driver.switch_to_window(overlay));
    // A matching label only proves that the shell object exists, so the overlay's root element is
    // waited for separately.
    auto ready = driver.wait_until(
        "return document.readyState === 'complete' && "
        "!!document.querySelector('[data-vn-overlay]');",
        30s);
    if (!ready.ok())
        return make_error("the overlay page did not load: {}", ready.error().message());
    VANTOREL_TRY(driver.switch_to_window(main));
    return OverlayDriver(driver, main, overlay, std::move(logs));
}

Result<std::string> window_handle_of(WebDriverClient& driver, const std::string& label,
                                     int new_windows) {
    // A handle that cannot be switched to, or whose page gives no string label, counts as a
    // mismatch instead of ending the whole lookup.
    auto label_of = [&driver](const std::string& handle) -> std::string {
        if (!driver.switch_to_window(handle).ok()) return "";
        auto l = driver.execute("return window.__VANTOREL_SHELL__?.label ?? '';");
        return l.ok() && l->is_string() ? l->get<std::string>() : "";
    };
    VANTOREL_ASSIGN_OR_RETURN(std::vector<std::string> handles, driver.window_handles());
    for (const auto& h : handles)
        if (label_of(h) == label) return h;
    // A new window with another label is passed over and stays open. With two allowed and
    // "tray-popup" wanted, the first may turn out to be "search" and the second the match.
    for (int i = 0; i < new_windows; ++i) {
        VANTOREL_ASSIGN_OR_RETURN(std::string opened, driver.new_window());
        VANTOREL_TRY(driver.switch_to_window(opened));
        // The label is read once per new window, so the shell object has to exist by then; read
        // too early, the right window would be passed over.
        VANTOREL_TRY(driver.wait_until(
            "return document.readyState === 'complete' && !!window.__VANTOREL_SHELL__;", 30s));
        if (label_of(opened) == label) return opened;
    }
    return make_error("the session holds no page of the window \"{}\"", label);
}

bool window_visible(WebDriverClient& driver, const std::string& label) {
    // The label goes through dump_json to become a quoted, escaped JavaScript literal. Both
    // promise outcomes call done, so a rejected command ends the script at once instead of running
    // into the ten seconds.
    auto v = driver.execute_async(
        "window.__VANTOREL_SHELL__.invoke('plugin:window|is_visible', "
        "{label: " +
            dump_json(Json(label)) + "}).then((v) => done(v === true), () => done(false));",
        10s);
    // A rejected command, a timeout and a driver error all read as not visible, so false does not
    // prove that the window is hidden.
    return v.ok() && v->is_boolean() && v->get<bool>();
}

bool OverlayDriver::visible() {
    return window_visible(*driver_, "search");
}

// Reads every matching file from the start on each call, which is how the polling callers get to
// see lines written since their last round.
std::vector<LatencyStamp> read_latency_stamps(const fs::path& logs) {
    std::vector<fs::path> files;
    // With an error code, a missing or unreadable folder gives an empty range instead of an
    // exception, and so an empty list.
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(logs, ec))
        if (f.path().filename().string().starts_with("vantorel.log.")) files.push_back(f.path());
    // Directory order is unspecified. Callers look for the newest stamp from the back, so the
    // files must be in name order before their lines are joined.
    std::sort(files.begin(), files.end());
    std::vector<LatencyStamp> out;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        LatencyStamp s;
        for (std::string line; std::getline(in, line);)
            if (parse_latency_stamp(line, s)) out.push_back(s);
    }
    return out;
}

std::vector<LatencyStamp> OverlayDriver::stamps() const {
    return read_latency_stamps(logs_);
}

Result<ShowTimes> OverlayDriver::show_by_hotkey(const std::string& keys,
                                                std::chrono::milliseconds timeout) {
    VANTOREL_TRY(to_overlay());
    // The script remembers the search column present now and takes a different element as the sign
    // of a rebuild. Armed after the press, it could remember the new column and wait in vain.
    VANTOREL_TRY(driver_->execute(kShowWatch));
    VANTOREL_TRY(to_main());
    // A synthetic press now and then never reaches the X server's passive grab (right after
    // the driver switched windows, say); a press that showed the overlay is never repeated.
    bool shown = false;
    // Up to three presses, each followed by up to forty checks 100 ms apart, so about four seconds
    // pass before a press is repeated.
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
        auto pressed = run_child({"xdotool", "key", keys}, ChildOptions{1 << 16, 10s});
        // Only a press that ran without effect is repeated; xdotool failing to run, or exiting
        // with an error, ends the show at once.
        if (!pressed.ok() || pressed->exit_code != 0) return Error("xdotool failed");
        for (int i = 0; i < 40 && !shown; ++i) {
            shown = visible();
            if (!shown) std::this_thread::sleep_for(100ms);
        }
    }
    if (!shown) return Error("the hot key never showed the overlay");
    VANTOREL_TRY(to_overlay());
    auto painted = driver_->wait_until("return window.__vnShow.painted !== null;", timeout);
    ShowTimes t;
    // Asked afresh after the wait: the watcher saw the focus at one moment, and the page may have
    // moved it since.
    auto focused = driver_->execute(
        "return document.activeElement?.getAttribute('data-vn-search-input') === '1';");
    t.input_focused = focused.ok() && focused->is_boolean() && focused->get<bool>();
    if (!painted.ok())
        return make_error("the overlay's box never took the focus: {}", painted.error().message());
    auto when = driver_->execute("return window.__vnShow.painted;");
    if (!when.ok() || !when->is_number()) return Error("no paint time");
    t.painted_ms = when->get<double>();
    // The log writer may still hold the newest lines.
    for (int i = 0; i < 40; ++i) {
        const auto all = stamps();
        // Searched from the back, because earlier shows left hotkey stamps of their own in the
        // same log.
        auto hotkey = std::find_if(all.rbegin(), all.rend(),
                                   [](const LatencyStamp& s) { return s.what == "hotkey"; });
        if (hotkey != all.rend()) {
            t.hotkey_ms = ms_of(*hotkey);
            // The base of a reverse iterator is the element after the one found. With six stamps
            // and the hotkey at index 3, the scan covers indexes 4 and 5, which were logged after
            // the press.
            for (auto it = hotkey.base(); it != all.end(); ++it) {
                if (it->detail != "window=search") continue;
                // The test for zero keeps the first map and the first focus-in after the hot key;
                // later ones are ignored.
                if (it->what == "map" && t.mapped_ms == 0) t.mapped_ms = ms_of(*it);
                if (it->what == "focus-in" && t.focus_in_ms == 0) t.focus_in_ms = ms_of(*it);
            }
            if (t.mapped_ms > 0 && t.focus_in_ms > 0) return t;
        }
        // Cleared before the next round, or the tests for zero would keep a value found after an
        // older hotkey stamp once a newer one appears.
        t.mapped_ms = t.focus_in_ms = 0;
        std::this_thread::sleep_for(100ms);
    }
    return Error("the log holds no hot-key, map and focus-in stamps for this show");
}

// Escape is sent in the overlay's page, while visibility is then polled through the main page for
// about five seconds. Success ends on the overlay's page, a timeout on the main page.
Status OverlayDriver::hide() {
    VANTOREL_TRY(to_overlay());
    auto box = driver_->find_element("[data-vn-search-input=\"1\"]");
    if (!box.ok()) return Error("the overlay has no search box");
    VANTOREL_TRY(driver_->send_keys(*box, kEscapeKey));
    VANTOREL_TRY(to_main());
    for (int i = 0; i < 50; ++i) {
        if (!visible()) return to_overlay();
        std::this_thread::sleep_for(100ms);
    }
    return Error("Escape did not hide the overlay");
}

Result<SearchTimes> OverlayDriver::search(const std::string& text,
                                          std::chrono::milliseconds timeout) {
    VANTOREL_TRY(to_overlay());
    // The watcher ignores changes until it sees Enter, so emptying the box below is not taken for
    // a result. Arming also switches off a watcher left by an earlier search.
    VANTOREL_TRY(driver_->execute(kSearchWatch));
    // Emptied as typing would (the page hears the change), then typed.
    VANTOREL_TRY(driver_->execute(
        "const e = document.querySelector('[data-vn-search-input=\"1\"]');"
        "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, '');"
        "e.dispatchEvent(new Event('input', { bubbles: true }));"
        "return true;"));
    auto box = driver_->find_element("[data-vn-search-input=\"1\"]");
    if (!box.ok()) return Error("the overlay has no search box");
    VANTOREL_TRY(driver_->send_keys(*box, text + kEnterKey));
    // The last field is filled once the overlay is no longer busy and shows rows or its empty
    // state, so a search without hits ends too.
    auto done = driver_->wait_until("return window.__vnSearchWatch.full !== null;", timeout);
    if (!done.ok())
        return make_error("the search for \"{}\" did not end: {}", text, done.error().message());
    // Times and rows are read in one script, so both describe the same state of the page.
    auto times = driver_->execute(
        "const w = window.__vnSearchWatch; w.off();"
        "return { enter: w.enter, keyword: w.keyword, full: w.full,"
        "  results: Array.from(document.querySelectorAll('[data-vn-result-row]')).map((r) => ({"
        "    filename: r.querySelector('[data-vn-row-name]')?.innerText.trim() ?? null,"
        "    match_type: r.getAttribute('data-vn-match') })) };");
    if (!times.ok() || !(*times)["enter"].is_number()) return Error("no search times");
    SearchTimes t;
    t.enter_ms = (*times)["enter"].get<double>();
    // Null when no rows were seen while the overlay was busy, which is reported as 0.
    t.keyword_ms = (*times)["keyword"].is_number() ? (*times)["keyword"].get<double>() : 0;
    t.full_ms = (*times)["full"].get<double>();
    t.results = (*times)["results"];
    // The bodies of this search: the search commands that began after Enter, each from its
    // start stamp to its end stamp.
    for (int i = 0; i < 40; ++i) {
        std::vector<double> starts, bodies;
        for (const auto& s : stamps()) {
            // One millisecond of slack between the two clocks: with Enter at 5000.0, a stamp at
            // 4999.2 still counts and one at 4998.9 does not.
            if (s.detail != "name=search" || ms_of(s) < t.enter_ms - 1) continue;
            if (s.what == "command-start") starts.push_back(ms_of(s));
            // The nth end is paired with the nth start, which relies on bodies ending in the order
            // they began. Starts at 100 and 130 with ends at 120 and 190 give 20 and 60. An end
            // with no unpaired start before it is skipped.
            if (s.what == "command-end" && bodies.size() < starts.size())
                bodies.push_back(ms_of(s) - starts[bodies.size()]);
        }
        // Unequal counts mean that a body is still running or its end has not reached the log, so
        // the log is read again.
        if (!starts.empty() && bodies.size() == starts.size()) {
            t.bodies_ms = std::move(bodies);
            return t;
        }
        std::this_thread::sleep_for(100ms);
    }
    return Error("the log holds no finished search bodies for this search");
}

}  // namespace vantorel::webdriver
