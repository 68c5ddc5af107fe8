// Start at login on a Linux desktop: an XDG autostart entry `com.vantorel.app.desktop` in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) that starts the running executable
// minimised. The entry is written atomically with mode 0600 and rewritten with the current
// executable path every time start at login is applied on, so a moved program repairs its
// entry by starting once. Free functions; thread-safe as far as the file system is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantorel {

inline constexpr const char* kAutostartFileName = "com.vantorel.app.desktop";

// One argument of an Exec line as the Desktop Entry rules want it: quoted in double quotes
// when it holds a reserved character (with `"`, `` ` ``, `$` and `\` escaped by a backslash
// inside the quotes), `%` doubled, and then the string escapes of the key's value applied
// (a backslash written twice, a line feed, tab or carriage return as \n, \t, \r).
std::string quote_exec_argument(std::string_view argument);

// The whole entry for `executable` (its path as text, invalid UTF-8 replaced).
std::string autostart_entry(const std::filesystem::path& executable);

// $XDG_CONFIG_HOME/autostart when that is an absolute path, else $HOME/.config/autostart;
// nothing when neither can be had.
std::optional<std::filesystem::path> autostart_dir();

// Writes the entry for the running executable (`on`) or removes it (`off`; a missing entry is
// no error). Errors: "resolve config dir", "current_exe: ...", "create autostart dir: ...",
// "write autostart entry: ...", "remove autostart entry: ...".
Status apply_launch_at_startup(bool on);
// The same in a given folder for a given executable (nothing: the running one).
Status apply_launch_at_startup(bool on, const std::filesystem::path& dir,
                               const std::optional<std::filesystem::path>& executable);

}  // namespace vantorel
