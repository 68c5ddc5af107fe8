// The system's text of an errno value in the one form every message of the program quotes it.
// A free function; any thread.
#pragma once

#include <fmt/format.h>

#include <cstring>
#include <string>

namespace vantorel {

// "No such file or directory (os error 2)".
inline std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

}  // namespace vantorel
