// The semantic channel of `SearchEngine`: the chunks whose stored text vectors lie nearest to
// the query's embedding, with the query vectors of recent texts kept in the embedding cache.
#include <algorithm>
#include <limits>
#include <unordered_map>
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

// Snippets are made over the pool only beyond this many; fewer cost less than the hand-off.
constexpr int64_t kSnippetsPerPart = 24;

bool narrows(const SearchFilters& f) {
    return !f.file_types.empty() || f.scope || !f.scopes.empty() || !f.file_ids.empty();
}

// Whether the extension, lower-cased, is `lowered` (ASCII, lower case), without building the
// lower-case form for an ASCII extension.
bool extension_is(std::string_view extension, std::string_view lowered) {
    const bool ascii = std::all_of(extension.begin(), extension.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return ml::text::lower(extension) == lowered;
    return extension.size() == lowered.size() &&
           std::equal(extension.begin(), extension.end(), lowered.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
           });
}

// A vector hit's score and result, its snippet still to be made from `chunk`; none when its
// file is gone or filtered out or its chunk is gone.
struct Scored {
    SearchResult result;
    const ChunkRecord* chunk = nullptr;
};
std::optional<Scored> semantic_result(const ml::VectorHit& hit, const FileList& files,
                                      const ChunkList& chunks, const SearchFilters& filters) {
    const FileRecord* file = files.find(hit.file_id);
    if (file == nullptr || !passes_filters(*file, filters)) return std::nullopt;
    const ChunkRecord* chunk = chunks.find(hit.chunk_id);
    if (chunk == nullptr) return std::nullopt;

    const double s = static_cast<double>(hit.score);
    // Only whether there are fewer than 20 or 40 words matters.
    const size_t words = whitespace_word_count(chunk->text, 40);
    const double damped = words < 20   ? s * kShortChunkFactor
                          : words < 40 ? s * kMediumChunkFactor
                                       : s;
    double score = damped;
    // Mail messages are short by nature.
    if (extension_is(file->extension, "eml") || extension_is(file->extension, "msg")) score = s;
    if (extension_is(file->extension, "log")) score = damped * kLogFactor;

    Scored out{result_for_file(*file), chunk};
    SearchResult& r = out.result;
    r.chunk_index = chunk->chunk_index;
    r.source_location = chunk->source_location;
    r.relevance = "medium";
    r.score = score;
    r.match_type = "semantic";
    r.matching_chunk_count = 1;
    return out;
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
            // Most entries of the scan belong to files that are not allowed: a sparse table
            // answers those from an empty bucket.
            allowed.max_load_factor(0.25f);
            auto consider = [&](const FileRecord& f) {
                if (passes_filters(f, filters)) allowed.insert(f.id);
            };
            if (only_type_filter(filters)) {
                // Every file of a listed type passes: the index holds their ids.
                size_t count = 0;
                for (const std::string& type : filters.file_types) {
                    count += files->ids_with_extension(type).size();
                }
                allowed.reserve(count);
                for (const std::string& type : filters.file_types) {
                    const std::span<const int64_t> ids = files->ids_with_extension(type);
                    allowed.insert(ids.begin(), ids.end());
                }
            } else if (!filters.file_types.empty()) {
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
    // Scores first, in hit order; snippets only for the results that are kept.
    std::vector<SearchResult> results;
    std::vector<const ChunkRecord*> sources;
    results.reserve(hits.size());
    sources.reserve(hits.size());
    for (const ml::VectorHit& hit : hits) {
        if (std::optional<Scored> s = semantic_result(hit, *files, *chunks, filters)) {
            results.push_back(std::move(s->result));
            sources.push_back(s->chunk);
        }
    }

    // Highest first, equal scores in hit order; the chunks follow their results.
    std::vector<size_t> order(results.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return results[a].score > results[b].score; });
    std::vector<SearchResult> sorted;
    sorted.reserve(results.size());
    for (size_t i : order) sorted.push_back(std::move(results[i]));

    std::vector<size_t> origins;
    std::vector<SearchResult> unique = dedupe_by_file(std::move(sorted), &origins);
    std::unordered_map<int64_t, const ChunkRecord*> chunk_of;
    chunk_of.reserve(unique.size());
    for (size_t i = 0; i < unique.size(); ++i) {
        chunk_of.emplace(unique[i].file_id, sources[order[origins[i]]]);
    }
    std::vector<SearchResult> out = cluster_dedupe(std::move(unique), kResultsPerCluster);
    if (out.size() > limit) out.resize(limit);

    const std::vector<std::string> terms = tokenize(text);
    ml::parallel_for(
        static_cast<int64_t>(out.size()), kSnippetsPerPart, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                SearchResult& r = out[static_cast<size_t>(i)];
                r.chunk_text = best_snippet(chunk_of.at(r.file_id)->text, terms, kSnippetBytes);
            }
        });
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
