// The filters of a search request: the record with its JSON reader and writer, and the two
// predicates that decide whether a file may appear in any result (`passes_filters`,
// `path_in_scope`). The record is a plain value (its cancel token is shared by copies); the
// functions are pure and callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/records.h"
#include "search/search_cancel.h"

namespace vantorel::search {

// How a search runs, read from the request's "mode" text. That text is the front end's free
// text and the search history stores it as sent, so the record keeps the text and every
// decision reads this instead: any text but the four names runs the fused search, without the
// re-ranking that "hybrid" asks for.
enum class SearchMode { Exact, Keyword, Semantic, Hybrid, Other };

SearchMode search_mode_of(std::string_view mode_text);
// The text that asks for `mode`; "" for Other.
std::string_view search_mode_name(SearchMode mode);

// Read from JSON with the camelCase keys in the comments, in this order; `raw_query`,
// `semantic_query`, `skip_expansion` and `cancel` are never read and are set in code.
struct SearchFilters {
    std::string mode;                           // "mode": as sent; `search_mode_of` reads it
    std::optional<std::string> scope;           // "scope": ignored when `scopes` has entries
    std::vector<std::string> scopes;            // "scopes"
    std::vector<std::string> file_types;        // "fileTypes": lower case, no dot
    std::vector<std::string> exclude_patterns;  // "excludePatterns"
    std::optional<std::string> date_from;       // "dateFrom": inclusive, RFC 3339 text
    std::optional<std::string> date_to;         // "dateTo": inclusive
    std::optional<std::string> date_field;      // "dateField": "indexed", else modified
    std::optional<int64_t> size_min;            // "sizeMin": bytes, inclusive
    std::optional<int64_t> size_max;            // "sizeMax"
    std::optional<std::string> camera;          // "camera": metadata substring
    std::optional<std::string> has_gps;         // "hasGps": "yes" or "no"
    std::optional<std::string> artist;          // "artist"
    std::optional<std::string> album;           // "album"
    std::optional<int64_t> year_from;           // "yearFrom": metadata "year"
    std::optional<int64_t> year_to;             // "yearTo"
    std::optional<std::string> author;          // "author"
    std::optional<int64_t> page_count_min;      // "pageCountMin": metadata "page_count"
    std::optional<int64_t> page_count_max;      // "pageCountMax"
    std::optional<std::string> has_ocr;         // "hasOcr": "yes" or "no"
    std::optional<std::string> raw_query;       // the trimmed query before expansion
    bool no_auto_type_filter = false;           // "noAutoTypeFilter"
    std::vector<int64_t> file_ids;              // "fileIds": only these, when any
    std::optional<std::string> semantic_query;  // embedded instead of the query
    bool skip_expansion = false;                // search the query as it is
    std::optional<SearchCancel> cancel;         // the token of the search in flight

    bool operator==(const SearchFilters&) const = default;
};

// Reads the record from a JSON object (unknown keys ignored, "mode" required) or from an
// array of the 22 values in key order. Errors carry the serialiser's texts: "missing field
// `mode`", "invalid type: null, expected a sequence", "invalid length 3, expected struct
// SearchFilters with 22 elements".
Result<SearchFilters> read_search_filters(const Json& value);
// The same from JSON text, where a key given twice is also seen: "duplicate field `mode`".
Result<SearchFilters> parse_search_filters(std::string_view json_text);

// The 22 keys in order; absent optional values as null.
Json to_json(const SearchFilters& filters);

// True when `path` is the folder `scope` (trailing "/" and "\" ignored) or lies below it;
// byte-exact, so "/a/bc" is not in "/a/b". An empty or root-only scope holds every path.
bool path_in_scope(std::string_view path, std::string_view scope);

// True when the file may appear in a result: ids, extension, folders, exclusions, dates,
// sizes, then the metadata tests (its JSON is parsed only when one of them is set; broken
// metadata counts as none).
bool passes_filters(const FileRecord& file, const SearchFilters& filters);
// The tests of `passes_filters` that read no metadata (ids, extension, folders, exclusions,
// dates, sizes): a file that fails them fails `passes_filters`.
bool passes_plain_filters(const FileRecord& file, const SearchFilters& filters);
// False when `passes_plain_filters` passes every file, so asking it is no use.
bool has_plain_filters(const SearchFilters& filters);
// True when file types are listed and no other test of `passes_filters` is set: a file then
// passes exactly when its lower-cased extension is listed.
bool only_type_filter(const SearchFilters& filters);

// How many metadata texts `passes_filters` has parsed on the calling thread, so tests and
// benchmarks can see that the cheap filters alone never parse one.
uint64_t metadata_parses_on_this_thread();

}  // namespace vantorel::search
