// The fused search of `SearchEngine`: the keyword, file-name, semantic and image channels one
// after another, their ranks fused into one score per file, then the re-weighting, the cut,
// the labels and the name clusters.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/saturating.h"
#include "core/task_runtime.h"
#include "core/text_case.h"
#include "core/thread_priority.h"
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

// The workers that run the file-name and semantic channels of a fused search beside its
// keyword channel. Background callers run the channels in turn, so only normal-priority
// threads create the pool and its workers keep that priority.
ThreadPool& channel_pool() {
    static ThreadPool pool("search-channel", 2);
    return pool;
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
    // The file-name and semantic channels read only the engine's immutable snapshots and its
    // embedding cache, which no other channel touches: the engine's own run beside the
    // keyword channel. Replaced channels (tools, tests) run in turn, so one that raises the
    // cancel token keeps the later ones from running at all.
    const bool own_channels =
        std::none_of(std::begin(channels_), std::end(channels_),
                     [](const ChannelFunction& f) { return static_cast<bool>(f); });
    const bool beside = own_channels && !is_background_thread();
    const bool has_semantic =
        embedder_ || channels_[static_cast<size_t>(Channel::Semantic)] != nullptr;
    const std::string_view semantic_text =
        filters.semantic_query ? std::string_view(*filters.semantic_query) : query;
    Clock::duration names_took{};
    Clock::duration semantic_took{};
    auto names_channel = [&]() -> Result<std::vector<SearchResult>> {
        const Clock::time_point start = Clock::now();
        auto out = run_channel(Channel::FileName, query, pool, filters);
        names_took = Clock::now() - start;
        return out;
    };
    auto semantic_channel = [&]() -> Result<std::vector<SearchResult>> {
        if (!has_semantic) return std::vector<SearchResult>{};
        const Clock::time_point start = Clock::now();
        auto out = run_channel(Channel::Semantic, semantic_text, pool, filters);
        semantic_took = Clock::now() - start;
        return out;
    };
    std::future<Result<std::vector<SearchResult>>> names_ahead;
    std::future<Result<std::vector<SearchResult>>> semantic_ahead;
    // The channels ahead read this frame: every way out waits for them.
    struct Join {
        std::future<Result<std::vector<SearchResult>>>* futures[2];
        ~Join() {
            for (auto* f : futures) {
                if (f->valid()) f->wait();
            }
        }
    } join{{&names_ahead, &semantic_ahead}};
    if (beside) {
        semantic_ahead = channel_pool().submit(semantic_channel);
        names_ahead = channel_pool().submit(names_channel);
    }

    VANTOREL_ASSIGN_OR_RETURN(auto keyword, run_channel(Channel::Keyword, query, pool, filters));
    const Clock::time_point t1 = Clock::now();
    if (cancelled(filters)) return std::vector<SearchResult>{};

    VANTOREL_ASSIGN_OR_RETURN(auto names, beside ? names_ahead.get() : names_channel());
    if (cancelled(filters)) return std::vector<SearchResult>{};

    // Coverage of the query's term groups, with the keyword statistics of the current index.
    std::vector<WeightedGroup> weighted;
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
            weighted = group_weights(groups, *cache, static_cast<double>(cache->doc_count()));
        }
    }
    // A file's coverage factor and whether it covers every present group.
    struct Verdict {
        double factor = 1.0;
        bool covered = false;
    };
    // Each file's coverage is its own: spread over the pool for a long list.
    auto judge = [&](std::span<const SearchResult* const> files) {
        std::vector<Verdict> out(files.size());
        ml::parallel_for(
            static_cast<int64_t>(files.size()), kCoveragePerPart, [&](int64_t begin, int64_t end) {
                for (int64_t i = begin; i < end; ++i) {
                    const SearchResult& r = *files[static_cast<size_t>(i)];
                    const std::vector<CoverageRecord> records = group_coverage(
                        weighted, tokenize_filename(r.filename), tokenize(r.file_path), *cache,
                        cache->file_chunks(r.file_id));
                    Verdict& v = out[static_cast<size_t>(i)];
                    v.covered = std::all_of(
                        records.begin(), records.end(),
                        [](const CoverageRecord& c) { return c.matched || !c.present; });
                    v.factor = coverage_factor(records);
                }
            });
        return out;
    };
    // Beside, every channel's result for a file carries the file row's own name and path, so
    // the files of the keyword and file-name lists are judged while the semantic channel runs.
    std::unordered_map<int64_t, Verdict> verdicts;
    if (beside && !weighted.empty()) {
        std::vector<const SearchResult*> early;
        for (const auto* list : {&keyword, &names}) {
            for (const SearchResult& r : *list) {
                if (verdicts.try_emplace(r.file_id).second) early.push_back(&r);
            }
        }
        const std::vector<Verdict> judged = judge(early);
        for (size_t i = 0; i < early.size(); ++i) verdicts[early[i]->file_id] = judged[i];
    }

    VANTOREL_ASSIGN_OR_RETURN(auto semantic, beside ? semantic_ahead.get() : semantic_channel());
    if (cancelled(filters)) return std::vector<SearchResult>{};
    diagnostics_(fmt::format("[Vantorel] Hybrid channels: keyword={}ms filename={}ms semantic={}ms",
                             whole_ms(t1 - t0), whole_ms(names_took), whole_ms(semantic_took)));

    // Matching chunks and their locations, as the content channels counted them.
    std::unordered_map<int64_t, uint64_t> chunk_counts;
    std::unordered_map<int64_t, std::vector<std::string>> locations;
    // The locations move out of the hits: the merge below reads only their source locations.
    for (auto* list : {&keyword, &semantic}) {
        for (SearchResult& hit : *list) {
            uint64_t& count = chunk_counts[hit.file_id];
            count = std::max(count, hit.matching_chunk_count);
            std::vector<std::string>& seen = locations[hit.file_id];
            for (std::string& l : hit.matching_locations) {
                if (std::find(seen.begin(), seen.end(), l) == seen.end()) {
                    seen.push_back(std::move(l));
                }
            }
        }
    }

    std::unordered_map<int64_t, double> fused;
    BestResults best;
    // The channel lists are not read again: their results move into `best`.
    auto fuse = [&](std::vector<SearchResult>&& list, double weight, MatchType match_type) {
        for (size_t r = 0; r < list.size(); ++r) {
            fused[list[r].file_id] += weight / (static_cast<double>(r) + kRankOffset);
            update_best(best, std::move(list[r]), match_type);
        }
    };
    fuse(dedupe_by_file(std::move(keyword)), kKeywordWeight, MatchType::Content);
    fuse(dedupe_by_file(std::move(semantic)), kSemanticWeight, MatchType::Semantic);
    for (size_t r = 0; r < names.size(); ++r) {
        fused[names[r].file_id] +=
            file_name_weight(names[r].score) / (static_cast<double>(r) + kRankOffset);
        update_best(best, std::move(names[r]), MatchType::Filename);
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
                image.match_type = MatchType::Image;
                image.matching_chunk_count = 1;
                update_best(best, image, MatchType::Image);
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
                  file_type_weight(to_lower(r.extension), intent);
        r.matching_chunk_count = count;
        // One result per file: each file's locations are taken once.
        auto loc_it = locations.find(r.file_id);
        r.matching_locations =
            loc_it == locations.end() ? std::vector<std::string>{} : std::move(loc_it->second);
    }

    // Every result's coverage: the files judged while the semantic channel ran keep their
    // verdicts, the others are judged now.
    std::unordered_set<int64_t> covered;
    if (!weighted.empty()) {
        std::vector<const SearchResult*> fresh;
        for (const SearchResult& r : results) {
            if (verdicts.find(r.file_id) == verdicts.end()) fresh.push_back(&r);
        }
        const std::vector<Verdict> judged = judge(fresh);
        for (size_t i = 0; i < fresh.size(); ++i) verdicts.emplace(fresh[i]->file_id, judged[i]);
        for (SearchResult& r : results) {
            const Verdict& v = verdicts.at(r.file_id);
            r.score *= v.factor;
            if (v.covered) covered.insert(r.file_id);
        }
    }

    if (!filters.file_types.empty()) {
        std::erase_if(results, [&](const SearchResult& r) {
            const std::string extension = to_lower(r.extension);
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
    // At most kResultsPerCluster per name cluster, in order, until `limit` are kept; a result's
    // fate never depends on those after it, so the rest are neither keyed nor labelled.
    std::unordered_map<std::string, size_t> per_cluster;
    std::vector<SearchResult> kept;
    kept.reserve(std::min(limit, results.size()));
    for (SearchResult& r : results) {
        if (kept.size() == limit) break;
        size_t& count = per_cluster[cluster_key(r.filename)];
        if (count >= kResultsPerCluster) continue;
        ++count;
        r.relevance = classify_relevance(r.score, top);
        kept.push_back(std::move(r));
    }
    return kept;
}

}  // namespace vantorel::search
