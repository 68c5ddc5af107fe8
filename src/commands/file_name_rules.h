// The rules a new file name must pass before a rename: not blank, not "." or "..", at most
// 255 characters, no path separator or NUL, and with the Windows rules also no reserved
// characters, control characters, trailing dot or space, or device name. Also the two ways a
// name is split from its extension for the model commands. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

// The message of the first rule the name breaks, or none.
std::optional<std::string> validate_new_file_name(std::string_view name, bool windows_rules);

// The name less "." + `extension` (the stored one, without its dot), or less "." + that
// extension lower-cased; the name is compared byte for byte, so "Report.PDF" with "pdf" keeps
// its ending. A name with neither ending is its own stem.
std::string name_stem(std::string_view name, std::string_view extension);

// The lower-cased text after the last dot of the path's last component; empty when there is
// no dot, when the only dot starts the name (".profile"), or when the text is not UTF-8.
std::string path_extension_lower(std::string_view path);

}  // namespace vantorel
