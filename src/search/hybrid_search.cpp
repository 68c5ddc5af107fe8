// The fused search of `SearchEngine`: the keyword, file-name, semantic and image channels one
// after another, their ranks fused into one score per file, then the re-weighting, the cut,
// the labels and the name clusters.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/saturating.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/hybrid_ranking.h"
#include "search/query_analysis.h"
#include "search/result_dedupe.h"
#include "search/search_engine.h"
#include "search/tokenize.h"
#include "search/type_weights.h"

namespace vantorel::search {

namespace {

constexpr double kRankOffset = 61.0;  // 60, plus 1 for the 0-based rank
constexpr double kKeywordWeight = 1.0;
constexpr double kSemanticWeight = 1.8;
constexpr double kVisualImageWeight = 6.0;
constexpr double kImageWeight = 1.5;
constexpr float kImageFloor = 0.23f;
constexpr size_t kImageHitsKept = 10;
constexpr double kJunkFactor = 0.15;
constexpr double kCutShare = 0.25;
constexpr size_t kResultsPerCluster = 3;
// Results whose coverage one part of the pool judges; a shorter list stays on this thread.
constexpr int64_t kCoveragePerPart = 32;

bool cancelled(const SearchFilters& filters) {
    return filters.cancel && filters.cancel->is_raised();
}

long long whole_ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

double file_name_weight(double score) {
    return std::min(score / 50.0, 1.0) * 4.0 + 1.0;
}

}  // namespace

Result<std::vector<SearchResult>> SearchEngine::hybrid_search(std::string_view query, size_t limit,
                                                              const SearchFilters& filters) const {
    using Clock = std::chrono::steady_clock;
    const QueryIntent intent = detect_intent(query);
    const size_t pool = saturating_mul(limit, 3);
    if (cancelled(filters)) return std::vector<SearchResult>{};

    const Clock::time_point t0 = Clock::now();
    VANTOREL_ASSIGN_OR_RETURN(auto keyword, run_channel(Channel::Keyword, query, pool, filters));
    if (cancelled(filters)) return std::vector<SearchResult>{};

    const Clock::time_point t1 = Clock::now();
    VANTOREL_ASSIGN_OR_RETURN(auto names, run_channel(Channel::FileName, query, pool, filters));
    if (cancelled(filters)) return std::vector<SearchResult>{};

    const Clock::time_point t2 = Clock::now();
    std::vector<SearchResult> semantic;
    if (embedder_ || channels_[static_cast<size_t>(Channel::Semantic)]) {
        const std::string_view text =
            filters.semantic_query ? std::string_view(*filters.semantic_query) : query;
        VANTOREL_ASSIGN_OR_RETURN(semantic, run_channel(Channel::Semantic, text, pool, filters));
    }
    const Clock::time_point t3 = Clock::now();
    if (cancelled(filters)) return std::vector<SearchResult>{};
    diagnostics_(fmt::format("[Vantorel] Hybrid channels: keyword={}ms filename={}ms semantic={}ms",
                             whole_ms(t1 - t0), whole_ms(t2 - t1), whole_ms(t3 - t2)));

    // Matching chunks and their locations, as the content channels counted them.
    std::unordered_map<int64_t, uint64_t> chunk_counts;
    std::unordered_map<int64_t, std::vector<std::string>> locations;
    for (const auto* list : {&keyword, &semantic}) {
        for (const SearchResult& hit : *list) {
            uint64_t& count = chunk_counts[hit.file_id];
            count = std::max(count, hit.matching_chunk_count);
            std::vector<std::string>& seen = locations[hit.file_id];
            for (const std::string& l : hit.matching_locations) {
                if (std::find(seen.begin(), seen.end(), l) == seen.end()) seen.push_back(l);
            }
        }
    }

    std::unordered_map<int64_t, double> fused;
    BestResults best;
    // The channel lists are not read again: their results move into `best`.
    auto fuse = [&](std::vector<SearchResult>&& list, double weight, std::string_view match_type) {
        for (size_t r = 0; r < list.size(); ++r) {
            fused[list[r].file_id] += weight / (static_cast<double>(r) + kRankOffset);
            update_best(best, std::move(list[r]), match_type);
        }
    };
    fuse(dedupe_by_file(std::move(keyword)), kKeywordWeight, "content");
    fuse(dedupe_by_file(std::move(semantic)), kSemanticWeight, "semantic");
    for (size_t r = 0; r < names.size(); ++r) {
        fused[names[r].file_id] +=
            file_name_weight(names[r].score) / (static_cast<double>(r) + kRankOffset);
        update_best(best, std::move(names[r]), "filename");
    }

    if (clip_embedder_ && clip_store_) {
        const double weight = intent == QueryIntent::Visual ? kVisualImageWeight : kImageWeight;
        if (auto vector = clip_embedder_->embed(query); vector.ok()) {
            // The store stays locked until the last kept hit is merged.
            auto store = clip_store_->lock();
            const std::vector<ml::VectorHit> hits = store->search_filtered(*vector, pool, nullptr);
            size_t kept = 0;
            for (const ml::VectorHit& hit : hits) {
                if (kept == kImageHitsKept) break;
                if (!(hit.score > kImageFloor)) continue;
                // Every kept hit takes its position, also one skipped below.
                const size_t r = kept++;
                auto file = db_.get_file_by_id(hit.file_id);
                if (!file.ok() || !file->has_value()) continue;
                const FileRecord& record = **file;
                if (!passes_filters(record, filters)) continue;
                fused[record.id] += weight / (static_cast<double>(r) + kRankOffset);
                if (best.find(record.id) != nullptr) continue;

                // The id from the record too: an image found by no other channel has one.
                SearchResult image = result_for_file(record);
                auto chunks = db_.get_chunks_by_file(record.id);
                image.chunk_text = chunks.ok() && !chunks->empty() ? chunks->front().text
                                                                   : "Image: " + record.filename;
                image.chunk_index = 0;
                image.relevance = "medium";
                image.score = 0.0;
                image.match_type = "image";
                image.matching_chunk_count = 1;
                update_best(best, image, "image");
            }
        }
    }

    const TimePoint now = clock_->now();
    std::vector<SearchResult> results = std::move(best.results);
    for (SearchResult& r : results) {
        auto count_it = chunk_counts.find(r.file_id);
        const uint64_t count = count_it == chunk_counts.end() ? 1 : count_it->second;
        const double bonus = 1.0 + 0.05 * (static_cast<double>(std::min<uint64_t>(count, 6)) - 1.0);
        auto fused_it = fused.find(r.file_id);
        const double base = fused_it == fused.end() ? 0.0 : fused_it->second;
        r.score = base * recency_factor(r.modified_at, now) * bonus *
                  file_type_weight(ml::text::lower(r.extension), intent);
        r.matching_chunk_count = count;
        auto loc_it = locations.find(r.file_id);
        r.matching_locations =
            loc_it == locations.end() ? std::vector<std::string>{} : loc_it->second;
    }

    // Coverage of the query's term groups, with the keyword statistics of the current index.
    std::unordered_set<int64_t> covered;
    const BM25Cache* cache = current_bm25_cache();
    if (cache != nullptr && cache->doc_count() > 0) {
        const bool has_raw = filters.raw_query && !filters.raw_query->empty();
        std::vector<TermGroup> groups;
        if (has_raw) {
            groups = expansion_groups(*filters.raw_query);
        } else {
            for (std::string& t : tokenize(query)) groups.push_back(TermGroup{std::move(t), {}});
        }
        if (!groups.empty()) {
            const std::vector<WeightedGroup> weighted =
                group_weights(groups, *cache, static_cast<double>(cache->doc_count()));
            // Each result's coverage is its own: spread over the pool for a long list.
            std::vector<char> all_covered(results.size(), 0);
            ml::parallel_for(
                static_cast<int64_t>(results.size()), kCoveragePerPart,
                [&](int64_t begin, int64_t end) {
                    for (int64_t i = begin; i < end; ++i) {
                        SearchResult& r = results[static_cast<size_t>(i)];
                        const std::vector<CoverageRecord> records = group_coverage(
                            weighted, tokenize_filename(r.filename), tokenize(r.file_path), *cache,
                            cache->file_chunks(r.file_id));
                        all_covered[static_cast<size_t>(i)] = std::all_of(
                            records.begin(), records.end(),
                            [](const CoverageRecord& c) { return c.matched || !c.present; });
                        r.score *= coverage_factor(records);
                    }
                });
            for (size_t i = 0; i < results.size(); ++i) {
                if (all_covered[i]) covered.insert(results[i].file_id);
            }
        }
    }

    if (!filters.file_types.empty()) {
        std::erase_if(results, [&](const SearchResult& r) {
            const std::string extension = ml::text::lower(r.extension);
            return std::find(filters.file_types.begin(), filters.file_types.end(), extension) ==
                   filters.file_types.end();
        });
    }
    for (SearchResult& r : results) {
        if (is_junk_file(r.file_path, r.filename)) r.score *= kJunkFactor;
    }
    std::stable_sort(
        results.begin(), results.end(),
        [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });

    const double top = results.empty() ? 0.0 : results.front().score;
    if (top > 0.0) {
        std::erase_if(results, [&](const SearchResult& r) {
            return !(r.score >= kCutShare * top) && covered.count(r.file_id) == 0;
        });
    }
    for (SearchResult& r : results) r.relevance = classify_relevance(r.score, top);
    results = cluster_dedupe(std::move(results), kResultsPerCluster);
    if (results.size() > limit) results.resize(limit);
    return results;
}

}  // namespace vantorel::search
