// Drives the main window's first-run wizard of an application started under WebKitWebDriver
// over a fresh data folder, as a user would: the scope (folders picked in GTK's own chooser,
// typed with xdotool), the theme, the model step, a press of the search hot key, and Get
// started; a screenshot at each step. For the page tests and the developer program; one
// thread uses it, with the main window's page current.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "tools/webdriver/webdriver_client.h"

namespace vantorel::webdriver {

struct WizardChoices {
    std::string scope = "picked";                // "whole_pc", "home" or "picked"
    std::vector<std::filesystem::path> folders;  // picked in the chooser (scope "picked")
    std::string theme = "dark";                  // "light", "dark" or "system"
    std::string hotkey_keys = "alt+space";       // xdotool's spelling of the search hot key
    std::filesystem::path shots;                 // where the step screenshots go
};

struct WizardRun {
    std::vector<std::string> steps;  // the steps passed, in order
    std::vector<std::filesystem::path> pngs;
};

// Runs the wizard up to its hot-key step (shown, nothing pressed), adding to `run`.
Status run_to_hotkey_step(WebDriverClient& driver, const WizardChoices& choices, WizardRun& run);

// Runs the wizard to its end; an error names the step that did not go on.
Result<WizardRun> run_first_start(WebDriverClient& driver, const WizardChoices& choices);

// Picks `path` in GTK's own file or folder chooser titled `title` (a window of the
// application): focuses it, types the path into its location field and presses Return, with
// xdotool on this process's display.
Status choose_in_file_chooser(const std::string& title, const std::filesystem::path& path);

// Presses `keys` with xdotool.
Status press_keys(const std::string& keys);

}  // namespace vantorel::webdriver
