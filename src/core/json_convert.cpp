/*
 * Converts one JSON value to a C++ type, or says why it does not fit. json_to is specialised per
 * target type: the integer targets share one range-checked template, and the list targets pass
 * each element to the matching scalar conversion. A value of the wrong kind gives "invalid type",
 * an integer outside the target's range "invalid value". Strings are not parsed as numbers, and a
 * float such as 1.0 is not taken as an integer.
 */
#include "core/json_convert.h"

#include <fmt/format.h>

#include <limits>

namespace vantorel {

std::string describe_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string:
            // dump_json adds the quotes and escapes, and replaces invalid UTF-8 where a plain dump
            // would throw.
            return fmt::format("string {}", dump_json(v));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        // Binary and discarded values end up here.
        default:
            return "value";
    }
}

namespace {

Error mismatch(const Json& v, std::string_view expected) {
    return make_error("invalid type: {}, expected {}", describe_json(v), expected);
}

template <typename Int>
Result<Int> integer(const Json& v, std::string_view expected) {
    // Unsigned values are handled first because is_number_integer() is true for them as well, and
    // one above the int64_t maximum would turn negative if read as int64_t below.
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        // The maximum is never negative, so widening it to uint64_t keeps its value: 3000000000 is
        // refused for int32_t and accepted for uint32_t.
        if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
            return make_error("invalid value: integer `{}`, expected {}", u, expected);
        return static_cast<Int>(u);
    }
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if constexpr (std::is_unsigned_v<Int>) {
            // The sign must be tested before the cast in the next check: -1 would become the
            // largest uint64_t and pass as in range for that type.
            if (i < 0) return make_error("invalid value: integer `{}`, expected {}", i, expected);
            if (static_cast<uint64_t>(i) > std::numeric_limits<Int>::max())
                return make_error("invalid value: integer `{}`, expected {}", i, expected);
        } else {
            if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
                return make_error("invalid value: integer `{}`, expected {}", i, expected);
        }
        return static_cast<Int>(i);
    }
    return mismatch(v, expected);
}

}  // namespace

template <>
Result<std::string> json_to<std::string>(const Json& v) {
    if (!v.is_string()) return mismatch(v, "a string");
    return v.get<std::string>();
}
template <>
Result<bool> json_to<bool>(const Json& v) {
    if (!v.is_boolean()) return mismatch(v, "a boolean");
    return v.get<bool>();
}
template <>
Result<int32_t> json_to<int32_t>(const Json& v) {
    return integer<int32_t>(v, "i32");
}
template <>
Result<int64_t> json_to<int64_t>(const Json& v) {
    return integer<int64_t>(v, "i64");
}
template <>
Result<uint32_t> json_to<uint32_t>(const Json& v) {
    return integer<uint32_t>(v, "u32");
}
template <>
Result<uint64_t> json_to<uint64_t>(const Json& v) {
    return integer<uint64_t>(v, "u64");
}
template <>
Result<double> json_to<double>(const Json& v) {
    // Integers are accepted here too; beyond 2^53 in magnitude they may be rounded to the nearest
    // double.
    if (!v.is_number()) return mismatch(v, "f64");
    return v.get<double>();
}
template <>
Result<Json> json_to<Json>(const Json& v) {
    return v;
}
template <>
Result<std::vector<std::string>> json_to<std::vector<std::string>>(const Json& v) {
    if (!v.is_array()) return mismatch(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        // The first element that is not a string ends the conversion, so ["a", 7] gives an error
        // and not a partial list.
        VANTOREL_ASSIGN_OR_RETURN(std::string s, json_to<std::string>(item));
        out.push_back(std::move(s));
    }
    return out;
}
template <>
Result<std::vector<int64_t>> json_to<std::vector<int64_t>>(const Json& v) {
    if (!v.is_array()) return mismatch(v, "a sequence");
    std::vector<int64_t> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        VANTOREL_ASSIGN_OR_RETURN(int64_t i, json_to<int64_t>(item));
        out.push_back(i);
    }
    return out;
}

}  // namespace vantorel
