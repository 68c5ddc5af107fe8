// `vantorel-dev pages shot WINDOW --out FILE.png [--view VIEW] [--section SECTION]
// [--search TEXT] [--mode MODE] [--app PATH]`: starts the application over the data folder of
// the environment (XDG_DATA_HOME) under WebKitWebDriver, with a runtime folder of its own,
// opens VIEW (and the settings SECTION) of the main window or shows the overlay by its hot key
// (search), searches TEXT when asked, saves a screenshot and prints what the page shows as one
// JSON document; for the overlay also whether its box has the focus, the rows, and the moments
// of the show and the search read from the application's latency stamps; for the tray pop-up
// (shown as its status icon shows it) its status line, mode and buttons. The overlay needs a
// finished first-run setup.
// `vantorel-dev pages wizard --out-dir DIR [--scope S] [--folder DIR] [--theme T]`: a first
// start over a fresh data folder, run through the setup wizard; prints {"steps",
// "setup_completed", "folders", "pngs"}.
// `vantorel-dev pages ask --out FILE.png --question TEXT [--pin FILE_ID]`: asks TEXT in the
// overlay's chat (with the file pinned to its tab) and prints {"status", "answer",
// "citations", "followups", "timings_ms", "png", "console_errors"}. All need a display
// (xvfb-run -a); the overlay and its chat need a finished first-run setup.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/log_folders.h"
#include "tools/vantorel-dev/subcommand.h"
#include "tools/webdriver/app_page_session.h"
#include "tools/webdriver/chat_driver.h"
#include "tools/webdriver/overlay_driver.h"
#include "tools/webdriver/tray_driver.h"
#include "tools/webdriver/wizard_driver.h"

