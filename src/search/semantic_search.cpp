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
constexpr double kSemanticSearchJunkFactor = 0.15;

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

// A vector hit that survived the row lookups and the filters: its rows and damped score. The
// channel sorts, de-duplicates and clusters these and builds results only for the kept ones.
struct Candidate {
    const FileRecord* file;
    const ChunkRecord* chunk;
    double score;
};

// Asks for the cache lines of `bytes` bytes from `p`.
void prefetch_bytes(const void* p, size_t bytes) {
    const auto* c = static_cast<const char*>(p);
    for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(c + at);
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

// The hit's candidate; none when its file is gone or filtered out or its chunk is gone.
std::optional<Candidate> candidate_for(const ml::VectorHit& hit, const HitRows& rows,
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
    return Candidate{file, chunk, score};
}

// Highest score first; a NaN score sorts after every number (the order `dedupe_by_file` re-sorts
// damped results in).
bool score_before(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

// One file of the de-duplicated list: the candidate whose content it shows and how many
// candidates it gathered.
struct FileEntry {
    size_t shown;  // index into the sorted candidates
    uint64_t hits;
    double score;
};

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
    // The same steps as building every hit's result and handing the list to `dedupe_by_file`
    // and `cluster_dedupe`, over the rows alone: a result (and its strings) is made only for
    // the files that are kept.
    const std::vector<HitRows> rows = rows_of(hits, *files, *chunks);
    std::vector<Candidate> found;
    found.reserve(hits.size());
    for (size_t i = 0; i < hits.size(); ++i) {
        if (std::optional<Candidate> c = candidate_for(hits[i], rows[i], filters)) {
            found.push_back(*c);
        }
    }
    // Highest first, equal scores in hit order.
    std::stable_sort(found.begin(), found.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

    // One entry per file at its first candidate, showing its highest-scoring one (the first of
    // equal ones); `entry_of` maps each candidate to its file's entry.
    std::vector<FileEntry> entries;
    std::vector<size_t> entry_of(found.size());
    {
        std::unordered_map<int64_t, size_t> by_file;
        by_file.reserve(found.size());
        for (size_t i = 0; i < found.size(); ++i) {
            auto [it, fresh] = by_file.try_emplace(found[i].file->id, entries.size());
            entry_of[i] = it->second;
            if (fresh) {
                entries.push_back({i, 1, found[i].score});
                continue;
            }
            FileEntry& e = entries[it->second];
            ++e.hits;
            if (found[i].score > e.score) {
                e.shown = i;
                e.score = found[i].score;
            }
        }
    }
    bool damped = false;
    for (FileEntry& e : entries) {
        const FileRecord& file = *found[e.shown].file;
        if (files->is_junk(file)) {
            e.score *= kSemanticSearchJunkFactor;
            damped = true;
        }
    }
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (damped) {
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return score_before(entries[a].score, entries[b].score);
        });
    }

    // At most kResultsPerCluster files per name cluster, in order, up to the limit; `slot_of`
    // maps each kept entry to its result.
    constexpr size_t kNotKept = SIZE_MAX;
    std::vector<size_t> slot_of(entries.size(), kNotKept);
    std::vector<size_t> kept;
    {
        std::unordered_map<std::string, size_t> per_cluster;
        for (size_t e : order) {
            if (kept.size() == limit) break;
            size_t& count = per_cluster[cluster_key(found[entries[e].shown].file->filename)];
            if (count >= kSemanticSearchResultsPerCluster) continue;
            ++count;
            slot_of[e] = kept.size();
            kept.push_back(e);
        }
    }

    std::vector<SearchResult> out;
    out.reserve(kept.size());
    for (size_t e : kept) {
        const FileEntry& entry = entries[e];
        const ChunkRecord& chunk = *found[entry.shown].chunk;
        SearchResult& r = out.emplace_back(result_for_file(*found[entry.shown].file));
        r.chunk_index = chunk.chunk_index;
        r.source_location = chunk.source_location;
        r.relevance = "medium";
        r.score = entry.score;
        r.match_type = MatchType::Semantic;
        r.matching_chunk_count = entry.hits;
    }
    // Every candidate's location goes to its file's result, in candidate order.
    for (size_t i = 0; i < found.size(); ++i) {
        const size_t slot = slot_of[entry_of[i]];
        if (slot != kNotKept && found[i].chunk->source_location) {
            out[slot].matching_locations.push_back(*found[i].chunk->source_location);
        }
    }

    const std::vector<std::string> terms = tokenize(text);
    ml::parallel_for(
        static_cast<int64_t>(out.size()), kSnippetsPerPart, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                const FileEntry& entry = entries[kept[static_cast<size_t>(i)]];
                out[static_cast<size_t>(i)].chunk_text = best_snippet(
                    found[entry.shown].chunk->text, terms, kSemanticSearchSnippetBytes);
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
