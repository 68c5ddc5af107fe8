// The keyword channel of `SearchEngine`: BM25 over the stored chunks with prefix and typo
// matching, coverage of the query's term groups, the whole-phrase boost and short-chunk
// damping. With a current keyword cache only chunks holding an exact query token are scored;
// without one every chunk is tokenised (twice: statistics, then scoring). The stages, in turn:
// the query's term groups (keyword_query), the candidates and their scores through one scorer
// (keyword_scoring), the pick (keyword_pick), and the finish here.
#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/prefetch.h"
#include "core/saturating.h"
#include "core/text_case.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/keyword_pick.h"
#include "search/keyword_query.h"
#include "search/keyword_scoring.h"
#include "search/query_analysis.h"
#include "search/result_dedupe.h"
#include "search/search_engine.h"
#include "search/snippet.h"
#include "search/tokenize.h"
#include "search/type_weights.h"

namespace vantorel::search {

namespace text = ml::text;

namespace {

// Cached fuzzy matching stops at 400 exact candidates: exact hits suffice, typos cost the most.
constexpr size_t kFuzzyCandidateLimit = 400;
// The pick keeps 3 x limit chunks, so that the de-duplications still leave `limit` results.
constexpr size_t kPickPerResult = 3;
// The floor's pick looks at this many times its size of the best bounds among the chunks that
// hold the rarest terms together: enough that the filters and the phrase tests rarely empty it.
constexpr size_t kFloorPoolPerPick = 2;
// Log files hold nearly every word somewhere and are rarely what a search is after.
constexpr double kLogDamping = 0.15;
// About two lines of a result row.
constexpr size_t kKeywordSearchSnippetBytes = 150;
// Near-identical file names (report_v1, report_v2, ...) show at most this many results.
constexpr size_t kKeywordSearchResultsPerCluster = 3;

// The statistics of the query's tokens: the cache's figures when it is current, else counted
// over every chunk now.
BM25Stats query_stats(const BM25Cache* cache, const ChunkList& chunks,
                      const std::vector<std::string>& tokens) {
    if (!cache) return SearchEngine::compute_bm25_stats(chunks.records(), tokens);
    BM25Stats stats;
    stats.doc_count = static_cast<double>(cache->doc_count());
    stats.avg_len = cache->avg_len();
    for (const std::string& t : tokens) {
        if (const uint64_t df = cache->doc_freq(t); df > 0) stats.doc_freq.emplace(t, df);
    }
    return stats;
}

// When the filters can turn files away: whether a cached chunk's file passes the filters that
// read no metadata, each file asked once (the pick asks the whole filters again).
std::function<bool(uint32_t)> plain_filter_of(const BM25Cache& cache, const FileList& files,
                                              const SearchFilters& filters,
                                              std::vector<uint8_t>& verdicts) {
    if (!has_plain_filters(filters)) return {};
    verdicts.assign(cache.files().size(), 0);  // per file ordinal: 0 not asked, 1 kept, 2 not
    return [&cache, &files, &filters, &verdicts](uint32_t position) {
        const uint32_t ordinal = cache.file_ordinal(position);
        uint8_t& v = verdicts[ordinal];
        if (v == 0) {
            const FileRecord* file = files.find(cache.files()[ordinal]);
            v = file != nullptr && passes_plain_filters(*file, filters) ? 1 : 2;
        }
        return v == 1;
    };
}

// Whether the cached search is known to match exactly before its candidates are gathered:
// fuzzy matching is off, or some exact list alone holds enough candidates to turn it off (the
// candidates are the union of the lists, before `keep` drops any).
bool matches_exactly(const KeywordQuery& q, const BM25Cache& cache, bool has_keep) {
    if (!q.rules.fuzzy) return true;
    if (has_keep) return false;
    return std::any_of(q.terms.begin(), q.terms.end(), [&](const QueryTerm& t) {
        return t.id && cache.doc_freq(*t.id) >= kFuzzyCandidateLimit;
    });
}

// The finish: the log and type weights, one result per file, a few per name cluster, at most
// `limit`, worked out over the rows; results and snippets are made for those alone.
std::vector<SearchResult> finish(const std::vector<PickedChunk>& picked, const ChunkList& chunks,
                                 const FileList& files, std::string_view query, QueryIntent intent,
                                 size_t limit, const KeywordRules& rules) {
    // The rows lie scattered: all are asked for before the first is read.
    for (const PickedChunk& p : picked) {
        prefetch_bytes(&chunks[p.chunk.position], sizeof(ChunkRecord));
        prefetch_bytes(p.file, sizeof(FileRecord));
    }
    std::vector<RowHit> hits;
    hits.reserve(picked.size());
    for (const PickedChunk& p : picked) {
        const std::string extension = to_lower(p.file->extension);
        double score = p.chunk.score;
        if (rules.log_damping && extension == "log") score *= kLogDamping;
        if (rules.type_weight) score *= file_type_weight(extension, intent);
        hits.push_back({p.file, &chunks[p.chunk.position], score});
    }
    // The weights changed scores after the pick: the hits are put back in score order (stable,
    // so equal scores keep the pick's order), as the de-duplications expect.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const RowHit& a, const RowHit& b) { return a.score > b.score; });
    std::vector<size_t> shown;
    std::vector<SearchResult> out = collapse_row_hits(
        hits, rules.file_dedupe, [&](const FileRecord& f) { return files.is_junk(f); },
        rules.cluster_dedupe ? kKeywordSearchResultsPerCluster : 0, limit, MatchType::Content,
        shown);
    // Each text is read whole: the next one is asked for while the current one is cut.
    const std::vector<std::string> terms = tokenize(query);
    auto text_of = [&](size_t i) -> const std::string& { return hits[shown[i]].chunk->text; };
    if (!out.empty()) prefetch_bytes(text_of(0).data(), text_of(0).size());
    for (size_t i = 0; i < out.size(); ++i) {
        if (i + 1 < out.size()) prefetch_bytes(text_of(i + 1).data(), text_of(i + 1).size());
        out[i].chunk_text = best_snippet(text_of(i), terms, kKeywordSearchSnippetBytes);
    }
    return out;
}

}  // namespace

BM25Stats SearchEngine::compute_bm25_stats(std::span<const ChunkRecord> chunks,
                                           std::span<const std::string> query_tokens) {
    std::vector<std::string_view> distinct(query_tokens.begin(), query_tokens.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::unordered_map<std::string_view, size_t> index;
    for (size_t k = 0; k < distinct.size(); ++k) index.emplace(distinct[k], k);

    std::mutex merge;
    std::vector<uint64_t> freq(distinct.size(), 0);
    uint64_t words = 0;
    ml::parallel_for(static_cast<int64_t>(chunks.size()), 64, [&](int64_t begin, int64_t end) {
        std::vector<uint64_t> local(distinct.size(), 0);
        // The last chunk each token was counted for, so a chunk counts once per token.
        std::vector<int64_t> last(distinct.size(), -1);
        uint64_t local_words = 0;
        for (int64_t i = begin; i < end; ++i) {
            local_words +=
                tokenize_each(chunks[static_cast<size_t>(i)].text, [&](std::string_view t) {
                    auto it = index.find(t);
                    if (it != index.end() && last[it->second] != i) {
                        last[it->second] = i;
                        ++local[it->second];
                    }
                });
        }
        std::lock_guard lock(merge);
        for (size_t k = 0; k < local.size(); ++k) freq[k] += local[k];
        words += local_words;
    });

    BM25Stats stats;
    stats.doc_count = static_cast<double>(chunks.size());
    // No chunks, or none with a word: every length would divide by zero.
    stats.avg_len = words == 0 ? 1.0 : static_cast<double>(words) / stats.doc_count;
    for (size_t k = 0; k < distinct.size(); ++k) {
        if (freq[k] > 0) stats.doc_freq.emplace(std::string(distinct[k]), freq[k]);
    }
    return stats;
}

Result<std::vector<SearchResult>> SearchEngine::keyword_search(std::string_view query, size_t limit,
                                                               const SearchFilters& filters) const {
    VANTOREL_ASSIGN_OR_RETURN(SharedChunks chunks, get_chunks());
    VANTOREL_ASSIGN_OR_RETURN(SharedFiles files, get_files());
    const std::vector<std::string> tokens = tokenize(query);
    if (tokens.empty() || keyword_query_too_short(query)) return std::vector<SearchResult>{};
    const BM25Cache* cache = current_bm25_cache();
    const bool cached = cache != nullptr && cache->doc_count() > 0;

    // 1. The query's term groups.
    KeywordQuery q =
        build_keyword_query(tokens, query, filters.raw_query, query_stats(cache, *chunks, tokens));
    q.rules = keyword_rules_;
    q.fuzzy = q.rules.fuzzy;
    // Without the boost no chunk holds a phrase worth testing.
    if (!q.rules.phrase_boost) q.phrase.clear();
    const QueryIntent intent = detect_intent(query);

    // 2 and 3. The candidates and their scores.
    const size_t wanted = saturating_mul(limit, kPickPerResult);
    // The pruned picks of the search share their phrase tests: the floor's pick and the final
    // one weigh many of the same chunks.
    PhraseVerdicts verdicts;
    const PickSource source{q,
                            *chunks,
                            *files,
                            filters,
                            keyword_pruning_ && cached ? cache : nullptr,
                            keyword_pruning_ ? &verdicts : nullptr};
    PositionScores scores;
    if (cached) {
        bind_to_cache(q, *cache);
        std::vector<uint8_t> verdicts;
        const std::function<bool(uint32_t)> keep =
            keyword_pruning_ ? plain_filter_of(*cache, *files, filters, verdicts) : nullptr;
        // When the search is known to match exactly, a pick among the chunks that hold the
        // rarest terms together gives a floor that every chunk the full pick takes reaches.
        std::optional<double> floor;
        // The chunks that gave the floor, scored without it: not scored again.
        PositionScores together_scores;
        if (keyword_pruning_ && matches_exactly(q, *cache, keep != nullptr)) {
            q.fuzzy = false;
            if (const std::optional<Candidates> together =
                    gather_rarest_together(*cache, q, keep, chunks->size(), wanted)) {
                together_scores =
                    score_candidates(q, *cache, *together, chunks->size(), true, filters.cancel,
                                     -std::numeric_limits<double>::infinity(), false);
                // Their phrases are ruled on for the best few alone, the pool of the pick.
                PositionScores pool =
                    together_scores.best(saturating_mul(wanted, kFloorPoolPerPick));
                rule_on_phrases(q, *cache, *together, pool);
                const std::vector<PickedChunk> best = pick_pruned(pool, wanted, source);
                if (best.size() == wanted) floor = best.back().chunk.score;
            }
        }
        if (floor) {
            scores = score_candidates(q, *cache, gather_above_floor(*cache, q, keep, *floor),
                                      chunks->size(), true, filters.cancel, *floor, true,
                                      &together_scores);
        } else {
            const Candidates candidates = gather_candidates(*cache, q, keep);
            // Fuzzy matching turns on by the chunks that hold an exact query token before any
            // filter, so that the filters narrow the results but never change their scores.
            q.fuzzy = q.rules.fuzzy && (keep ? fewer_exact_holders(*cache, q, kFuzzyCandidateLimit)
                                             : candidates.positions.size() < kFuzzyCandidateLimit);
            if (q.fuzzy) find_typo_terms(*cache, candidates.positions, q);
            scores = score_candidates(q, *cache, candidates, chunks->size(), keyword_pruning_,
                                      filters.cancel);
        }
    } else {
        scores = score_every_chunk(q, *chunks, filters.cancel);
    }

    // 4. The pick: the best kPickPerResult x limit chunks whose files are there and pass.
    const std::vector<PickedChunk> picked = keyword_pruning_ ? pick_pruned(scores, wanted, source)
                                                             : pick_in_full(scores, wanted, source);

    // 5. The finish.
    return finish(picked, *chunks, *files, query, intent, limit, q.rules);
}

}  // namespace vantorel::search