namespace vantorel::dev {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kCmdPagesUsage =
    "usage: vantorel-dev pages shot main|search|tray-popup --out FILE.png [--view VIEW] "
    "[--section SECTION] [--search TEXT [--preview ROW]] [--mode MODE] [--app PATH]";
const char* kHelp =
    "pages shot main|search|tray-popup --out FILE.png [--view VIEW] [--section SECTION] [--search "
    "TEXT\n"
    "                               [--preview ROW]] [--mode MODE] [--app PATH]\n"
    "                               a window under WebDriver (needs a display): its screenshot "
    "and what it shows (with a settings SECTION: its tabs, rows and models; with --preview: "
    "the previewer, pill, matches and summary of that row's preview; for the tray pop-up: its "
    "status line, mode and buttons)\n"
    "pages wizard --out-dir DIR [--scope S] [--folder DIR] [--theme T] [--app PATH]\n"
    "                               a first start run through the setup wizard (needs a display "
    "and a fresh data folder): its steps, setup flag, folders and screenshots\n"
    "pages ask --out FILE.png --question TEXT [--pin FILE_ID] [--app PATH]\n"
    "                               a question asked in the search overlay's chat (needs a "
    "display and a language model in the model cache): its answer, sources, follow-ups and "
    "the moments of its events and paint";

// A folder under the temporary folder, removed with everything in it when this ends.
class ScratchDir {
  public:
    static Result<ScratchDir> make() {
        std::string pattern = (fs::temp_directory_path() / "vantorel-pages-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return Error("cannot make a scratch folder");
        return ScratchDir(pattern);
    }
    ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ScratchDir(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    explicit ScratchDir(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

// The application built beside this program: <build>/tools/vantorel-dev/vantorel-dev and
// <build>/src/app/vantorel.
fs::path sibling_app() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return self.parent_path().parent_path().parent_path() / "src" / "app" / "vantorel";
}

// The application started for one command; the scratch folder outlives the session.
struct StartedApp {
    ScratchDir scratch;
    std::unique_ptr<webdriver::AppPageSession> session;
};

// Checks the display and the program (`app`, else the one built beside this), starts the
// application over the environment's data folder and waits for its first view.
Result<StartedApp> start_for_pages(const FlagResult& app) {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
        return Error("pages needs a display: run it under xvfb-run -a");
    const fs::path binary = app.present ? fs::path(app.value) : sibling_app();
    if (auto missing = missing_path_error(binary.string())) return Error(*missing);
    VANTOREL_ASSIGN_OR_RETURN(ScratchDir scratch, ScratchDir::make());
    webdriver::AppPageOptions options;
    options.binary = binary;
    options.scratch = scratch.path() / "session";
    VANTOREL_ASSIGN_OR_RETURN(auto session, webdriver::AppPageSession::start(options));
    if (auto st = session->wait_first_view(); !st.ok())
        return Error("no first view: " + st.error().message() + "\nThe application's output:\n" +
                     session->output());
    return StartedApp{std::move(scratch), std::move(session)};
}

Status open_view(webdriver::WebDriverClient& driver, const std::string& view) {
    const std::string current =
        "return document.querySelector('[data-vn-page]')?.getAttribute("
        "'data-vn-view') === " +
        dump_json(Json(view)) + ";";
    // A view whose code is a chunk of its own shows a loading line until the chunk arrives.
    const auto loaded = [&driver] {
        return driver.wait_until(
            "return !document.querySelector('[data-vn-view-container] [data-vn-part-loading]');",
            30s);
    };
    auto already = driver.execute(current);
    if (already.ok() && already->is_boolean() && already->get<bool>()) return loaded();
    auto nav = driver.find_element("[data-vn-nav=" + dump_json(Json(view)) + "]");
    if (!nav.ok()) {
        auto names = driver.execute(
            "return Array.from(document.querySelectorAll('[data-vn-nav]')).map(e => "
            "e.getAttribute('data-vn-nav'));");
        return make_error("the window has no view \"{}\" (views: {})", view,
                          names.ok() ? dump_json(*names) : "none");
    }
    VANTOREL_TRY(driver.click(*nav));
    VANTOREL_TRY(driver.wait_until(current, 10s));
    VANTOREL_TRY(loaded());
    // A view that loads on opening (a scan, a list) marks itself busy until it has its answer.
    return driver.wait_until(
        "return !document.querySelector('[data-vn-view-container] [aria-busy=\"true\"]');", 120s);
}

// Selects a section of the settings view and waits until its panel shows and nothing in it
// marks itself busy.
Status open_section(webdriver::WebDriverClient& driver, const std::string& section) {
    const std::string quoted = dump_json(Json(section));
    auto tab = driver.find_element("[data-vn-settings-tab=" + quoted + "]");
    if (!tab.ok()) {
        auto names = driver.execute(
            "return Array.from(document.querySelectorAll('[data-vn-settings-tab]')).map(e => "
            "e.getAttribute('data-vn-settings-tab'));");
        return make_error("the settings view has no section \"{}\" (sections: {})", section,
                          names.ok() ? dump_json(*names) : "none");
    }
    VANTOREL_TRY(driver.click(*tab));
    return driver.wait_until("return !!document.querySelector('[data-vn-settings-panel=" + quoted +
                                 "]:not([aria-busy=\"true\"])');",
                             10s);
}

// The settings view's tabs, its rows ({"label", "control", "value"}: the control a row holds
// and what it shows) and its model rows ({"key", "status"}).
Result<Json> settings_facts(webdriver::WebDriverClient& driver) {
    return driver.execute(R"JS(
        const panel = document.querySelector('[data-vn-settings-panel]');
        const tabs = Array.from(document.querySelectorAll('[data-vn-settings-tab]'))
            .map((t) => t.textContent.trim());
        const rows = Array.from(panel ? panel.querySelectorAll('[data-vn-setting-row]') : [])
            .map((row) => {
              const box = row.querySelector('[data-vn-row-control]');
              const sw = box && box.querySelector('[role="switch"]');
              const select = box && box.querySelector('select');
              const hotkey = box && box.querySelector('[data-vn-hotkey-display]');
              const radios = box ? Array.from(box.querySelectorAll('[role="radio"]')) : [];
              const button = box && box.querySelector('button');
              let control = 'none', value = null;
              if (sw) { control = 'switch'; value = sw.getAttribute('aria-checked') === 'true'; }
              else if (select) { control = 'select'; value = select.value; }
              else if (hotkey) { control = 'hotkey'; value = hotkey.textContent.trim(); }
              else if (radios.length) {
                control = 'choice';
                const on = radios.find((r) => r.getAttribute('aria-checked') === 'true');
                value = on ? on.getAttribute('data-vn-monitor') ?? on.textContent.trim() : null;
              } else if (button) { control = 'button'; value = button.textContent.trim(); }
              else if (box && box.textContent.trim()) { control = 'text'; value = box.textContent.trim(); }
              return { label: row.getAttribute('data-vn-setting-row'), control, value };
            });
        const models = Array.from(document.querySelectorAll('[data-vn-model-row]'))
            .map((m) => ({ key: m.getAttribute('data-vn-model-row'), status: m.getAttribute('data-state') }));
        return { tabs, rows, models };)JS");
}

Status search(webdriver::WebDriverClient& driver, const std::string& text) {
    auto box = driver.find_element("[data-vn-search-input=\"1\"]");
    if (!box.ok()) return Error("the view has no search box");
    VANTOREL_TRY(driver.send_keys(*box, text + webdriver::kEnterKey));
    // Done when the search no longer runs and rows are shown, the view says why there are
    // none, or the text stayed unsearched (the search failed).
    auto settled = driver.wait_until(
        "return !document.querySelector('[data-vn-radar]') && "
        "(document.querySelectorAll('[data-vn-result-row]').length > 0 || "
        "!!document.querySelector('[data-vn-empty-state], [data-vn-enter-hint]'));",
        30s);
    if (!settled.ok()) return Error("the search neither ended nor said why in 30 s");
    // Let a second, fuller pass replace the first rows.
    std::this_thread::sleep_for(500ms);
    return {};
}

// Selects result row `index` and waits for its preview pane; what the pane shows.
Result<Json> preview_facts(webdriver::WebDriverClient& driver, int index) {
    const std::string row = "[data-vn-result-row=\"" + std::to_string(index) + "\"]";
    auto element = driver.find_element(row);
    if (!element.ok()) return Error(fmt::format("there is no result row {}", index));
    if (auto st = driver.click(*element); !st.ok()) return st.error();
    if (auto st = driver.wait_for_selector("[data-vn-preview-pane]", 10s); !st.ok())
        return Error("the preview pane did not open");
    // The summary card waits 300 ms before it asks; give it the time to say something.
    std::this_thread::sleep_for(1500ms);
    return driver.execute(R"JS(
        const p = document.querySelector('[data-vn-preview-pane]');
        const pill = document.querySelector('[data-vn-match-pill]');
        const summary = document.querySelector('[data-vn-summary-text]');
        return {
          previewer: p.getAttribute('data-vn-previewer'),
          pill: pill ? pill.innerText.trim() : null,
          matches: Number(p.getAttribute('data-vn-match-count')),
          summary: summary ? summary.innerText.trim() : null,
        };)JS");
}

// Calls a command through the current page's bridge: its result, or its error text.
Result<Json> pages_call(webdriver::WebDriverClient& driver, const std::string& name,
                        const Json& args) {
    auto r = driver.execute_async("window.__VANTOREL_SHELL__.invoke(" + dump_json(Json(name)) +
                                  ", " + dump_json(args) +
                                  ").then((v) => done({ok: v ?? null}), (e) => done({error: "
                                  "String(e)}));");
    if (!r.ok()) return r.error();
    if (r->contains("error")) return Error((*r)["error"].get<std::string>());
    return (*r)["ok"];
}

// The saved search filters with `mode` in place of theirs, for the overlay's next show.
Status set_search_mode(webdriver::WebDriverClient& driver, const std::string& mode) {
    VANTOREL_ASSIGN_OR_RETURN(Json saved, pages_call(driver, "get_search_prefs", Json::object()));
    Json prefs = Json::object();
    if (saved.is_string()) {
        auto parsed = parse_json(saved.get<std::string>());
        if (parsed.ok() && parsed->is_object()) prefs = *parsed;
    }
    prefs["mode"] = mode;
    VANTOREL_TRY(pages_call(driver, "set_search_prefs", Json{{"prefs", dump_json(prefs)}}));
    return {};
}

Json rounded(double ms) {
    return std::round(ms * 10) / 10;
}

// Shows the overlay by its hot key, searches `text` when given, and adds what the overlay
// shows and when to `result`.
Status shoot_overlay(webdriver::AppPageSession& s, const FlagResult& text, const FlagResult& mode,
                     Json& result) {
    webdriver::WebDriverClient& driver = s.driver();
    VANTOREL_ASSIGN_OR_RETURN(fs::path logs, diagnostics::logs_dir());
    VANTOREL_ASSIGN_OR_RETURN(Json settings, pages_call(driver, "get_settings", Json::object()));
    const std::string hotkey = settings.value("hotkey", std::string("Alt+Space"));
    if (mode.present) VANTOREL_TRY(set_search_mode(driver, mode.value));
    VANTOREL_ASSIGN_OR_RETURN(auto overlay, webdriver::OverlayDriver::attach(driver, logs));
    VANTOREL_ASSIGN_OR_RETURN(auto shown, overlay.show_by_hotkey(webdriver::xdotool_keys(hotkey)));
    Json timings = {{"window_shown", rounded(shown.mapped_ms - shown.hotkey_ms)},
                    {"shown_and_focused", rounded(shown.painted_ms - shown.hotkey_ms)},
                    {"keyword_painted", nullptr},
                    {"full_painted", nullptr},
                    {"search_bodies", nullptr}};
    result["input_focused"] = shown.input_focused;
    result["results"] = Json::array();
    if (text.present) {
        VANTOREL_ASSIGN_OR_RETURN(auto found, overlay.search(text.value));
        if (found.keyword_ms > 0)
            timings["keyword_painted"] = rounded(found.keyword_ms - found.enter_ms);
        timings["full_painted"] = rounded(found.full_ms - found.enter_ms);
        Json bodies = Json::array();
        for (double b : found.bodies_ms) bodies.push_back(rounded(b));
        timings["search_bodies"] = bodies;
        result["results"] = found.results;
    }
    result["timings_ms"] = timings;
    return {};
}

// Shows the tray pop-up as its status icon does and adds what its card shows to `result`; the
// pop-up's page stays current for the screenshot.
Status shoot_tray(webdriver::AppPageSession& s, Json& result) {
    VANTOREL_ASSIGN_OR_RETURN(fs::path logs, diagnostics::logs_dir());
    VANTOREL_ASSIGN_OR_RETURN(auto tray, webdriver::TrayDriver::attach(s.driver(), logs));
    VANTOREL_TRY(tray.show());
    VANTOREL_ASSIGN_OR_RETURN(Json facts, tray.facts());
    for (const char* key : {"status_line", "mode", "buttons"}) result[key] = facts[key];
    return {};
}

int run_shot(std::vector<std::string> args) {
    FlagResult out = take_flag(args, "--out");
    FlagResult view = take_flag(args, "--view");
    FlagResult section = take_flag(args, "--section");
    FlagResult text = take_flag(args, "--search");
    FlagResult mode = take_flag(args, "--mode");
    FlagResult app = take_flag(args, "--app");
    FlagResult preview = take_flag(args, "--preview");
    for (const FlagResult* f : {&out, &view, &section, &text, &mode, &app, &preview})
        if (!f->error.empty()) return fail(f->error);
    if (!out.present || args.size() != 1) return fail(kCmdPagesUsage);
    if (section.present && (!view.present || view.value != "settings"))
        return fail("--section needs --view settings");
    int preview_row = -1;
    if (preview.present) {
        if (!text.present) return fail("--preview needs --search");
        try {
            size_t used = 0;
            preview_row = std::stoi(preview.value, &used);
            if (used != preview.value.size() || preview_row < 0) throw std::invalid_argument("");
        } catch (const std::exception&) {
            return fail("--preview takes a row number (0 is the first)");
        }
    }
    const bool overlay = args[0] == "search";
    const bool tray = args[0] == "tray-popup";
    if (args[0] != "main" && !overlay && !tray)
        return fail("unknown window \"" + args[0] + "\" (windows: main, search, tray-popup)");
    if ((overlay || tray) && (view.present || preview.present))
        return fail("--view and --preview are for the main window");
    if (tray && (text.present || mode.present))
        return fail("--search and --mode are for the search window");
    if (!overlay && mode.present) return fail("--mode is for the search window");
    if (mode.present && mode.value != "hybrid" && mode.value != "semantic" &&
        mode.value != "keyword" && mode.value != "exact")
        return fail("unknown mode \"" + mode.value + "\" (hybrid, semantic, keyword, exact)");
    auto started = start_for_pages(app);
    if (!started.ok()) return fail(started.error().message());
    webdriver::AppPageSession& s = *started->session;
    auto failed = [&](const std::string& what) {
        return fail(what + "\nThe application's output:\n" + s.output());
    };
    Json extra = Json::object();
    if (overlay) {
        if (auto st = shoot_overlay(s, text, mode, extra); !st.ok())
            return failed(st.error().message());
    }
    if (tray) {
        if (auto st = shoot_tray(s, extra); !st.ok()) return failed(st.error().message());
    }
    if (view.present) {
        if (auto st = open_view(s.driver(), view.value); !st.ok())
            return fail(st.error().message());
    }
    if (section.present) {
        if (auto st = open_section(s.driver(), section.value); !st.ok())
            return fail(st.error().message());
    }
    if (text.present && !overlay) {
        if (auto st = search(s.driver(), text.value); !st.ok()) return fail(st.error().message());
    }
    Json previewed;
    if (preview_row >= 0) {
        auto facts = preview_facts(s.driver(), preview_row);
        if (!facts.ok()) return fail(facts.error().message());
        previewed = *facts;
    }
    if (auto st = s.settle(); !st.ok())
        return fail("the page never came to rest: " + st.error().message());
    if (auto st = s.driver().screenshot(out.value); !st.ok()) return fail(st.error().message());
    auto facts = s.page_facts();
    if (!facts.ok()) return fail(facts.error().message());

    Json result = Json::object();
    result["window"] = (*facts)["window"];
    result["view"] = (*facts)["view"];
    result["png"] = fs::absolute(out.value).string();
    result["theme"] = (*facts)["theme"];
    result["headings"] = (*facts)["headings"];
    result["status"] = (*facts)["status"];
    result["rows"] = (*facts)["rows"];
    if (text.present) result["first_row"] = (*facts)["first_row"];
    if (preview_row >= 0)
        for (const char* key : {"previewer", "pill", "matches", "summary"})
            result[key] = previewed[key];
    if (section.present) {
        // The settings rows take the place of the result-row count.
        auto settings = settings_facts(s.driver());
        if (!settings.ok()) return fail(settings.error().message());
        result["tabs"] = (*settings)["tabs"];
        result["rows"] = (*settings)["rows"];
        result["models"] = (*settings)["models"];
    }
    result["console_errors"] = s.console_errors();
    result["first_view_ms"] = (*facts)["first_view_ms"];
    for (auto& [k, v] : extra.items()) result[k] = v;
    print_json(result);
    return 0;
}

const char* kWizardUsage =
    "usage: vantorel-dev pages wizard --out-dir DIR [--scope whole_pc|home|picked] "
    "[--folder DIR] [--theme light|dark|system] [--app PATH]";

// A first start over the data folder of the environment, run through the wizard as a user
// would; prints the steps passed, the setup flag, the folders added and the screenshots.
int run_wizard(std::vector<std::string> args) {
    FlagResult out_dir = take_flag(args, "--out-dir");
    FlagResult scope = take_flag(args, "--scope");
    FlagResult folder = take_flag(args, "--folder");
    FlagResult theme = take_flag(args, "--theme");
    FlagResult app = take_flag(args, "--app");
    for (const FlagResult* f : {&out_dir, &scope, &folder, &theme, &app})
        if (!f->error.empty()) return fail(f->error);
    if (!out_dir.present || !args.empty()) return fail(kWizardUsage);
    webdriver::WizardChoices choices;
    choices.scope = scope.present ? scope.value : "picked";
    choices.theme = theme.present ? theme.value : "dark";
    if (choices.scope != "whole_pc" && choices.scope != "home" && choices.scope != "picked")
        return fail("unknown scope \"" + choices.scope + "\" (whole_pc, home, picked)");
    if (choices.theme != "light" && choices.theme != "dark" && choices.theme != "system")
        return fail("unknown theme \"" + choices.theme + "\" (light, dark, system)");
    if (folder.present) {
        if (choices.scope != "picked") return fail("--folder needs --scope picked");
        std::error_code ec;
        if (!fs::is_directory(folder.value, ec)) return fail("not a folder: " + folder.value);
        choices.folders = {fs::absolute(folder.value)};
    }
    choices.shots = out_dir.value;
    auto started = start_for_pages(app);
    if (!started.ok()) return fail(started.error().message());
    webdriver::AppPageSession& s = *started->session;
    auto failed = [&](const std::string& what) {
        return fail(what + "\nThe application's output:\n" + s.output());
    };
    auto settings = pages_call(s.driver(), "get_settings", Json::object());
    if (!settings.ok()) return failed(settings.error().message());
    choices.hotkey_keys =
        webdriver::xdotool_keys(settings->value("hotkey", std::string("Alt+Space")));
    auto ran = webdriver::run_first_start(s.driver(), choices);
    if (!ran.ok()) return failed(ran.error().message());
    auto setup = pages_call(s.driver(), "get_setup_completed", Json::object());
    auto listed = pages_call(s.driver(), "get_folders", Json::object());
    if (!setup.ok() || !listed.ok())
        return failed("the setup flag or the folders could not be read");
    Json result = Json::object();
    result["steps"] = ran->steps;
    result["setup_completed"] = *setup;
    Json folders = Json::array();
    for (const auto& f : *listed) folders.push_back(f.value("path", std::string()));
    result["folders"] = folders;
    Json pngs = Json::array();
    for (const auto& p : ran->pngs) pngs.push_back(fs::absolute(p).string());
    result["pngs"] = pngs;
    result["console_errors"] = s.console_errors();
    print_json(result);
    return 0;
}

const char* kAskUsage =
    "usage: vantorel-dev pages ask --out FILE.png --question TEXT [--pin FILE_ID] [--app PATH]";

// Shows the overlay by its hot key, asks the question in its chat and prints the answer as
// the job ended it, its sources and follow-ups, and the moments from the send.
int run_ask(std::vector<std::string> args) {
    FlagResult out = take_flag(args, "--out");
    FlagResult question = take_flag(args, "--question");
    FlagResult pin = take_flag(args, "--pin");
    FlagResult app = take_flag(args, "--app");
    for (const FlagResult* f : {&out, &question, &pin, &app})
        if (!f->error.empty()) return fail(f->error);
    if (!out.present || !question.present || question.value.empty() || !args.empty())
        return fail(kAskUsage);
    std::optional<int64_t> pin_id;
    if (pin.present) {
        try {
            size_t used = 0;
            pin_id = std::stoll(pin.value, &used);
            if (used != pin.value.size() || *pin_id <= 0) throw std::invalid_argument("");
        } catch (const std::exception&) {
            return fail("--pin takes a file id (a positive whole number)");
        }
    }
    auto started = start_for_pages(app);
    if (!started.ok()) return fail(started.error().message());
    webdriver::AppPageSession& s = *started->session;
    auto failed = [&](const std::string& what) {
        return fail(what + "\nThe application's output:\n" + s.output());
    };
    auto logs = diagnostics::logs_dir();
    if (!logs.ok()) return fail(logs.error().message());
    auto settings = pages_call(s.driver(), "get_settings", Json::object());
    if (!settings.ok()) return failed(settings.error().message());
    auto overlay = webdriver::OverlayDriver::attach(s.driver(), *logs);
    if (!overlay.ok()) return failed(overlay.error().message());
    auto shown = overlay->show_by_hotkey(
        webdriver::xdotool_keys(settings->value("hotkey", std::string("Alt+Space"))));
    if (!shown.ok()) return failed(shown.error().message());
    auto asked = webdriver::ask_in_chat(s.driver(), question.value, pin_id,
                                        pin_id ? "file " + std::to_string(*pin_id) : "");
    if (!asked.ok()) return failed(asked.error().message());
    if (auto st = s.settle(); !st.ok())
        return fail("the page never came to rest: " + st.error().message());
    if (auto st = s.driver().screenshot(out.value); !st.ok()) return fail(st.error().message());
    const Json& record = asked->done;
    auto moment = [](double ms) { return ms > 0 ? Json(rounded(ms)) : Json(nullptr); };
    Json result = Json::object();
    result["status"] = record.is_object() ? record.value("status", std::string()) : "";
    result["answer"] = record.is_object() && record.contains("answer") ? record["answer"] : Json();
    result["citations"] = asked->citations;
    result["followups"] = asked->followups;
    // A chat job sends its answer whole: its first and last token arrive and are drawn at once.
    result["timings_ms"] = {{"first_token_event", moment(asked->first_answer_event_ms)},
                            {"first_token_painted", moment(asked->answer_painted_ms)},
                            {"done_event", moment(asked->done_event_ms)},
                            {"last_token_painted", moment(asked->answer_painted_ms)}};
    result["png"] = fs::absolute(out.value).string();
    result["console_errors"] = s.console_errors();
    print_json(result);
    return 0;
}

int run_pages(const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "ask")
        return run_ask(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!args.empty() && args[0] == "wizard")
        return run_wizard(std::vector<std::string>(args.begin() + 1, args.end()));
    if (args.empty() || args[0] != "shot") return fail(kCmdPagesUsage);
    return run_shot(std::vector<std::string>(args.begin() + 1, args.end()));
}

const SubcommandRegistrar kCmdPagesRegistrar({"pages", kHelp, run_pages});

}  // namespace

}  // namespace vantorel::dev
