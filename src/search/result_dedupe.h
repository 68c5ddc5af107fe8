// The two list operations every search channel applies to its results: one result per file
// (`dedupe_by_file`, which also counts the file's matching chunks, keeps their locations and
// damps junk files) and at most a few results per near-identical file name (`cluster_dedupe`).
// Pure functions over the lists they are given; callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// Keeps at most `per_cluster` results of each cluster key, in order; 0 keeps everything.
std::vector<SearchResult> cluster_dedupe(std::vector<SearchResult> results, size_t per_cluster);

// The cluster key of a file name: its lower-cased stem, cut before a second "$" or else before
// the first " at " ("Screenshot 2024-05-01 at 10.00.01.png" keys on "screenshot 2024-05-01").
std::string cluster_key(std::string_view file_name);

}  // namespace vantorel::search
