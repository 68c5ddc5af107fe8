/*
 * Runs the JSON parser for its events alone, building no value, and remembers the keys of the
 * outermost object. Objects and arrays both move the depth counter, which tells those keys from
 * nested ones. The first repeat is stored and stops the parse.
 */
#include "core/json_repeated_key.h"

#include <algorithm>
#include <vector>

#include "core/json.h"

namespace vantorel {

namespace {

class RepeatedKeyCheck {
  public:
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) {
        ++depth_;
        return true;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool key(std::string& k) {
        // In [{"a":1,"a":2}] the keys arrive at depth 2, so nothing is reported.
        if (depth_ != 1) return true;
        if (std::find(seen_.begin(), seen_.end(), k) != seen_.end()) {
            repeated_ = k;
            return false;
        }
        seen_.push_back(k);
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

    std::optional<std::string>& repeated() { return repeated_; }

  private:
    int depth_ = 0;
    std::vector<std::string> seen_;
    std::optional<std::string> repeated_;
};

}  // namespace

std::optional<std::string> repeated_top_level_key(std::string_view json_text) {
    RepeatedKeyCheck check;
    // False can mean a repeat or malformed text, so the result is dropped and only repeated() is
    // consulted.
    static_cast<void>(Json::sax_parse(json_text.begin(), json_text.end(), &check));
    return std::move(check.repeated());
}

}  // namespace vantorel
