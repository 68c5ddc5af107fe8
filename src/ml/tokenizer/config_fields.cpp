/*
 * Reads single fields out of a JSON object and checks their type before converting them. The
 * readers go through one lookup that treats an absent field and a null one alike, then either
 * apply their fallback or report an error built from the component's name and the key.
 */
#include "ml/tokenizer/config_fields.h"

namespace vantorel::ml::config {

namespace {
// Gives nullptr for a non-object, an absent key or a null value, so callers need a single test.
// The pointer refers into `j` and is valid only while `j` lives unchanged.
const Json* field(const Json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(std::string(key));
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}
}  // namespace

Error unsupported(std::string_view what, std::string_view type) {
    return make_error("unsupported {} type \"{}\"", what, type);
}

Result<std::string> type_of(const Json& j, std::string_view what) {
    const Json* t = field(j, "type");
    if (!j.is_object() || t == nullptr || !t->is_string()) {
        return make_error("{} has no \"type\"", what);
    }
    return t->get<std::string>();
}

Result<bool> get_bool(const Json& j, std::string_view key, bool fallback, std::string_view what) {
    const Json* f = field(j, key);
    if (f == nullptr) return fallback;
    if (!f->is_boolean()) return make_error("{}: \"{}\" must be true or false", what, key);
    return f->get<bool>();
}

Result<std::string> get_string(const Json& j, std::string_view key, std::string fallback,
                               std::string_view what) {
    const Json* f = field(j, key);
    if (f == nullptr) return fallback;
    if (!f->is_string()) return make_error("{}: \"{}\" must be a string", what, key);
    return f->get<std::string>();
}

// Keeps "not given" apart from "given but empty": a null field yields no value, while "" yields an
// optional holding an empty string.
Result<std::optional<std::string>> get_opt_string(const Json& j, std::string_view key,
                                                  std::string_view what) {
    const Json* f = field(j, key);
    if (f == nullptr) return std::optional<std::string>();
    if (!f->is_string()) return make_error("{}: \"{}\" must be a string", what, key);
    return std::optional<std::string>(f->get<std::string>());
}

Result<uint64_t> get_uint(const Json& j, std::string_view key, uint64_t fallback,
                          std::string_view what) {
    const Json* f = field(j, key);
    if (f == nullptr) return fallback;
    // Negative and fractional numbers fail here, before get could convert them to an unsigned
    // value.
    if (!f->is_number_unsigned()) {
        return make_error("{}: \"{}\" must be a non-negative integer", what, key);
    }
    return f->get<uint64_t>();
}

// The result points into `j`, so it must not outlive it.
Result<const Json*> require(const Json& j, std::string_view key, std::string_view what) {
    const Json* f = field(j, key);
    if (f == nullptr) return make_error("{}: missing \"{}\"", what, key);
    return f;
}

}  // namespace vantorel::ml::config
