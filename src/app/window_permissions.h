// What a window may call: the shell operations ("plugin:<group>|<operation>"), one grant set
// for the three application windows holding only the operations the pages use, and the
// application's own commands, one row per command name with the windows that may call it
// (each row holds the three application windows). A window with another label gets nothing.
// Constant data; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

inline constexpr std::string_view kShellOperationPrefix = "plugin:";

bool is_shell_operation(std::string_view command);
bool window_may_call(std::string_view window_label, std::string_view operation);
std::span<const std::string_view> granted_operations();

// Whether the window may call the application command `name`; nullopt when no row names it.
std::optional<bool> window_may_call_command(std::string_view window_label, std::string_view name);
// The command names of the grant rows, in table order.
std::vector<std::string_view> granted_commands();
// "{name} not allowed on window {label}": the refusal of a command or shell operation.
std::string command_not_allowed_error(std::string_view name, std::string_view window_label);

}  // namespace vantorel
