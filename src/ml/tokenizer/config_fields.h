// Typed reads of the fields of one tokenizer.json component, each failing with an error that
// names the component and the field. Free functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace vantorel::ml::config {

// The component's "type" (an error names `what` when it is missing).
Result<std::string> type_of(const Json& j, std::string_view what);
// Optional fields: absent or null gives the fallback; any other mistyped value is an error.
Result<bool> get_bool(const Json& j, std::string_view key, bool fallback, std::string_view what);
Result<std::string> get_string(const Json& j, std::string_view key, std::string fallback,
                               std::string_view what);
Result<std::optional<std::string>> get_opt_string(const Json& j, std::string_view key,
                                                  std::string_view what);
Result<uint64_t> get_uint(const Json& j, std::string_view key, uint64_t fallback,
                          std::string_view what);
// A required field of any JSON type.
Result<const Json*> require(const Json& j, std::string_view key, std::string_view what);

Error unsupported(std::string_view what, std::string_view type);

}  // namespace vantorel::ml::config
