// Duplicate finding over the index: files with equal bytes (grouped by their stored content
// hash, then confirmed against the files themselves where the hash does not cover them), and
// near copies (files of one extension whose mean vectors are alike and whose sizes are close),
// gathered by union-find. The whole run recomputes everything; nothing is stored. The command
// bodies run on the command pool; the comparisons of `find_all_duplicates` run on the blocking
// pool and stop at the background-task slot's cancel request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "core/json.h"
#include "core/result.h"
#include "db/records.h"
#include "ml/vector_store.h"

namespace vantorel::duplicates {

// File id to the unit-length mean of that file's vectors (kept as it is when all but zero).
using MeanVectors = std::unordered_map<int64_t, std::vector<float>>;

// Positions a < b in a bucket and their similarity.
struct SimilarPair {
    size_t a = 0;
    size_t b = 0;
    float similarity = 0;
};

// Members in increasing position, and the mean similarity of the pairs that joined them.
struct NearGroup {
    std::vector<size_t> members;
    float similarity = 0;
};

// Pair scans below this threshold compare at this one.
inline constexpr float kThresholdFloor = 0.88f;
// A threshold at or above this asks for files with equal bytes only.
inline constexpr float kExactOnly = 0.999f;
// The smaller size divided by the larger must reach this.
inline constexpr double kSizeRatioLimit = 0.75;

// What a run calls back, for the tests: after the comparisons of each outer file of a bucket
// (with the count of outer files done in that bucket), on the comparing thread.
struct ScanHooks {
    std::function<void(size_t)> after_outer_file;
};

// {"extension", "filename", "id", "modified_at", "path", "size_bytes"}.
Json file_record_to_json(const FileRecord& file);

// "very_high" from 0.97, "high" from 0.93, else "medium".
std::string_view similarity_band(float similarity);

// The mean vector of every file of the store, in one pass in store order. A vector longer
// than the store's width is skipped (and not counted); a shorter one adds to the leading
// components. The caller holds the store's lock.
MeanVectors average_embeddings_per_file(const ml::VectorStore& store);

// The pairs of `bucket` (files in order) whose mean vectors are at least
// max(threshold, kThresholdFloor) alike and whose sizes (below 2 counted as 1) are within the
// ratio limit, in the order found: by the earlier file, then by the later. `cancel` is read
// before each outer file; once it is set the pairs found so far are returned.
std::vector<SimilarPair> find_similar_pairs(const std::vector<const FileRecord*>& bucket,
                                            const MeanVectors& means, float threshold,
                                            const std::atomic<bool>& cancel,
                                            const ScanHooks& hooks = {});

// The connected groups of two or more of the `n` positions joined by `pairs`, ordered by
// their first member.
std::vector<NearGroup> group_by_union_find(size_t n, const std::vector<SimilarPair>& pairs);

// The rows that share a stored content hash, split into the sets whose bytes are equal: hashes
// of rows recorded by name only form no group, and files longer than the hashed prefix are
// compared byte by byte after it (a file that cannot be read joins no set). Sets of two or
// more, largest hash groups first, each oldest indexing time first.
Result<std::vector<std::vector<FileRecord>>> identical_groups(const Database& db);

// The two command bodies; the byte comparisons and the vector comparisons run on the
// blocking pool. `find_all_duplicates` takes the background-task slot under
// "find_duplicates" and frees it on every outcome.
Result<Json> find_duplicates(const AppState& state, const AppHandle& app);
Result<Json> find_all_duplicates(const AppState& state, const AppHandle& app, float threshold,
                                 const ScanHooks& hooks = {});

}  // namespace vantorel::duplicates
