#include "core/json.h"

#include <limits>

namespace vantorel {

Result<Json> parse_json(std::string_view text, std::string_view what) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        return make_error("invalid {}: {}", what, e.what());
    }
}

std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
const Json* field(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> json_string(const Json& object, std::string_view key) {
    const Json* f = field(object, key);
    if (f == nullptr || !f->is_string()) return std::nullopt;
    return f->get<std::string>();
}

std::optional<int64_t> json_int(const Json& object, std::string_view key) {
    const Json* f = field(object, key);
    if (f == nullptr || !f->is_number_integer()) return std::nullopt;
    // An unsigned value above the signed range would wrap to a negative number.
    if (f->is_number_unsigned() &&
        f->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    return f->get<int64_t>();
}

std::optional<double> json_number(const Json& object, std::string_view key) {
    const Json* f = field(object, key);
    if (f == nullptr || !f->is_number()) return std::nullopt;
    return f->get<double>();
}

std::optional<bool> json_bool(const Json& object, std::string_view key) {
    const Json* f = field(object, key);
    if (f == nullptr || !f->is_boolean()) return std::nullopt;
    return f->get<bool>();
}

}  // namespace vantorel
