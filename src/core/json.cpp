#include "core/json.h"

#include <bit>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantorel {

namespace {

// Builds a Json (an ordered_json) from the parser's events in time linear in the input.
// ordered_json's own key insertion searches the object's keys one by one, so a document with
// an object of n keys (a tokeniser vocabulary) cost n²/2 string compares. Here a key joins a
// small object by that search, as before; a large object's entries are gathered in a list of
// their own and moved into the object when it closes, after one hashed pass has folded each
// duplicate key into its first occurrence with the last value (what the search would give).
// The list's keys can move; the object's own keys are constant, so growing the object one
// entry at a time would copy every key again at each growth.
class LinearBuilder {
  public:
    using Object = Json::object_t;
    using Entries = std::vector<std::pair<std::string, Json>>;

    explicit LinearBuilder(Json& root) : root_(root) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(Json::number_integer_t v) { return value(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
    bool number_float(Json::number_float_t v, const std::string&) { return value(v); }
    // Strings are copied: the parser's buffer keeps its capacity for the next one.
    bool string(std::string& v) { return value(v); }
    bool binary(Json::binary_t& v) { return value(std::move(v)); }

    bool start_object(std::size_t) {
        open_.push_back(Open{place(Json::value_t::object), {}});
        return true;
    }
    bool key(std::string& k) {
        Open& top = open_.back();
        Object& object = top.value->get_ref<Object&>();
        if (top.large.empty() && object.size() < kSearchedKeys) {
            pending_ = &object[k];
            return true;
        }
        if (top.large.empty()) {
            top.large.reserve(2 * kSearchedKeys);
            for (auto& [name, v] : static_cast<std::vector<Object::value_type>&>(object)) {
                top.large.emplace_back(name, std::move(v));
            }
            object.clear();
        }
        top.large.emplace_back(k, nullptr);
        pending_ = &top.large.back().second;
        return true;
    }
    bool end_object() {
        Open& top = open_.back();
        if (!top.large.empty()) fill(top.value->get_ref<Object&>(), std::move(top.large));
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        open_.push_back(Open{place(Json::value_t::array), {}});
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        error_ = e.what();
        return false;
    }
    const std::optional<std::string>& error() const { return error_; }

  private:
    // Objects up to this many keys take the plain search; it is cheaper than hashing them.
    static constexpr size_t kSearchedKeys = 16;

    struct Open {
        Json* value;    // points into its parent, which does not grow while this is open
        Entries large;  // a large object's entries until it closes (empty for a small one)
    };

    template <typename V>
    bool value(V&& v) {
        place(std::forward<V>(v));
        return true;
    }

    template <typename V>
    Json* place(V&& v) {
        if (open_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& array = parent.get_ref<Json::array_t&>();
            array.emplace_back(std::forward<V>(v));
            return &array.back();
        }
        *pending_ = Json(std::forward<V>(v));
        return pending_;
    }

    // Whether two entries share a key: one pass over an open-addressing table of positions.
    static bool has_duplicate_keys(const Entries& entries) {
        std::vector<uint32_t> slots(std::bit_ceil(2 * entries.size()), 0);
        const size_t mask = slots.size() - 1;
        for (size_t i = 0; i < entries.size(); ++i) {
            const std::string& k = entries[i].first;
            size_t at = std::hash<std::string_view>{}(k)&mask;
            for (; slots[at] != 0; at = (at + 1) & mask) {
                if (entries[slots[at] - 1].first == k) return true;
            }
            slots[at] = static_cast<uint32_t>(i + 1);
        }
        return false;
    }

    // Moves the entries into the object, each duplicate folded into its first occurrence.
    static void fill(Object& object, Entries entries) {
        if (has_duplicate_keys(entries)) {
            std::unordered_map<std::string_view, size_t> first;
            Entries kept;
            kept.reserve(entries.size());
            for (auto& [k, v] : entries) {
                auto [it, fresh] = first.emplace(k, kept.size());
                if (fresh) {
                    kept.emplace_back(k, std::move(v));
                } else {
                    kept[it->second].second = std::move(v);
                }
            }
            entries = std::move(kept);
        }
        auto& target = static_cast<std::vector<Object::value_type>&>(object);
        target.reserve(entries.size());
        for (auto& [k, v] : entries) target.emplace_back(std::move(k), std::move(v));
    }

    Json& root_;
    std::vector<Open> open_;
    Json* pending_ = nullptr;  // the value slot of the object key just read
    std::optional<std::string> error_;
};

}  // namespace

Result<Json> parse_json(std::string_view text, std::string_view what) {
    Json root;
    LinearBuilder builder(root);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
    if (!ok) return make_error("invalid {}: {}", what, builder.error().value_or("parse failed"));
    return root;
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
