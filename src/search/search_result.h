// One ranked file of a search answer and its JSON form (snake_case keys in a fixed order).
// A plain value type; copy it freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/records.h"

namespace vantorel::search {

// Which channel placed a result; the names ("exact", "filename", "content", "semantic",
// "image") are the JSON's, and a result no channel marked has the empty name.
enum class MatchType : uint8_t { None, Exact, Filename, Content, Semantic, Image };
std::string_view match_type_name(MatchType type);

struct SearchResult {
    int64_t file_id = 0;
    std::string file_path;
    std::string filename;
    std::string extension;
    std::string chunk_text;  // the best chunk's snippet, or a placeholder naming the file
    int64_t chunk_index = 0;
    std::string relevance;  // "high", "medium" or "low"
    double score = 0;
    std::string modified_at;
    int64_t size_bytes = 0;
    MatchType match_type = MatchType::None;
    uint64_t matching_chunk_count = 0;
    std::optional<std::string> source_location;   // the snippet chunk's location JSON, as text
    std::vector<std::string> matching_locations;  // locations of further matching chunks
    std::string indexed_at;                       // when the file was last indexed (its row's)

    bool operator==(const SearchResult&) const = default;
};

// A result carrying the file record's own fields (id, path, name, extension, modification
// time, size, indexing time); the caller fills the rest.
SearchResult result_for_file(const FileRecord& file);

// The 15 keys in declaration order; a non-finite score and an absent location as null, the
// location as a JSON string (not a nested object).
Json to_json(const SearchResult& result);

}  // namespace vantorel::search
