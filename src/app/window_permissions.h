// Which shell operations ("plugin:<group>|<operation>") a window may call. One grant set for
// the three application windows, holding only the operations the pages use; a window with
// another label gets nothing. The application's own commands are not shell operations: every
// application window may call every one of them. Constant data; any thread.
#pragma once

#include <span>
#include <string_view>

namespace vantorel {

inline constexpr std::string_view kShellOperationPrefix = "plugin:";

bool is_shell_operation(std::string_view command);
bool window_may_call(std::string_view window_label, std::string_view operation);
std::span<const std::string_view> granted_operations();

}  // namespace vantorel
