#include "search/result_dedupe.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <unordered_map>

#include "core/text_case.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/tokenize.h"
#include "search/type_weights.h"

namespace vantorel::search {

namespace {

constexpr double kJunkDamping = 0.15;

// Highest score first; a NaN score sorts after every number, so the order stays a strict
// weak order whatever a channel produced.
bool score_before(const SearchResult& a, const SearchResult& b) {
    if (std::isnan(a.score)) return false;
    if (std::isnan(b.score)) return true;
    return a.score > b.score;
}

// `Hits` is const for the copying form; the other moves the hits it keeps.
template <typename Hits>
std::vector<SearchResult> dedupe(Hits& hits, std::vector<size_t>* origins) {
    constexpr bool kMove = !std::is_const_v<Hits>;
    struct FileSlot {
        size_t position;
        uint64_t hits = 0;
        std::vector<std::string> locations;
    };
    std::vector<SearchResult> out;
    std::vector<size_t> from;
    out.reserve(hits.size());
    from.reserve(hits.size());
    std::unordered_map<int64_t, FileSlot> files;
    files.reserve(hits.size());
    for (size_t h = 0; h < hits.size(); ++h) {
        auto& hit = hits[h];
        auto [it, fresh] = files.try_emplace(hit.file_id, FileSlot{out.size(), 0, {}});
        FileSlot& slot = it->second;
        ++slot.hits;
        if (hit.source_location) slot.locations.push_back(*hit.source_location);
        if (fresh) {
            if constexpr (kMove) {
                out.push_back(std::move(hit));
            } else {
                out.push_back(hit);
            }
            from.push_back(h);
        } else if (hit.score > out[slot.position].score) {
            if constexpr (kMove) {
                out[slot.position] = std::move(hit);
            } else {
                out[slot.position] = hit;
            }
            from[slot.position] = h;
        }
    }
    bool damped = false;
    for (SearchResult& r : out) {
        FileSlot& slot = files.at(r.file_id);
        r.matching_chunk_count = slot.hits;
        r.matching_locations = std::move(slot.locations);
        if (is_junk_file(r.file_path, r.filename)) {
            r.score *= kJunkDamping;
            damped = true;
        }
    }
    if (damped) {
        // The results and their origins are put in the same new order.
        std::vector<size_t> order(out.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return score_before(out[a], out[b]); });
        std::vector<SearchResult> sorted;
        std::vector<size_t> sorted_from;
        sorted.reserve(out.size());
        sorted_from.reserve(out.size());
        for (size_t i : order) {
            sorted.push_back(std::move(out[i]));
            sorted_from.push_back(from[i]);
        }
        out = std::move(sorted);
        from = std::move(sorted_from);
    }
    if (origins != nullptr) *origins = std::move(from);
    return out;
}

}  // namespace

std::vector<SearchResult> dedupe_by_file(const std::vector<SearchResult>& hits,
                                         std::vector<size_t>* origins) {
    return dedupe(hits, origins);
}

std::vector<SearchResult> dedupe_by_file(std::vector<SearchResult>&& hits,
                                         std::vector<size_t>* origins) {
    return dedupe(hits, origins);
}

std::string cluster_key(std::string_view file_name) {
    std::string key = to_lower(file_stem(file_name));
    const size_t first_dollar = key.find('$');
    if (first_dollar != std::string::npos) {
        const size_t second = key.find('$', first_dollar + 1);
        if (second != std::string::npos) {
            key.resize(second);
            return key;
        }
    }
    const size_t at = key.find(" at ");
    if (at != std::string::npos) key.resize(at);
    return key;
}

std::vector<SearchResult> cluster_dedupe(std::vector<SearchResult> results, size_t per_cluster) {
    if (per_cluster == 0) return results;
    std::unordered_map<std::string, size_t> kept;
    std::vector<SearchResult> out;
    out.reserve(results.size());
    for (SearchResult& r : results) {
        size_t& count = kept[cluster_key(r.filename)];
        if (count >= per_cluster) continue;
        ++count;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace vantorel::search
