#include "app/window_permissions.h"

#include <algorithm>
#include <array>

namespace vantorel {

namespace {

constexpr std::array<std::string_view, 3> kWindows = {"main", "search", "tray-popup"};

constexpr std::array<std::string_view, 28> kGrants = {
    // Events between the back end and the pages; the window's own focus changes.
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    // The folder picker.
    "plugin:dialog|open",
    // The application's version and data folder.
    "plugin:app|version",
    "plugin:path|resolve_directory",
    // Links handed to the default application.
    "plugin:shell|open",
    // Updates and the restart after one.
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:resources|close",
    "plugin:process|restart",
    // The current window's handle: show, hide, focus, size and position.
    "plugin:window|show",
    "plugin:window|hide",
    "plugin:window|set_focus",
    "plugin:window|set_size",
    "plugin:window|is_visible",
    "plugin:window|is_focused",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|scale_factor",
    "plugin:window|current_monitor",
    "plugin:window|primary_monitor",
    "plugin:window|available_monitors",
};

}  // namespace

bool is_shell_operation(std::string_view command) {
    return command.starts_with(kShellOperationPrefix);
}

bool window_may_call(std::string_view window_label, std::string_view operation) {
    if (std::find(kWindows.begin(), kWindows.end(), window_label) == kWindows.end()) return false;
    return std::find(kGrants.begin(), kGrants.end(), operation) != kGrants.end();
}

std::span<const std::string_view> granted_operations() {
    return kGrants;
}

}  // namespace vantorel
