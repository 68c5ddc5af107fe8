// The two list operations every search channel applies to its results: one result per file
// (`dedupe_by_file`, which also counts the file's matching chunks, keeps their locations and
// damps junk files) and at most a few results per near-identical file name (`cluster_dedupe`).
// Pure functions over the lists they are given; callable from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "search/search_result.h"

namespace vantorel::search {

// One result per file id, at the position of the file's first hit and with the content of its
// highest-scoring hit (the first of equal ones); `matching_chunk_count` and
// `matching_locations` from all of its hits. Junk files' scores are multiplied by 0.15 and
// only then is the list re-sorted (stable, highest first). `hits` are expected highest first.
// With `origins`, it is filled with the index in `hits` of the hit each result holds the
// content of (for callers that complete the kept results afterwards).
std::vector<SearchResult> dedupe_by_file(const std::vector<SearchResult>& hits,
                                         std::vector<size_t>* origins = nullptr);
// The same, moving the kept hits out of `hits` instead of copying them.
std::vector<SearchResult> dedupe_by_file(std::vector<SearchResult>&& hits,
                                         std::vector<size_t>* origins = nullptr);

// A channel's hit before a result is made of it: its rows (both present) and its score.
struct RowHit {
    const FileRecord* file;
    const ChunkRecord* chunk;
    double score;
};

// The results that making one per hit of `hits` (highest score first), then `dedupe_by_file`
// (with `by_file`; junk files being those `is_junk` names), `cluster_dedupe` with
// `per_cluster` and a cut to `limit` would give, worked out over the rows alone: a result (and
// its strings) is made only for each kept file. Each has the file's fields, the chunk index,
// source location and score of the hit it shows (damped when junk), relevance "medium",
// `match_type`, and its file's hit count and hits' locations (without `by_file`: 1 and none).
// Snippets are the caller's: `shown` receives, beside each result, the index in `hits` of the
// hit it shows.
std::vector<SearchResult> collapse_row_hits(std::span<const RowHit> hits, bool by_file,
                                            const std::function<bool(const FileRecord&)>& is_junk,
                                            size_t per_cluster, size_t limit, MatchType match_type,
                                            std::vector<size_t>& shown);

// Keeps at most `per_cluster` results of each cluster key, in order; 0 keeps everything.
std::vector<SearchResult> cluster_dedupe(std::vector<SearchResult> results, size_t per_cluster);

// The cluster key of a file name: its lower-cased stem, cut before a second "$" or else before
// the first " at " ("Screenshot 2024-05-01 at 10.00.01.png" keys on "screenshot 2024-05-01").
std::string cluster_key(std::string_view file_name);

}  // namespace vantorel::search
