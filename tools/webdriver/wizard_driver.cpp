/*
 * Walks the application's first-run wizard to its hot-key step and, for a full run, on to the main
 * page. What lies in the page goes through the WebDriver client; GTK's chooser and the hot key lie
 * outside it and get their keys from xdotool child processes. Up to the hot-key step, each step
 * waits for its marker, makes its choice if it has one, takes a screenshot and only then goes on.
 * The first failure ends the run: run_to_hotkey_step leaves what it gathered in the caller's
 * WizardRun, while run_first_start returns just the error.
 */
#include "tools/webdriver/wizard_driver.h"

#include <fmt/format.h>

#include <thread>

#include "core/child_process.h"

namespace vantorel::webdriver {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// `args` must not be empty: its first entry names the command in the error.
Status xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_child(argv, ChildOptions{1 << 16, 30s});
    if (!r.ok()) return r.error();
    if (!r->succeeded()) return make_error("xdotool {} failed: {}", args[0], r->output);
    return {};
}

// The JSON form, with its double quotes and escapes, serves both as a script literal and as an
// attribute value in a selector.
std::string quoted(const std::string& s) {
    return dump_json(Json(s));
}

Status wait_step(WebDriverClient& d, const std::string& step) {
    auto st = d.wait_until(
        "return !!document.querySelector('[data-vn-wizard-step=" + quoted(step) + "]');", 60s);
    if (!st.ok()) return make_error("the wizard never showed its {} step", step);
    return {};
}

Status click(WebDriverClient& d, const std::string& selector) {
    VANTOREL_ASSIGN_OR_RETURN(std::string e, d.find_element(selector));
    return d.click(e);
}

// `run` changes only after the screenshot is saved, so a failed one adds neither a path nor a
// step.
Status shoot(WebDriverClient& d, const WizardChoices& c, const std::string& step, WizardRun& run,
             bool is_step = true) {
    // The step's entrance animation takes 0.32 s.
    std::this_thread::sleep_for(600ms);
    const fs::path png = c.shots / ("wizard-" + step + ".png");
    VANTOREL_TRY(d.screenshot(png));
    run.pngs.push_back(png);
    if (is_step) run.steps.push_back(step);
    return {};
}

Status primary(WebDriverClient& d) {
    // The button can be there but still disabled, when a click would not move the wizard on.
    VANTOREL_TRY(d.wait_until(
        "const b = document.querySelector('[data-vn-wizard-primary]'); return !!b && !b.disabled;",
        30s));
    return click(d, "[data-vn-wizard-primary]");
}

}  // namespace

Status press_keys(const std::string& keys) {
    return xdotool({"key", "--clearmodifiers", keys});
}

Status choose_in_file_chooser(const std::string& title, const fs::path& path) {
    // xdotool reads the name as a regular expression, so the anchors demand the whole title;
    // --sync waits for the window to appear.
    auto found = run_child({"xdotool", "search", "--sync", "--name", "^" + title + "$"},
                           ChildOptions{1 << 16, 30s});
    if (!found.ok() || !found->succeeded())
        return make_error("the chooser \"{}\" never opened", title);
    // One id comes per line and the first is taken; without a newline, find gives npos and the
    // whole output is kept.
    const std::string id = found->output.substr(0, found->output.find('\n'));
    VANTOREL_TRY(xdotool({"windowfocus", "--sync", id}));
    std::this_thread::sleep_for(300ms);
    // Ctrl+L opens the chooser's location field, which must have the focus before the path is
    // typed.
    VANTOREL_TRY(xdotool({"key", "--clearmodifiers", "ctrl+l"}));
    std::this_thread::sleep_for(300ms);
    VANTOREL_TRY(xdotool({"type", "--delay", "20", path.string()}));
    std::this_thread::sleep_for(300ms);
    return xdotool({"key", "Return"});
}

Status run_to_hotkey_step(WebDriverClient& d, const WizardChoices& c, WizardRun& run) {
    VANTOREL_TRY(wait_step(d, "scope"));
    VANTOREL_TRY(click(d, "[data-vn-scope-card=" + quoted(c.scope) + "]"));
    if (c.scope == "picked") {
        for (const auto& folder : c.folders) {
            // CSS cannot select by text, so the script finds the button by its label and marks it
            // for the click below.
            VANTOREL_TRY(d.execute(
                "const b = Array.from(document.querySelectorAll('[data-vn-scope-details] button'))"
                "  .find((e) => e.innerText.trim() === 'Add folder');"
                "b.setAttribute('data-vn-add-folder', '1'); return true;"));
            VANTOREL_TRY(click(d, "[data-vn-add-folder]"));
            VANTOREL_TRY(choose_in_file_chooser("Pick a folder to index", folder));
            auto listed = d.wait_until(
                "return Array.from(document.querySelectorAll('[data-vn-picked-folders] li'))"
                "  .some((li) => li.innerText.includes(" +
                    quoted(folder.string()) + "));",
                30s);
            if (!listed.ok()) return make_error("{} was never listed as picked", folder.string());
        }
    }
    VANTOREL_TRY(shoot(d, c, "scope", run));
    VANTOREL_TRY(primary(d));

    VANTOREL_TRY(wait_step(d, "theme"));
    VANTOREL_TRY(click(d, "[data-vn-theme-card=" + quoted(c.theme) + "]"));
    VANTOREL_TRY(shoot(d, c, "theme", run));
    VANTOREL_TRY(primary(d));

    VANTOREL_TRY(wait_step(d, "download_search"));
    auto listed = d.wait_until("return !!document.querySelector('[data-vn-wizard-model]');", 30s);
    if (!listed.ok()) return Error("the model step listed no model");
    VANTOREL_TRY(shoot(d, c, "download_search", run));
    VANTOREL_TRY(primary(d));
    return wait_step(d, "hotkey");
}

Result<WizardRun> run_first_start(WebDriverClient& d, const WizardChoices& c) {
    WizardRun run;
    VANTOREL_TRY(run_to_hotkey_step(d, c, run));
    // A synthetic press now and then misses the X server's grab; one that counted is enough.
    bool done = false;
    // A wait that fails counts as a missed press and leads to the next of at most four; a failing
    // xdotool ends the run at once.
    for (int attempt = 0; attempt < 4 && !done; ++attempt) {
        VANTOREL_TRY(press_keys(c.hotkey_keys));
        done = d.wait_until(
                    "return document.querySelector('[data-vn-hotkey-status]')"
                    "  ?.getAttribute('data-vn-hotkey-status') === 'done';",
                    5s)
                   .ok();
    }
    if (!done) return Error("the hot-key step never saw the press");
    VANTOREL_TRY(shoot(d, c, "hotkey", run));
    VANTOREL_TRY(primary(d));
    auto ended = d.wait_until(
        "const p = document.querySelector('[data-vn-page=\"main\"]');"
        "return !!p && p.getAttribute('data-vn-view') !== 'wizard';",
        30s);
    if (!ended.ok()) return Error("Get started did not end the wizard");
    // Not a wizard step, so a full run ends with four steps but five screenshots.
    VANTOREL_TRY(shoot(d, c, "finished", run, false));
    return run;
}

}  // namespace vantorel::webdriver
