/*
 * Shows the tray pop-up through the shell's command, times how soon its card holds fresh state,
 * and reads what the card says. A show hides a pop-up that is already up, arms an observer in its
 * page, gives the command from the main page, waits in the pop-up's page for the drawn frames, and
 * then searches the log for the matching stamps. Reading the card is separate and shows nothing
 * itself, so it reports whatever the page holds at that time.
 */
#include "tools/webdriver/tray_driver.h"

#include <algorithm>
#include <thread>

#include "tools/webdriver/overlay_driver.h"

namespace vantorel::webdriver {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Brings stamps to the page's unit with the fraction kept: 2500 micros give 2.5 ms.
double tray_ms_of(const LatencyStamp& s) {
    return static_cast<double>(s.micros) / 1000.0;
}

// Set on the pop-up's page before a show: when the card's focus re-reads came back, and the
// time of the second frame after that.
constexpr const char* kTrayShowWatch = R"JS(
  const card = document.querySelector('[data-vn-page="tray-popup"]');
  const before = card ? card.getAttribute('data-vn-tray-fresh') : null;
  const w = { fresh: null, painted: null };
  const observer = new MutationObserver(() => {
    if (card.getAttribute('data-vn-tray-fresh') === before || w.fresh !== null) return;
    observer.disconnect();
    w.fresh = performance.timeOrigin + performance.now();
    requestAnimationFrame(() => requestAnimationFrame(() => {
      w.painted = performance.timeOrigin + performance.now();
    }));
  });
  if (card) observer.observe(card, { attributes: true, attributeFilter: ['data-vn-tray-fresh'] });
  window.__vnTrayShow = w;
  return !!card;)JS";

}  // namespace

Result<TrayDriver> TrayDriver::attach(WebDriverClient& driver, fs::path logs) {
    VANTOREL_ASSIGN_OR_RETURN(std::string main, window_handle_of(driver, "main", 0));
    // Two windows are allowed because the first one handed over may be the overlay's.
    auto tray = window_handle_of(driver, "tray-popup", 2);
    if (!tray.ok()) return Error("the session was never handed the tray pop-up's page");
    VANTOREL_TRY(driver.switch_to_window(*tray));
    // The label is known before the card is necessarily drawn, so the status element is waited for
    // as well.
    VANTOREL_TRY(driver.wait_for_selector("[data-vn-tray-status]", 30s));
    VANTOREL_TRY(driver.switch_to_window(main));
    return TrayDriver(driver, main, *tray, std::move(logs));
}

bool TrayDriver::visible() {
    return window_visible(*driver_, "tray-popup");
}

Result<TrayShowTimes> TrayDriver::show(std::chrono::milliseconds timeout) {
    // A pop-up already shown keeps its focus and re-reads nothing: hidden first.
    VANTOREL_TRY(to_main());
    if (visible()) {
        VANTOREL_TRY(driver_->execute_async(
            "window.__VANTOREL_SHELL__.invoke('hide_tray_popup').then(() => done(true), () => "
            "done(false));",
            10s));
        // The command's answer is not taken as proof that the window is gone; visibility is polled
        // up to fifty times, 50 ms apart.
        for (int i = 0; i < 50 && visible(); ++i) std::this_thread::sleep_for(50ms);
    }
    VANTOREL_TRY(to_tray());
    // Armed before the show, because the observer compares the card's freshness mark with its
    // value at this moment. Armed later, it could take the new value as the old one and never
    // fire.
    auto watching = driver_->execute(kTrayShowWatch);
    // Without a card nothing is observed and the paint time would stay null, so this fails now
    // rather than after the full timeout.
    if (!watching.ok() || *watching != true) return Error("the pop-up page has no card");
    VANTOREL_TRY(to_main());
    // A rejection is passed on as text, so any answer other than true is a failed command and its
    // reason reaches the error message. A failed driver call is told apart just below.
    auto shown = driver_->execute_async(
        "window.__VANTOREL_SHELL__.invoke('show_tray_popup')"
        ".then(() => done(true), (e) => done(String(e)));",
        10s);
    if (!shown.ok()) return shown.error();
    if (*shown != true) return make_error("show_tray_popup failed: {}", dump_json(*shown));
    VANTOREL_TRY(to_tray());
    // The paint time is set last, two frames after the fresh time, so waiting for it covers both.
    auto painted = driver_->wait_until("return window.__vnTrayShow.painted !== null;", timeout);
    if (!painted.ok())
        return make_error("the pop-up never showed fresh state: {}", painted.error().message());
    auto when = driver_->execute("return window.__vnTrayShow;");
    if (!when.ok() || !(*when)["painted"].is_number() || !(*when)["fresh"].is_number())
        return Error("no paint time");
    TrayShowTimes t;
    t.fresh_ms = (*when)["fresh"].get<double>();
    t.painted_ms = (*when)["painted"].get<double>();
    for (int i = 0; i < 40; ++i) {
        const auto all = read_latency_stamps(logs_);
        // The newest matching start is the one of this show; earlier shows left theirs further up
        // the log.
        auto start = std::find_if(all.rbegin(), all.rend(), [](const LatencyStamp& s) {
            return s.what == "command-start" && s.detail == "name=show_tray_popup";
        });
        if (start != all.rend()) {
            t.command_ms = tray_ms_of(*start);
            // Starts just after the command's stamp, so a focus-in from an earlier show cannot be
            // matched. If none follows yet, the next round reads the log again.
            for (auto it = start.base(); it != all.end(); ++it)
                if (it->what == "focus-in" && it->detail == "window=tray-popup") {
                    t.focus_in_ms = tray_ms_of(*it);
                    return t;
                }
        }
        std::this_thread::sleep_for(100ms);
    }
    return Error("the log holds no show_tray_popup and focus-in stamps for this show");
}

Result<Json> TrayDriver::facts() {
    VANTOREL_TRY(to_tray());
    // Only the six named buttons are kept, in document order, each as a triple of text, enabled
    // state and title. A missing card or status line gives null instead of an error.
    VANTOREL_ASSIGN_OR_RETURN(Json seen, driver_->execute(R"JS(
        const card = document.querySelector('[data-vn-page="tray-popup"]');
        const grid = Array.from(document.querySelectorAll('[data-vn-tray-button]'))
            .filter((b) => ['search', 'settings', 'mode', 'pause', 'stop', 'leave-mode']
                .includes(b.getAttribute('data-vn-tray-button')));
        return {
          status_line: document.querySelector('[data-vn-tray-status]')?.innerText.trim() ?? null,
          mode: card ? card.getAttribute('data-vn-tray-mode') : null,
          buttons: grid.map((b) => [b.innerText.trim(), !b.disabled, b.getAttribute('title') ?? '']),
        };)JS"));
    // The same key order for every reader.
    Json out = Json::object();
    out["status_line"] = seen["status_line"];
    out["mode"] = seen["mode"];
    out["buttons"] = Json::array();
    // Turns each triple into named fields: ["Pause", true, ""] becomes label "Pause", enabled true
    // and an empty title.
    for (const auto& b : seen["buttons"])
        out["buttons"].push_back(Json{{"label", b[0]}, {"enabled", b[1]}, {"title", b[2]}});
    return out;
}

}  // namespace vantorel::webdriver
