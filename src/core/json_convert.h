// Typed conversion of one JSON value with the serialiser-style mismatch texts that the command
// dispatcher and the request readers share ("invalid type: null, expected a sequence"). Free
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vantorel {

// Converts one JSON value to T; the error is the reason a mismatch gives ("invalid type:
// string \"7\", expected i64"). Supported: std::string, bool, int32_t, int64_t, uint32_t,
// uint64_t, double, std::vector<std::string>, std::vector<int64_t>, Json (any value).
template <typename T>
Result<T> json_to(const Json& value);

// The phrase that names a JSON value in those texts: "null", "string \"7\"", "sequence".
std::string describe_json(const Json& value);

}  // namespace vantorel
