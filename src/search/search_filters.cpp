/*
 * Turns a JSON request into a filter record, writes the record back, and tests files against it.
 * Both readers end in one dispatcher that takes an object or a positional array, and both forms go
 * through one key table that pairs each key with the function storing its value. The text reader
 * adds a parser callback, because a repeated key can only be noticed while the text is being
 * parsed. The file tests compare the file's own fields first and parse its metadata JSON only when
 * a metadata filter is set. Apart from a per-thread parse counter, nothing is kept between calls.
 */
#include "search/search_filters.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/json_convert.h"
#include "core/text_case.h"
#include "ml/tokenizer/unicode_text.h"

namespace vantorel::search {

namespace {

using Reader = Status (*)(SearchFilters&, const Json&);

// The member is a template argument, so each instantiation is a plain function that fits the
// `Reader` pointer in the key table.
template <std::string SearchFilters::*Member>
Status read_text(SearchFilters& f, const Json& v) {
    VANTOREL_ASSIGN_OR_RETURN(f.*Member, json_to<std::string>(v));
    return ok_status();
}

// For fields that have no absent state: null goes to the conversion like any other value, so a
// null "scopes" is an error, not an empty list.
template <typename T, T SearchFilters::*Member>
Status read_value(SearchFilters& f, const Json& v) {
    VANTOREL_ASSIGN_OR_RETURN(f.*Member, json_to<T>(v));
    return ok_status();
}

// An optional field: null reads as absent.
template <typename T, std::optional<T> SearchFilters::*Member>
Status read_optional(SearchFilters& f, const Json& v) {
    // Tested before the conversion, which would otherwise be asked to make a T out of null.
    if (v.is_null()) {
        (f.*Member).reset();
        return ok_status();
    }
    VANTOREL_ASSIGN_OR_RETURN(f.*Member, json_to<T>(v));
    return ok_status();
}

using S = SearchFilters;
using Text = std::string;
using Texts = std::vector<std::string>;

struct Field {
    std::string_view key;
    Reader read;
};

// The keys in declaration order; position i is element i of the array form.
constexpr std::array<Field, 22> kFields = {{
    {"mode", read_text<&S::mode>},
    {"scope", read_optional<Text, &S::scope>},
    {"scopes", read_value<Texts, &S::scopes>},
    {"fileTypes", read_value<Texts, &S::file_types>},
    {"excludePatterns", read_value<Texts, &S::exclude_patterns>},
    {"dateFrom", read_optional<Text, &S::date_from>},
    {"dateTo", read_optional<Text, &S::date_to>},
    {"dateField", read_optional<Text, &S::date_field>},
    {"sizeMin", read_optional<int64_t, &S::size_min>},
    {"sizeMax", read_optional<int64_t, &S::size_max>},
    {"camera", read_optional<Text, &S::camera>},
    {"hasGps", read_optional<Text, &S::has_gps>},
    {"artist", read_optional<Text, &S::artist>},
    {"album", read_optional<Text, &S::album>},
    {"yearFrom", read_optional<int64_t, &S::year_from>},
    {"yearTo", read_optional<int64_t, &S::year_to>},
    {"author", read_optional<Text, &S::author>},
    {"pageCountMin", read_optional<int64_t, &S::page_count_min>},
    {"pageCountMax", read_optional<int64_t, &S::page_count_max>},
    {"hasOcr", read_optional<Text, &S::has_ocr>},
    {"noAutoTypeFilter", read_value<bool, &S::no_auto_type_filter>},
    {"fileIds", read_value<std::vector<int64_t>, &S::file_ids>},
}};

// Exact, case-sensitive match. The pointer leads into the static table, so it and its `key` stay
// valid after the searched text is gone; null means an unknown key.
const Field* find_field(std::string_view key) {
    auto it =
        std::find_if(kFields.begin(), kFields.end(), [&](const Field& f) { return f.key == key; });
    return it == kFields.end() ? nullptr : &*it;
}

// A known key seen a second time in JSON text, after `known_before` distinct known keys.
struct Duplicate {
    // Tells `read_object` when to report the repeat: for the keys mode, scope, mode it is 2.
    size_t known_before = 0;
    std::string key;
};

// Reports the first error in the order of the keys, relying on the object iterating in the order
// they were inserted. With mode, scope, mode, sizeMin the repeat has `known_before` 2: mode and
// scope are read, so a bad value in either is reported first, and the repeat is reported before
// sizeMin is read.
Result<SearchFilters> read_object(const Json& object, const std::optional<Duplicate>& duplicate) {
    SearchFilters f;
    bool has_mode = false;
    size_t known = 0;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const Field* field = find_field(it.key());
        // Unknown keys must not raise `known`: the parser callback does not count them either, and
        // the two counts have to agree.
        if (field == nullptr) continue;
        if (duplicate && duplicate->known_before == known)
            return make_error("duplicate field `{}`", duplicate->key);
        ++known;
        VANTOREL_TRY(field->read(f, it.value()));
        has_mode = has_mode || field->key == "mode";
    }
    // The loop tests only ahead of a further known key, so a repeat after the last one is caught
    // here: mode, mode leaves both counts at 1. Coming before the `mode` test, it also wins over a
    // missing mode.
    if (duplicate && duplicate->known_before == known)
        return make_error("duplicate field `{}`", duplicate->key);
    if (!has_mode) return Error("missing field `mode`");
    return f;
}

Result<SearchFilters> read_array(const Json& array) {
    // Checked first so that `array[i]` stays in range. Optional fields cannot be left off the end;
    // they are given as null. Element 0 is the mode, so no separate test for it is needed.
    if (array.size() != kFields.size()) {
        return make_error("invalid length {}, expected struct SearchFilters with {} elements",
                          array.size(), kFields.size());
    }
    SearchFilters f;
    for (size_t i = 0; i < kFields.size(); ++i) VANTOREL_TRY(kFields[i].read(f, array[i]));
    return f;
}

Result<SearchFilters> read_any(const Json& value, const std::optional<Duplicate>& duplicate) {
    if (value.is_object()) return read_object(value, duplicate);
    if (value.is_array()) return read_array(value);
    return make_error("invalid type: {}, expected struct SearchFilters", describe_json(value));
}

// Absent values become an explicit null, which `read_optional` turns back into absent.
Json optional_json(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}
Json optional_json(const std::optional<int64_t>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Result<SearchFilters> read_search_filters(const Json& value) {
    return read_any(value, std::nullopt);
}

Result<SearchFilters> parse_search_filters(std::string_view json_text) {
    // The parser keeps one value per key, so repeats of the top-level keys are noted as they
    // stream past; the repeat's value is dropped and the first one kept.
    std::optional<Duplicate> duplicate;
    // Holds views of the table's keys, not of the parsed key, whose text does not outlive the
    // callback.
    std::vector<std::string_view> known_seen;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // Depth 1 is a key of the top-level object; the same name inside a nested value is no
        // repeat.
        if (event != Json::parse_event_t::key || depth != 1 || !parsed.is_string()) return true;
        const Field* field = find_field(parsed.get_ref<const std::string&>());
        if (field == nullptr) return true;
        if (std::find(known_seen.begin(), known_seen.end(), field->key) == known_seen.end()) {
            known_seen.push_back(field->key);
            return true;
        }
        // Only the first repeat is kept. Repeats are never added to `known_seen`, so its size is
        // the number of distinct known keys before this one.
        if (!duplicate) duplicate = Duplicate{known_seen.size(), std::string(field->key)};
        return false;
    };
    Json value;
    try {
        value = Json::parse(json_text.begin(), json_text.end(), callback);
    } catch (const Json::exception& e) {
        return make_error("invalid search filters: {}", e.what());
    }
    return read_any(value, duplicate);
}

// Compares with the names from `search_mode_name`, so the two directions cannot disagree. The
// match is case-sensitive: "Exact" gives Other, as does an empty text.
SearchMode search_mode_of(std::string_view mode_text) {
    for (SearchMode mode :
         {SearchMode::Exact, SearchMode::Keyword, SearchMode::Semantic, SearchMode::Hybrid}) {
        if (mode_text == search_mode_name(mode)) return mode;
    }
    return SearchMode::Other;
}

std::string_view search_mode_name(SearchMode mode) {
    switch (mode) {
        case SearchMode::Exact:
            return "exact";
        case SearchMode::Keyword:
            return "keyword";
        case SearchMode::Semantic:
            return "semantic";
        case SearchMode::Hybrid:
            return "hybrid";
        case SearchMode::Other:
            break;
    }
    return "";
}

// The keys are spelled out here apart from `kFields`, so a new field has to be added in both
// places, in the same position.
Json to_json(const SearchFilters& f) {
    Json j = Json::object();
    j["mode"] = f.mode;
    j["scope"] = optional_json(f.scope);
    j["scopes"] = f.scopes;
    j["fileTypes"] = f.file_types;
    j["excludePatterns"] = f.exclude_patterns;
    j["dateFrom"] = optional_json(f.date_from);
    j["dateTo"] = optional_json(f.date_to);
    j["dateField"] = optional_json(f.date_field);
    j["sizeMin"] = optional_json(f.size_min);
    j["sizeMax"] = optional_json(f.size_max);
    j["camera"] = optional_json(f.camera);
    j["hasGps"] = optional_json(f.has_gps);
    j["artist"] = optional_json(f.artist);
    j["album"] = optional_json(f.album);
    j["yearFrom"] = optional_json(f.year_from);
    j["yearTo"] = optional_json(f.year_to);
    j["author"] = optional_json(f.author);
    j["pageCountMin"] = optional_json(f.page_count_min);
    j["pageCountMax"] = optional_json(f.page_count_max);
    j["hasOcr"] = optional_json(f.has_ocr);
    j["noAutoTypeFilter"] = f.no_auto_type_filter;
    j["fileIds"] = f.file_ids;
    return j;
}

bool path_in_scope(std::string_view path, std::string_view scope) {
    while (!scope.empty() && (scope.back() == '/' || scope.back() == '\\')) scope.remove_suffix(1);
    // Without this an empty scope would go on to test the path's first byte for a separator, and
    // "C:\x" would be outside the root.
    if (scope.empty()) return true;
    if (!path.starts_with(scope)) return false;
    // The prefix must end at a separator: for scope "/docs", byte 5 of "/docs/x" is '/' and
    // passes, while byte 5 of "/docs2" is '2' and fails. The size test comes first because a path
    // equal to the scope has no such byte.
    return path.size() == scope.size() || path[scope.size()] == '/' || path[scope.size()] == '\\';
}

namespace {

using Metadata = nlohmann::json;

// One counter per thread, so counting needs no lock.
thread_local uint64_t metadata_parses = 0;

// Broken or missing metadata reads as none (every key absent).
Metadata parse_metadata(const std::optional<std::string>& text) {
    // An absent text is not counted; a text that fails to parse is.
    if (!text) return Metadata();
    ++metadata_parses;
    Metadata meta = Metadata::parse(*text, nullptr, /*allow_exceptions=*/false);
    return meta.is_discarded() ? Metadata() : meta;
}

// Null when the key is missing or the metadata is not an object. The pointer leads into `meta` and
// must not outlive it.
const Metadata* metadata_value(const Metadata& meta, const char* key) {
    if (!meta.is_object()) return nullptr;
    auto it = meta.find(key);
    return it == meta.end() ? nullptr : &*it;
}

// The value under `key` when it is a string, else the empty text; then lower-cased.
std::string metadata_text(const Metadata& meta, const char* key) {
    const Metadata* v = metadata_value(meta, key);
    if (v == nullptr || !v->is_string()) return {};
    return to_lower(v->get_ref<const std::string&>());
}

// The value under `key` when it is an integer within signed 64 bits, else 0.
int64_t metadata_integer(const Metadata& meta, const char* key) {
    const Metadata* v = metadata_value(meta, key);
    if (v == nullptr) return 0;
    // Tested first because `is_number_integer` is also true for unsigned values, and one above the
    // signed maximum would not survive the conversion there.
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? static_cast<int64_t>(u)
                   : 0;
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    // Fractional numbers and digits held in a string end up here too.
    return 0;
}

bool metadata_present(const Metadata& meta, const char* key) {
    const Metadata* v = metadata_value(meta, key);
    return v != nullptr && !v->is_null();
}

// A case-insensitive substring test. A missing value is the empty text, which contains only an
// empty `want`.
bool text_matches(const Metadata& meta, const char* key, const std::optional<std::string>& want) {
    if (!want) return true;
    return metadata_text(meta, key).find(to_lower(*want)) != std::string::npos;
}

// Looks at presence, not value: 0 or false under the key counts as "yes", null as "no". A `want`
// other than these two tests nothing.
bool yes_no_matches(const Metadata& meta, const char* key, const std::optional<std::string>& want) {
    if (!want) return true;
    if (*want == "yes") return metadata_present(meta, key);
    if (*want == "no") return !metadata_present(meta, key);
    return true;
}

// A missing value counts as 0, so a file without a year passes an upper bound of 2000 but fails a
// lower bound of 1990.
bool within(const Metadata& meta, const char* key, const std::optional<int64_t>& low,
            const std::optional<int64_t>& high) {
    if (!low && !high) return true;
    const int64_t v = metadata_integer(meta, key);
    return (!low || v >= *low) && (!high || v <= *high);
}

// ORs all bytes together: the top bit survives if one byte has it. An empty text counts as ASCII.
bool filter_is_ascii(std::string_view s) {
    unsigned char any = 0;
    for (char c : s) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Whether the lower-cased extension equals one of the listed types exactly. An ASCII
// extension lower-cases byte by byte, so it is compared without building its lower-case form
// (every search tests every file with this).
bool extension_listed(std::string_view extension, const std::vector<std::string>& types) {
    if (!filter_is_ascii(extension)) {
        const std::string lowered = to_lower(extension);
        return std::find(types.begin(), types.end(), lowered) != types.end();
    }
    // Only the extension is lowered, so the listed types must already be lower case: "JPG" matches
    // a listed "jpg", but a listed "JPG" matches nothing.
    return std::any_of(types.begin(), types.end(), [&](const std::string& t) {
        if (t.size() != extension.size()) return false;
        for (size_t i = 0; i < t.size(); ++i) {
            if (ascii_lower(extension[i]) != t[i]) return false;
        }
        return true;
    });
}

// Must name each test of `passes_plain_filters` except the types. Empty patterns are skipped there
// and so do not count here; `date_field` alone tests nothing and is left out.
bool has_plain_filters_besides_types(const SearchFilters& f) {
    return !f.file_ids.empty() || !f.scopes.empty() || f.scope ||
           std::any_of(f.exclude_patterns.begin(), f.exclude_patterns.end(),
                       [](const std::string& p) { return !p.empty(); }) ||
           f.date_from || f.date_to || f.size_min || f.size_max;
}

// Must name each metadata filter: `passes_filters` returns early when this is false, so one
// missing here would be ignored when set alone.
bool has_metadata_filters(const SearchFilters& f) {
    return f.camera || f.has_gps || f.artist || f.album || f.year_from || f.year_to || f.author ||
           f.page_count_min || f.page_count_max || f.has_ocr;
}

}  // namespace

bool has_plain_filters(const SearchFilters& f) {
    return !f.file_types.empty() || has_plain_filters_besides_types(f);
}

// Lets `semantic_hits` take a ready set of ids by extension instead of testing each file.
bool only_type_filter(const SearchFilters& f) {
    return !f.file_types.empty() && !has_plain_filters_besides_types(f) && !has_metadata_filters(f);
}

bool passes_plain_filters(const FileRecord& file, const SearchFilters& f) {
    if (!f.file_ids.empty() &&
        std::find(f.file_ids.begin(), f.file_ids.end(), file.id) == f.file_ids.end())
        return false;
    if (!f.file_types.empty() && !extension_listed(file.extension, f.file_types)) return false;
    // The scopes are alternatives: lying in one is enough. An empty entry holds every path.
    if (!f.scopes.empty()) {
        if (std::none_of(f.scopes.begin(), f.scopes.end(),
                         [&](const std::string& s) { return path_in_scope(file.path, s); }))
            return false;
    } else if (f.scope && !path_in_scope(file.path, *f.scope)) {
        return false;
    }
    for (const std::string& pattern : f.exclude_patterns) {
        // An empty pattern is found in every path and would exclude every file.
        if (pattern.empty()) continue;
        // Patterns are plain case-sensitive substrings, so "*" matches only a literal asterisk.
        if (file.path.find(pattern) != std::string::npos ||
            file.filename.find(pattern) != std::string::npos)
            return false;
    }
    // An absent `date_field`, or one other than "indexed", selects the modification time.
    if (f.date_from || f.date_to) {
        // Stored times and bounds are compared as texts, byte by byte.
        const std::string& date = f.date_field == "indexed" ? file.indexed_at : file.modified_at;
        if (f.date_from && date < *f.date_from) return false;
        // A longer text sorts after its own prefix: "2024-05-01T10:00:00Z" is greater than the
        // bound "2024-05-01" and fails it.
        if (f.date_to && date > *f.date_to) return false;
    }
    if (f.size_min && file.size_bytes < *f.size_min) return false;
    if (f.size_max && file.size_bytes > *f.size_max) return false;
    return true;
}

bool passes_filters(const FileRecord& file, const SearchFilters& f) {
    // The cheap tests come first, so a file they reject never costs a metadata parse.
    if (!passes_plain_filters(file, f)) return false;
    if (!has_metadata_filters(f)) return true;
    const Metadata meta = parse_metadata(file.metadata_json);

    // Unset filters pass, and the metadata is parsed once for all the tests.
    return text_matches(meta, "camera", f.camera) && text_matches(meta, "artist", f.artist) &&
           text_matches(meta, "album", f.album) && text_matches(meta, "author", f.author) &&
           yes_no_matches(meta, "gps", f.has_gps) && within(meta, "year", f.year_from, f.year_to) &&
           within(meta, "page_count", f.page_count_min, f.page_count_max) &&
           yes_no_matches(meta, "ocr_words", f.has_ocr);
}

uint64_t metadata_parses_on_this_thread() {
    return metadata_parses;
}

}  // namespace vantorel::search
