// The exact mode of `SearchEngine`: files ranked by literal, case-insensitive occurrences of
// the query in their names, paths and chunk texts.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/text_case.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/search_engine.h"
#include "search/snippet.h"

namespace vantorel::search {

namespace text = ml::text;

namespace {

constexpr size_t kSnippetBytes = 150;

// Non-overlapping occurrences, left to right; `needle` is not empty.
size_t count_occurrences(std::string_view hay, std::string_view needle) {
    // The search resumes after the whole match, so "aa" in "aaaa" counts 2, not 3.
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string_view::npos;
         at = hay.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// Takes the strongest tier that fits, with `match` already lower-cased: for "report", the name
// "Report" gives 100, "report.pdf" 60 and "my_report.pdf" 50. The path is read only when the name
// lacks the text, and gives 30. `buffer` is scratch space, reused across files to spare
// allocations.
double name_score(const FileRecord& file, std::string_view match, std::string& buffer) {
    buffer.clear();
    append_lower(buffer, file.filename);
    if (buffer == match) return 100;
    if (buffer.starts_with(match)) return 60;
    if (buffer.find(match) != std::string::npos) return 50;
    buffer.clear();
    append_lower(buffer, file.path);
    if (buffer.find(match) != std::string::npos) return 30;
    return 0;
}

}  // namespace

Result<std::vector<SearchResult>> SearchEngine::exact_search(std::string_view query, size_t limit,
                                                             const SearchFilters& filters) const {
    const bool has_raw = filters.raw_query && !filters.raw_query->empty();
    const std::string match = to_lower(has_raw ? *filters.raw_query : query);
    // Both lists are fetched before the check for an empty match, so a failed read is returned
    // even for an empty query.
    VANTOREL_ASSIGN_OR_RETURN(SharedChunks chunks, get_chunks());
    VANTOREL_ASSIGN_OR_RETURN(SharedFiles files, get_files());
    // An empty match text would occur everywhere, endlessly.
    if (match.empty()) return std::vector<SearchResult>{};

    struct Hit {
        double score = 0;
        size_t order = 0;  // when the file was first recorded
        const ChunkRecord* best = nullptr;
        size_t best_count = 0;
    };
    std::unordered_map<int64_t, Hit> hits;
    std::string buffer;
    for (const FileRecord& file : *files) {
        if (!passes_filters(file, filters)) continue;
        if (const double s = name_score(file, match, buffer); s > 0) {
            // `hits.size()` is read before the insertion, so the first file gets order 0, the next
            // 1.
            hits.try_emplace(file.id, Hit{s, hits.size()});
        }
    }
    for (const ChunkRecord& chunk : *chunks) {
        buffer.clear();
        append_lower(buffer, chunk.text);
        if (buffer.find(match) == std::string::npos) continue;
        const FileRecord* file = files->find(chunk.file_id);
        if (file == nullptr || !passes_filters(*file, filters)) continue;
        const size_t n = count_occurrences(buffer, match);
        // `n` is at least 1 here. One occurrence adds 1.0, four add 2.0 and eight 2.5, so repeats
        // within a chunk count for less and less, while further matching chunks add up in full.
        const double bonus = 1.0 + 0.5 * std::max(std::log2(static_cast<double>(n)), 0.0);
        // A file already recorded for its name keeps that score and order: 60 plus chunks with one
        // and four occurrences makes 63.
        auto [it, fresh] = hits.try_emplace(file->id, Hit{0, hits.size()});
        Hit& hit = it->second;
        hit.score += bonus;
        // Only a higher count replaces the best chunk, so the earliest one wins a tie.
        if (hit.best == nullptr || n > hit.best_count) {
            hit.best = &chunk;
            hit.best_count = n;
        }
    }

    // The pointers lead into `hits`, which must not change from here on. Its iteration order is
    // unspecified, hence the sort by recording order, which makes ties come out the same each
    // time.
    std::vector<std::pair<int64_t, const Hit*>> ranked;
    ranked.reserve(hits.size());
    for (const auto& [id, hit] : hits) ranked.emplace_back(id, &hit);
    // Recording order first, then a stable sort by score.
    std::sort(ranked.begin(), ranked.end(),
              [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.second->score > b.second->score;
    });
    if (ranked.size() > limit) ranked.resize(limit);

    std::vector<SearchResult> out;
    out.reserve(ranked.size());
    for (const auto& [id, hit] : ranked) {
        // The lookup can be dereferenced because each recorded id came from a record of this same
        // list.
        const FileRecord& file = *files->find(id);
        SearchResult& r = out.emplace_back(result_for_file(file));
        r.score = hit->score;
        // A file with a matching chunk shows that chunk even when its name matched too; the path
        // is shown only for files found by name or path alone.
        if (hit->best) {
            r.chunk_text = best_snippet(hit->best->text, query, kSnippetBytes);
            r.chunk_index = hit->best->chunk_index;
            r.source_location = hit->best->source_location;
            r.match_type = MatchType::Exact;
        } else {
            std::string shown = file.path;
            std::replace(shown.begin(), shown.end(), '\\', '/');
            r.chunk_text = "File: " + shown;
            r.chunk_index = 0;
            r.match_type = MatchType::Filename;
        }
        r.relevance = "high";
        r.matching_chunk_count = 1;
    }
    return out;
}

}  // namespace vantorel::search
