// The semantic channel of `SearchEngine`: the chunks whose stored text vectors lie nearest to
// the query's embedding, with the query vectors of recent texts kept in the embedding cache.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/logging.h"
#include "core/saturating.h"
#include "core/utf8.h"
#include "ml/caption_text.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/result_dedupe.h"
#include "search/search_engine.h"
#include "search/snippet.h"
#include "search/tokenize.h"

namespace vantorel::search {

namespace {

constexpr const char* kTarget = "app_lib::search";
constexpr size_t kSnippetBytes = 150;
constexpr size_t kResultsPerCluster = 3;
constexpr size_t kLoggedQueryBytes = 30;
constexpr double kShortChunkFactor = 0.2;   // under 20 words
constexpr double kMediumChunkFactor = 0.5;  // 20 to 39 words
constexpr double kLogFactor = 0.15;
constexpr int64_t kHitsPerPart = 8;

bool narrows(const SearchFilters& f) {
    return !f.file_types.empty() || f.scope || !f.scopes.empty() || !f.file_ids.empty();
}

// The result of one vector hit, or none when its file is gone or filtered out or its chunk
// is gone.
std::optional<SearchResult> semantic_result(const ml::VectorHit& hit, const FileList& files,
                                            const ChunkList& chunks, std::string_view text,
                                            const SearchFilters& filters) {
    const FileRecord* file = files.find(hit.file_id);
    if (file == nullptr || !passes_filters(*file, filters)) return std::nullopt;
    const ChunkRecord* chunk = chunks.find(hit.chunk_id);
    if (chunk == nullptr) return std::nullopt;

    const double s = static_cast<double>(hit.score);
    const size_t words = whitespace_word_count(chunk->text);
    const double damped = words < 20   ? s * kShortChunkFactor
                          : words < 40 ? s * kMediumChunkFactor
                                       : s;
    const std::string extension = ml::text::lower(file->extension);
    double score = damped;
    // Mail messages are short by nature.
    if (extension == "eml" || extension == "msg") score = s;
    if (extension == "log") score = damped * kLogFactor;

    SearchResult r = result_for_file(*file);
    r.chunk_text = best_snippet(chunk->text, text, kSnippetBytes);
    r.chunk_index = chunk->chunk_index;
    r.source_location = chunk->source_location;
    r.relevance = "medium";
    r.score = score;
    r.match_type = "semantic";
    r.matching_chunk_count = 1;
    return r;
}

}  // namespace

std::optional<std::vector<float>> SearchEngine::get_cached_embedding(std::string_view text) const {
    if (auto hit = embedding_cache_.get(text)) {
        const std::string_view head = text.substr(0, floor_char_boundary(text, kLoggedQueryBytes));
        VLOG_DEBUG(kTarget, "Query embedding cache hit: {}", ml::quoted_debug(head));
        return hit;
    }
    if (!embedder_) return std::nullopt;
    auto vector = embedder_->embed(text);
    if (!vector) {
        VLOG_WARN(kTarget, "Failed to embed query: {}", vector.error().message());
        return std::nullopt;
    }
    embedding_cache_.insert(std::string(text), *vector);
    return std::move(*vector);
}

Result<std::optional<std::vector<SearchResult>>> SearchEngine::semantic_hits(
    std::string_view text, size_t limit, const SearchFilters& filters) const {
    using Answer = std::optional<std::vector<SearchResult>>;
    const std::optional<std::vector<float>> vector = get_cached_embedding(text);
    if (!vector) return Answer();

    const size_t wanted = saturating_mul(limit, 2);
    std::vector<ml::VectorHit> hits;
    {
        auto store = vector_store_.lock();
        if (store->entries.empty()) return Answer();
        if (narrows(filters)) {
            VANTOREL_ASSIGN_OR_RETURN(SharedFiles files, get_files());
            std::unordered_set<int64_t> allowed;
            auto consider = [&](const FileRecord& f) {
                if (passes_filters(f, filters)) allowed.insert(f.id);
            };
            if (!filters.file_types.empty()) {
                // Only files of a listed type can pass: the list's extension index has them.
                for (const std::string& type : filters.file_types) {
                    for (uint32_t i : files->with_extension(type)) consider((*files)[i]);
                }
            } else {
                for (const FileRecord& f : *files) consider(f);
            }
            hits = store->search_filtered(*vector, wanted, &allowed);
        } else {
            hits = store->search_filtered(*vector, wanted, nullptr);
        }
    }

    VANTOREL_ASSIGN_OR_RETURN(SharedFiles files, get_files());
    VANTOREL_ASSIGN_OR_RETURN(SharedChunks chunks, get_chunks());
    // Each hit's result is made over the pool (snippets are the costly part), kept in hit order.
    std::vector<std::optional<SearchResult>> made(hits.size());
    ml::parallel_for(
        static_cast<int64_t>(hits.size()), kHitsPerPart, [&](int64_t begin, int64_t end) {
            for (int64_t h = begin; h < end; ++h) {
                made[static_cast<size_t>(h)] =
                    semantic_result(hits[static_cast<size_t>(h)], *files, *chunks, text, filters);
            }
        });
    std::vector<SearchResult> results;
    results.reserve(hits.size());
    for (std::optional<SearchResult>& r : made) {
        if (r) results.push_back(std::move(*r));
    }

    std::stable_sort(
        results.begin(), results.end(),
        [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
    std::vector<SearchResult> out = cluster_dedupe(dedupe_by_file(results), kResultsPerCluster);
    if (out.size() > limit) out.resize(limit);
    return Answer(std::move(out));
}

Result<std::vector<SearchResult>> SearchEngine::semantic_search(
    std::string_view text, size_t limit, const SearchFilters& filters) const {
    VANTOREL_ASSIGN_OR_RETURN(auto hits, semantic_hits(text, limit, filters));
    // No vector to search with, or nothing embedded yet: the keyword answer instead, so the
    // mode never comes back empty only because the models are missing or still indexing.
    if (!hits) return keyword_search(text, limit, filters);
    return std::move(*hits);
}

}  // namespace vantorel::search
