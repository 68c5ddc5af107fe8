// A 32-bit float as a JSON number: the shortest decimal that reads back as the same float, so
// 0.1f is written 0.1 and not as the double nearest it (0.10000000149011612). Not finite
// values are null. Free function; any thread.
#pragma once

#include <charconv>
#include <cmath>

#include "core/json.h"

namespace vantorel {

inline Json f32_json(float value) {
    if (!std::isfinite(value)) return nullptr;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    double d = value;
    if (ec == std::errc()) std::from_chars(buf, end, d);
    return d;
}

}  // namespace vantorel
