#include "search/hybrid_ranking.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vantorel::search {

namespace {

constexpr double kRecencyDecay = 0.005;
constexpr double kRecencyFloor = 0.5;
constexpr size_t kExactWordBytes = 4;  // words up to this long match whole tokens only

bool is_placeholder(const std::string& text) {
    return text.size() > 5 && text.starts_with("File: ");
}

bool word_matches(std::string_view word, std::span<const std::string> tokens) {
    if (word.size() <= kExactWordBytes) {
        return std::find(tokens.begin(), tokens.end(), word) != tokens.end();
    }
    return std::any_of(tokens.begin(), tokens.end(),
                       [&](const std::string& t) { return t.starts_with(word); });
}

bool chunks_match(std::string_view word, const BM25Cache& cache,
                  std::span<const uint32_t> positions) {
    if (positions.empty()) return false;
    const std::optional<TermId> id = cache.term_id(word);
    if (id) {
        for (uint32_t p : positions) {
            if (cache.entry(p).count(*id) > 0) return true;
        }
    }
    if (word.size() <= kExactWordBytes) return false;
    const auto [first, last] = cache.prefix_range(word);
    if (first >= last) return false;
    for (uint32_t p : positions) {
        if (cache.entry(p).count_in_range(first, last) > 0) return true;
    }
    return false;
}

}  // namespace

SearchResult* BestResults::find(int64_t file_id) {
    auto it = index.find(file_id);
    return it == index.end() ? nullptr : &results[it->second];
}

void adopt_text(SearchResult& target, const SearchResult& source) {
    target.chunk_text = source.chunk_text;
    target.chunk_index = source.chunk_index;
    target.source_location = source.source_location;
    target.matching_chunk_count = source.matching_chunk_count;
    target.matching_locations = source.matching_locations;
}

void update_best(BestResults& best, const SearchResult& hit, std::string_view match_type) {
    SearchResult* stored = best.find(hit.file_id);
    if (stored == nullptr) {
        best.index.emplace(hit.file_id, best.results.size());
        SearchResult& r = best.results.emplace_back(hit);
        r.match_type = std::string(match_type);
        return;
    }
    if (!(hit.score > stored->score)) {
        if (is_placeholder(stored->chunk_text) && !is_placeholder(hit.chunk_text)) {
            adopt_text(*stored, hit);
        }
        return;
    }
    SearchResult replacement = hit;
    replacement.match_type = std::string(match_type);
    if (!is_placeholder(stored->chunk_text) && is_placeholder(hit.chunk_text)) {
        adopt_text(replacement, *stored);
    }
    *stored = std::move(replacement);
}

double recency_factor(std::string_view modified_at, TimePoint now) {
    double days = 365.0;  // exp(-1.825) < 0.5: the floor
    if (auto t = parse_rfc3339(modified_at); t.ok()) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
        days = seconds <= 0 ? 0.0 : static_cast<double>(seconds / 86'400);
    }
    return std::max(std::exp(-kRecencyDecay * days), kRecencyFloor);
}

std::vector<WeightedGroup> group_weights(std::span<const TermGroup> groups, const BM25Cache& cache,
                                         double doc_count) {
    std::vector<WeightedGroup> out;
    out.reserve(groups.size());
    const bool no_terms = cache.unique_terms() == 0;
    auto idf = [&](uint64_t df) {
        const double d = static_cast<double>(df);
        return std::log((doc_count - d + 0.5) / (d + 0.5) + 1.0);
    };
    for (const TermGroup& g : groups) {
        WeightedGroup& w = out.emplace_back();
        w.words.push_back(g.term);
        w.words.insert(w.words.end(), g.alternatives.begin(), g.alternatives.end());
        if (no_terms) continue;
        if (const uint64_t df = cache.doc_freq(g.term); df > 0) {
            w.weight = idf(df);
            w.present = true;
            continue;
        }
        for (const std::string& alt : g.alternatives) {
            if (const uint64_t df = cache.doc_freq(alt); df > 0) {
                w.weight = w.present ? std::max(w.weight, idf(df)) : idf(df);
                w.present = true;
            }
        }
    }
    return out;
}

std::vector<CoverageRecord> group_coverage(std::span<const WeightedGroup> groups,
                                           std::span<const std::string> name_tokens,
                                           std::span<const std::string> path_tokens,
                                           const BM25Cache& cache,
                                           std::span<const uint32_t> chunk_positions) {
    std::vector<CoverageRecord> out;
    out.reserve(groups.size());
    for (const WeightedGroup& g : groups) {
        CoverageRecord& r = out.emplace_back();
        r.weight = g.weight;
        r.present = g.present;
        r.matched = std::any_of(g.words.begin(), g.words.end(), [&](const std::string& w) {
            return word_matches(w, name_tokens) || word_matches(w, path_tokens) ||
                   chunks_match(w, cache, chunk_positions);
        });
    }
    return out;
}

double coverage_factor(std::span<const CoverageRecord> records) {
    double total = 0.0;
    double matched = 0.0;
    const CoverageRecord* heaviest = nullptr;
    for (const CoverageRecord& r : records) {
        if (!r.present) continue;
        total += r.weight;
        if (r.matched) matched += r.weight;
        if (heaviest == nullptr || r.weight >= heaviest->weight) heaviest = &r;
    }
    if (heaviest == nullptr || total <= 0.0) return 1.0;
    if (!heaviest->matched && heaviest->weight >= 3.0) return 0.3;
    return 0.3 + 0.7 * matched / total;
}

std::string classify_relevance(double score, double top) {
    if (!(top > 0.0)) return "low";
    const double ratio = score / top;
    if (ratio > 0.7) return "high";
    if (ratio > 0.3) return "medium";
    return "low";
}

}  // namespace vantorel::search
