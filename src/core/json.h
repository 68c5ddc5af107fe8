// JSON helpers over nlohmann::ordered_json, which keeps keys in insertion order because the
// front end and the stored forms depend on key order. Free functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantorel {

using Json = nlohmann::ordered_json;

// Parses text in time linear in its length (also for objects of many keys, such as a
// tokeniser's vocabulary), keeping the document's key order; of duplicate keys the first
// position and the last value stay. The error names what was being parsed and where it failed.
Result<Json> parse_json(std::string_view text, std::string_view what = "JSON");

// Compact serialisation; invalid UTF-8 is replaced rather than thrown on.
std::string dump_json(const Json& value);

// Typed field reads that never throw: absent or mistyped fields give nullopt, and so does an
// integer outside int64_t.
std::optional<std::string> json_string(const Json& object, std::string_view key);
std::optional<int64_t> json_int(const Json& object, std::string_view key);
std::optional<double> json_number(const Json& object, std::string_view key);
std::optional<bool> json_bool(const Json& object, std::string_view key);

}  // namespace vantorel
