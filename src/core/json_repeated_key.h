// Finds a key given twice in the outermost object of a JSON text, which a parsed value can no
// longer show (the parser keeps one value per key). Keys of nested values are not its concern;
// a malformed text stops the check early and leaves the fault to the parser. Free function;
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

std::optional<std::string> repeated_top_level_key(std::string_view json_text);

}  // namespace vantorel
