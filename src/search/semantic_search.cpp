// The semantic channel of `SearchEngine`: the chunks whose stored text vectors lie nearest to
// the query's embedding, with the query vectors of recent texts kept in the embedding cache.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/logging.h"
#include "core/prefetch.h"
#include "core/saturating.h"
#include "core/text_case.h"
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

constexpr const char* kSemanticSearchLogTarget = "app_lib::search";
constexpr size_t kSemanticSearchSnippetBytes = 150;
constexpr size_t kSemanticSearchResultsPerCluster = 3;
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
    if (!ascii) return to_lower(extension) == lowered;
    return extension.size() == lowered.size() &&
           std::equal(extension.begin(), extension.end(), lowered.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
           });
}

// How much of a chunk's text the word count usually reads (40 words).
constexpr size_t kCountedTextBytes = 256;

// The rows of the hits (null for those that are gone). They lie anywhere in lists far larger
// than the cache, which the scan has just swept: each level (position table, row, text) is
// asked for for all hits before the next is read, so the misses of all hits overlap instead
// of queueing one behind the other.
struct HitRows {
    const FileRecord* file;
    const ChunkRecord* chunk;
};
std::vector<HitRows> rows_of(std::span<const ml::VectorHit> hits, const FileList& files,
                             const ChunkList& chunks) {
    for (const ml::VectorHit& hit : hits) {
        files.prefetch(hit.file_id);
        chunks.prefetch(hit.chunk_id);
    }
    std::vector<HitRows> rows;
    rows.reserve(hits.size());
    for (const ml::VectorHit& hit : hits) {
        HitRows& r = rows.emplace_back(HitRows{files.find(hit.file_id), chunks.find(hit.chunk_id)});
        if (r.file != nullptr) prefetch_bytes(r.file, sizeof(FileRecord));
        if (r.chunk != nullptr) prefetch_bytes(r.chunk, sizeof(ChunkRecord));
    }
    for (const HitRows& r : rows) {
        if (r.file != nullptr) __builtin_prefetch(r.file->filename.data());
        if (r.chunk != nullptr) {
            prefetch_bytes(r.chunk->text.data(), std::min(r.chunk->text.size(), kCountedTextBytes));
        }
    }
    return rows;
}

// The hit with its rows and damped score; none when its file is gone or filtered out or its
// chunk is gone.
std::optional<RowHit> candidate_for(const ml::VectorHit& hit, const HitRows& rows,
                                    const SearchFilters& filters) {
    const FileRecord* file = rows.file;
    if (file == nullptr || !passes_filters(*file, filters)) return std::nullopt;
    const ChunkRecord* chunk = rows.chunk;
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
    return RowHit{file, chunk, score};
}

}  // namespace

std::optional<std::vector<float>> SearchEngine::get_cached_embedding(std::string_view text) const {
    if (auto hit = embedding_cache_.get(text)) {
        const std::string_view head = text.substr(0, floor_char_boundary(text, kLoggedQueryBytes));
        VLOG_DEBUG(kSemanticSearchLogTarget, "Query embedding cache hit: q\u00ab{}\u00bb",
                   log_user_text(head));
        return hit;
    }
    if (!embedder_) return std::nullopt;
    auto vector = embedder_->embed(text);
    if (!vector) {
        VLOG_WARN(kSemanticSearchLogTarget, "Failed to embed query: {}", vector.error().message());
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
        if (vector->size() != store->dimension) {
            // No stored vector can match; the text-vector heal embeds the chunks again with
            // the model at hand.
            diagnostics_(fmt::format(
                "[Vantorel] Semantic search: the stored vectors are {} wide and the model gives "
                "{}: re-embedding",
                store->dimension, vector->size()));
        }
        if (narrows(filters)) {
            VANTOREL_ASSIGN_OR_RETURN(SharedFiles files, get_files());
            if (only_type_filter(filters)) {
                // Every file of a listed type passes: the list keeps their ids as a set.
                const std::shared_ptr<const FileList::IdSet> allowed =
                    files->ids_with_extensions(filters.file_types);
                hits = store->search_filtered(*vector, wanted, allowed.get());
            } else {
                std::unordered_set<int64_t> allowed;
                // As in the list's own sets: mostly empty buckets.
                allowed.max_load_factor(0.25f);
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
            }
        } else {
            hits = store->search_filtered(*vector, wanted, nullptr);
        }
    }

    VANTOREL_ASSIGN_OR_RETURN(SharedFiles files, get_files());
    VANTOREL_ASSIGN_OR_RETURN(SharedChunks chunks, get_chunks());
    // The hits as rows; results (and their strings) are made only for the files kept.
    const std::vector<HitRows> rows = rows_of(hits, *files, *chunks);
    std::vector<RowHit> found;
    found.reserve(hits.size());
    for (size_t i = 0; i < hits.size(); ++i) {
        if (std::optional<RowHit> c = candidate_for(hits[i], rows[i], filters)) {
            found.push_back(*c);
        }
    }
    // Highest first, equal scores in hit order.
    std::stable_sort(found.begin(), found.end(),
                     [](const RowHit& a, const RowHit& b) { return a.score > b.score; });
    std::vector<size_t> shown;
    std::vector<SearchResult> out = collapse_row_hits(
        found, true, [&](const FileRecord& f) { return files->is_junk(f); },
        kSemanticSearchResultsPerCluster, limit, MatchType::Semantic, shown);

    const std::vector<std::string> terms = tokenize(text);
    ml::parallel_for(static_cast<int64_t>(out.size()), kSnippetsPerPart,
                     [&](int64_t begin, int64_t end) {
                         for (int64_t i = begin; i < end; ++i) {
                             out[static_cast<size_t>(i)].chunk_text =
                                 best_snippet(found[shown[static_cast<size_t>(i)]].chunk->text,
                                              terms, kSemanticSearchSnippetBytes);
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
