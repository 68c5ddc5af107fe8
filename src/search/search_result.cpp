/*
 * Starts a search result from a file record and writes a finished one as JSON. The match type
 * stays an enum in the result and becomes text only in the writer.
 */
#include "search/search_result.h"

#include <cmath>

namespace vantorel::search {

// There is no default case, so compilers that check switches can point out a newly added type.
std::string_view match_type_name(MatchType type) {
    switch (type) {
        case MatchType::None:
            return "";
        case MatchType::Exact:
            return "exact";
        case MatchType::Filename:
            return "filename";
        case MatchType::Content:
            return "content";
        case MatchType::Semantic:
            return "semantic";
        case MatchType::Image:
            return "image";
    }
    return "";
}

// Score, snippet and match type keep their defaults until the caller sets them.
SearchResult result_for_file(const FileRecord& file) {
    SearchResult r;
    r.file_id = file.id;
    r.file_path = file.path;
    r.filename = file.filename;
    r.extension = file.extension;
    r.modified_at = file.modified_at;
    r.size_bytes = file.size_bytes;
    r.indexed_at = file.indexed_at;
    return r;
}

Json to_json(const SearchResult& r) {
    Json j = Json::object();
    j["file_id"] = r.file_id;
    j["file_path"] = r.file_path;
    j["filename"] = r.filename;
    j["extension"] = r.extension;
    j["chunk_text"] = r.chunk_text;
    j["chunk_index"] = r.chunk_index;
    j["relevance"] = r.relevance;
    // JSON has no infinity or NaN, so such a score is made null in the value itself, not just when
    // printed.
    j["score"] = std::isfinite(r.score) ? Json(r.score) : Json(nullptr);
    j["modified_at"] = r.modified_at;
    j["size_bytes"] = r.size_bytes;
    j["match_type"] = match_type_name(r.match_type);
    j["matching_chunk_count"] = r.matching_chunk_count;
    j["source_location"] = r.source_location ? Json(*r.source_location) : Json(nullptr);
    j["matching_locations"] = r.matching_locations;
    j["indexed_at"] = r.indexed_at;
    return j;
}

}  // namespace vantorel::search
