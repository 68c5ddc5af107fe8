// Window actions shared by the commands, the single-instance hand-off and the menu: showing
// the main window and listing the monitors. Free functions over a `WindowHost`; any thread.
#pragma once

#include "core/json.h"
#include "core/result.h"
#include "platform/window_host.h"

namespace vantorel {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kSearchWindow = "search";
inline constexpr const char* kTrayWindow = "tray-popup";

// Show, un-minimise and focus the main window, in that order; nothing when it is missing.
void show_main_window(WindowHost& windows);

// The monitor records of `list_monitors` (keys in alphabetical order), asked of the main
// window, else the overlay; "No window available to query monitors" when neither exists.
Result<Json> list_monitors(WindowHost& windows);

}  // namespace vantorel
