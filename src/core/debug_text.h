// Lists written for log lines as ["a", "b"], each element quoted with its control characters
// and backslashes escaped (log_escape), so that a listed path cannot forge a line. Pure
// function; any thread.
#pragma once

#include <span>
#include <string>

#include "core/logging.h"

namespace vantorel {

inline std::string debug_list(std::span<const std::string> items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += "\"" + log_escape(items[i]) + "\"";
    }
    return out + "]";
}

}  // namespace vantorel
