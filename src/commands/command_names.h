// The names of every command the pages may call, in one table. A listed name whose body is
// not built yet answers with the dispatcher's unknown-command error. Constant data; any thread.
#pragma once

#include <span>
#include <string_view>

namespace vantorel {

std::span<const std::string_view> all_command_names();
bool is_command_name(std::string_view name);

}  // namespace vantorel
