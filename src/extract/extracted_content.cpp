/*
 * Turns a stop request into an error that readers can return, and builds metadata objects whose
 * keys are added in byte order at each depth.
 */
#include "extract/extracted_content.h"

#include <algorithm>
#include <vector>

namespace vantorel::extract {

Status ExtractOptions::check() const {
    if (cancelled()) return Error(ErrorCode::cancelled, kCancelledMessage);
    return ok_status();
}

Json sorted_keys(Json value) {
    if (value.is_array()) {
        for (auto& item : value) item = sorted_keys(std::move(item));
        return value;
    }
    if (!value.is_object()) return value;
    std::vector<std::pair<std::string, Json>> members;
    members.reserve(value.size());
    // Each member is copied into the recursive call, so `value` stays intact while it is being
    // walked.
    for (auto& [key, item] : value.items()) members.emplace_back(key, sorted_keys(item));
    // std::string compares by unsigned byte value, which is the stored order.
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (auto& [key, item] : members) out[key] = std::move(item);
    return out;
}

Json kind_metadata(std::string_view type, std::string_view format) {
    Json m = Json::object();
    // "format" is set before "type", already ascending, so no sorted_keys call is needed.
    m["format"] = std::string(format);
    m["type"] = std::string(type);
    return m;
}

}  // namespace vantorel::extract
