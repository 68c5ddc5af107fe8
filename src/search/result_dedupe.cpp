/*
 * Shortens ranked result lists in two ways: one entry per file, and a capped number of entries per
 * similar file name. `dedupe` works on finished results, while `collapse_row_hits` reaches the
 * same outcome on rows and builds results just for the files that survive. Both keep the input
 * order unless a junk file's score was damped, and both track which input hit each result shows,
 * so that callers can complete it later. The per-name cap comes after the per-file step, so
 * several chunks of one file do not use up its cluster's places.
 */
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
bool score_before(double a, double b) {
    // Testing `a` first makes two NaN scores equivalent, as neither comes before the other, so a
    // stable sort leaves them in their order.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}
bool score_before(const SearchResult& a, const SearchResult& b) {
    return score_before(a.score, b.score);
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
    // Runs parallel to `out`: `from[i]` is the index of the hit whose content `out[i]` holds. Each
    // change to one needs the same change to the other.
    std::vector<size_t> from;
    out.reserve(hits.size());
    from.reserve(hits.size());
    std::unordered_map<int64_t, FileSlot> files;
    files.reserve(hits.size());
    for (size_t h = 0; h < hits.size(); ++h) {
        auto& hit = hits[h];
        // `out.size()` is the position the result will take if the file is new; for a known file
        // the slot already there is kept and this value is ignored.
        auto [it, fresh] = files.try_emplace(hit.file_id, FileSlot{out.size(), 0, {}});
        FileSlot& slot = it->second;
        ++slot.hits;
        // The location is copied before the hit may be moved from below.
        if (hit.source_location) slot.locations.push_back(*hit.source_location);
        if (fresh) {
            if constexpr (kMove) {
                out.push_back(std::move(hit));
            } else {
                out.push_back(hit);
            }
            from.push_back(h);
        } else if (hit.score > out[slot.position].score) {
            // The comparison is strict, so the earlier of two equal hits stays. It is false when
            // either score is NaN, so a NaN hit neither replaces another nor gets replaced.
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
        // Set after the loop, because replacing a file's content would otherwise overwrite what
        // had been gathered so far. Each file has one result, so its list can be moved.
        r.matching_locations = std::move(slot.locations);
        if (is_junk_file(r.file_path, r.filename)) {
            r.score *= kJunkDamping;
            damped = true;
        }
    }
    // Without a junk file the order of first hits stands. With scores 0.9 (junk) and 0.5, the
    // first drops to 0.135 and has to move behind the second.
    if (damped) {
        // The results and their origins are put in the same new order.
        std::vector<size_t> order(out.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Sorting indices lets results and origins follow one order, and each result is moved once
        // afterwards rather than during the sort.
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
    // A named rvalue reference is a non-const lvalue, so this call picks the moving form of
    // `dedupe`.
    return dedupe(hits, origins);
}

// Works in steps that must keep this order: group hits by file, damp and re-sort, apply the
// cluster cap and limit, build results, then hand out locations. Damping comes before the cap, so
// a junk file can lose its place in a cluster to another file.
std::vector<SearchResult> collapse_row_hits(std::span<const RowHit> hits, bool by_file,
                                            const std::function<bool(const FileRecord&)>& is_junk,
                                            size_t per_cluster, size_t limit, MatchType match_type,
                                            std::vector<size_t>& shown) {
    // One entry per file at its first hit, showing its highest-scoring one (the first of equal
    // ones); `entry_of` maps each hit to its file's entry. Without `by_file`, one per hit.
    struct FileEntry {
        size_t shown;  // index into hits
        uint64_t hits;
        double score;
    };
    std::vector<FileEntry> entries;
    std::vector<size_t> entry_of(hits.size());
    if (by_file) {
        std::unordered_map<int64_t, size_t> by_id;
        by_id.reserve(hits.size());
        for (size_t i = 0; i < hits.size(); ++i) {
            // As in `dedupe`, the entry's index is taken before the entry is appended.
            auto [it, fresh] = by_id.try_emplace(hits[i].file->id, entries.size());
            entry_of[i] = it->second;
            if (fresh) {
                entries.push_back({i, 1, hits[i].score});
                continue;
            }
            FileEntry& e = entries[it->second];
            ++e.hits;
            if (hits[i].score > e.score) {
                e.shown = i;
                e.score = hits[i].score;
            }
        }
    } else {
        for (size_t i = 0; i < hits.size(); ++i) {
            entry_of[i] = i;
            entries.push_back({i, 1, hits[i].score});
        }
    }
    // The entries stay where they are and only this list of indices is sorted, because `entry_of`
    // refers to entries by position.
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (by_file) {
        bool damped = false;
        for (FileEntry& e : entries) {
            if (is_junk(*hits[e.shown].file)) {
                e.score *= kJunkDamping;
                damped = true;
            }
        }
        if (damped) {
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                return score_before(entries[a].score, entries[b].score);
            });
        }
    }

    // At most `per_cluster` files per name cluster, in order, up to the limit; `slot_of` maps
    // each kept entry to its result.
    constexpr size_t kNotKept = SIZE_MAX;
    std::vector<size_t> slot_of(entries.size(), kNotKept);
    std::vector<size_t> kept;
    {
        std::unordered_map<std::string, size_t> per_key;
        for (size_t e : order) {
            // Tested before an entry is added, so a limit of 0 gives an empty list. Entries
            // dropped by the cluster cap do not count towards the limit.
            if (kept.size() == limit) break;
            if (per_cluster > 0) {
                size_t& count = per_key[cluster_key(hits[entries[e].shown].file->filename)];
                if (count >= per_cluster) continue;
                ++count;
            }
            slot_of[e] = kept.size();
            kept.push_back(e);
        }
    }

    std::vector<SearchResult> out;
    out.reserve(kept.size());
    // Emptied first, so that what the caller left in it does not shift the indices away from their
    // results.
    shown.clear();
    for (size_t e : kept) {
        const FileEntry& entry = entries[e];
        const RowHit& hit = hits[entry.shown];
        SearchResult& r = out.emplace_back(result_for_file(*hit.file));
        r.chunk_index = hit.chunk->chunk_index;
        r.source_location = hit.chunk->source_location;
        r.relevance = "medium";
        r.score = entry.score;
        r.match_type = match_type;
        r.matching_chunk_count = entry.hits;
        shown.push_back(entry.shown);
    }
    // Every hit's location goes to its file's result, in hit order.
    if (by_file) {
        // This walks the hits rather than the kept entries, so each file's locations come out in
        // hit order even after a re-sort. Hits of files that were cut are skipped.
        for (size_t i = 0; i < hits.size(); ++i) {
            const size_t slot = slot_of[entry_of[i]];
            if (slot != kNotKept && hits[i].chunk->source_location) {
                out[slot].matching_locations.push_back(*hits[i].chunk->source_location);
            }
        }
    }
    return out;
}

std::string cluster_key(std::string_view file_name) {
    std::string key = to_lower(file_stem(file_name));
    const size_t first_dollar = key.find('$');
    // A single "$" does not cut the name; it falls through to the " at " rule. A stem "a$b$c"
    // gives "a$b", while "a$b at c" gives "a$b" by the second rule.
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
        // A key not seen before starts at 0. The key is computed before `r` is moved, while its
        // file name is still intact.
        size_t& count = kept[cluster_key(r.filename)];
        if (count >= per_cluster) continue;
        ++count;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace vantorel::search
