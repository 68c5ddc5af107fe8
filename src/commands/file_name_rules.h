// The rules a new file name must pass before a rename: not blank, not "." or "..", at most
// 255 characters, no path separator or NUL, and with the Windows rules also no reserved
// characters, control characters, trailing dot or space, or device name. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

// The message of the first rule the name breaks, or none.
std::optional<std::string> validate_new_file_name(std::string_view name, bool windows_rules);

}  // namespace vantorel
