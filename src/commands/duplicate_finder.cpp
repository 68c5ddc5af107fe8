#include "commands/duplicate_finder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "commands/blocking_pool_call.h"
#include "core/file_io.h"
#include "core/float_json.h"
#include "core/logging.h"
#include "core/os_error.h"
#include "core/text_case.h"
#include "indexer/content_hash.h"
#include "ml/mean_vector.h"
#include "ml/tensor/blas.h"
#include "ml/tokenizer/unicode_text.h"
#include "sched/app_mode.h"
#include "sched/task_slot.h"

namespace vantorel::duplicates {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDuplicateFinderLogTarget = "app_lib::commands::duplicates";
constexpr TaskKey kKey = TaskKey::FindDuplicates;
constexpr std::string_view kWorkerFailed = "duplicate search worker failed: ";

// The files compared by their image vectors; all others by their text vectors.
bool compared_as_image(const std::string& lower_extension) {
    static constexpr std::string_view kImages[] = {"jpg", "jpeg", "png",  "gif", "bmp",
                                                   "tif", "tiff", "webp", "heic"};
    return std::find(std::begin(kImages), std::end(kImages), lower_extension) != std::end(kImages);
}

// ---- Equal bytes ------------------------------------------------------------------------------

// Reads up to `n` bytes at `offset`; fewer only at the end of the file, -1 on a failure.
ssize_t read_at(int fd, char* out, size_t n, off_t offset) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, out + done, n - done, offset + static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// The files of one hash group split into the sets whose bytes after the hashed prefix are
// equal (the prefix and the length are what the stored hash already vouches for), as
// positions in `group`, each set in group order. Every file is read once, block by block,
// beside the others of its set; a file that cannot be opened or read, or whose length is no
// longer the stored one, joins no set.
std::vector<std::vector<size_t>> equal_byte_sets(const std::vector<FileRecord>& group) {
    constexpr size_t kBlock = size_t{1} << 18;
    struct Open {
        size_t index;
        UniqueFd fd;
    };
    std::vector<Open> files;
    for (size_t i = 0; i < group.size(); ++i) {
        int os_error = 0;
        auto opened = open_regular_file(group[i].path, FinalLink::Refuse, &os_error);
        if (!opened.ok()) {
            VLOG_WARN(kDuplicateFinderLogTarget, "duplicates: cannot compare {}: {}",
                      log_escape(group[i].path), opened.error().message());
            continue;
        }
        if (opened->status.st_size != group[i].size_bytes) {
            VLOG_WARN(kDuplicateFinderLogTarget, "duplicates: {} changed since it was indexed",
                      log_escape(group[i].path));
            continue;
        }
        files.push_back({i, std::move(opened->fd)});
    }
    const int64_t size = group.front().size_bytes;
    // Sets of positions in `files`; the sets of one or no file are dropped as they appear.
    std::vector<std::vector<size_t>> sets;
    if (files.size() >= 2) {
        sets.emplace_back();
        for (size_t i = 0; i < files.size(); ++i) sets.back().push_back(i);
    }
    std::vector<std::unique_ptr<char[]>> buffers;  // one per file of the set being split
    for (off_t at = static_cast<off_t>(indexer::kHashedPrefixBytes); at < size && !sets.empty();
         at += static_cast<off_t>(kBlock)) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(size - at, kBlock));
        std::vector<std::vector<size_t>> next;
        for (const std::vector<size_t>& set : sets) {
            while (buffers.size() < set.size()) buffers.push_back(std::make_unique<char[]>(kBlock));
            // The set's members by the block they hold: each joins the first part whose first
            // member's block equals its own.
            std::vector<std::pair<size_t, std::vector<size_t>>> parts;  // buffer, members
            for (size_t m = 0; m < set.size(); ++m) {
                const size_t f = set[m];
                const ssize_t got = read_at(files[f].fd.get(), buffers[m].get(), want, at);
                if (got != static_cast<ssize_t>(want)) {
                    VLOG_WARN(kDuplicateFinderLogTarget, "duplicates: cannot read {}: {}",
                              log_escape(group[files[f].index].path),
                              got < 0 ? os_error_text(errno) : "the file ended early");
                    continue;
                }
                auto same = std::find_if(parts.begin(), parts.end(), [&](const auto& p) {
                    return std::memcmp(buffers[p.first].get(), buffers[m].get(), want) == 0;
                });
                if (same == parts.end())
                    parts.push_back({m, {f}});
                else
                    same->second.push_back(f);
            }
            for (auto& [buffer, members] : parts)
                if (members.size() >= 2) next.push_back(std::move(members));
        }
        sets = std::move(next);
    }
    std::vector<std::vector<size_t>> out;
    for (const std::vector<size_t>& set : sets) {
        std::vector<size_t> positions;
        for (size_t f : set) positions.push_back(files[f].index);
        out.push_back(std::move(positions));
    }
    return out;
}

// ---- Result objects ---------------------------------------------------------------------------

struct GroupTotals {
    Json groups = Json::array();
    int64_t wasted = 0;
};

// One group of files with equal bytes; `tagged` adds the match type and similarity that
// `find_all_duplicates` reports beside its near groups. Keys in alphabetical order.
Json exact_group(const std::vector<FileRecord>& files, bool tagged) {
    Json entries = Json::array();
    for (const FileRecord& f : files) entries.push_back(file_record_to_json(f));
    const int64_t size = files.front().size_bytes;
    Json g = Json::object();
    g["count"] = files.size();
    g["files"] = std::move(entries);
    if (tagged) {
        g["match_type"] = "identical";
        g["similarity"] = 1.0;
    }
    g["size_bytes"] = size;
    g["wasted_bytes"] = size * static_cast<int64_t>(files.size() - 1);
    return g;
}

void add_exact_groups(const std::vector<std::vector<FileRecord>>& groups, bool tagged,
                      GroupTotals& totals) {
    for (const std::vector<FileRecord>& group : groups) {
        Json g = exact_group(group, tagged);
        totals.wasted += g["wasted_bytes"].get<int64_t>();
        totals.groups.push_back(std::move(g));
    }
}

Json result_object(GroupTotals totals) {
    Json out = Json::object();
    const size_t n = totals.groups.size();
    out["groups"] = std::move(totals.groups);
    out["total_groups"] = n;
    out["total_wasted_bytes"] = totals.wasted;
    return out;
}

// The byte comparisons read whole files: on the blocking pool.
Result<std::vector<std::vector<FileRecord>>> identical_groups_on_pool(const AppState& state,
                                                                      const AppHandle& app) {
    return on_blocking_pool(app, kWorkerFailed, [&] { return identical_groups(*state.db); });
}

void report(const AppState& state, const AppHandle& app, const char* text) {
    tasks::report_progress(state.background_task, *app.events, kKey, 0, 0, std::string(text));
}

// ---- Near copies ------------------------------------------------------------------------------

// The similarities of a tile of rows against later rows come from one matrix product of this
// many rows at a time against at most kColumns rows, so the buffer stays small for any bucket.
constexpr size_t kTileRows = 128;
constexpr size_t kColumns = 4096;

// The near groups of one bucket, appended to `totals`, best similarity first; files that are
// all in `identical` form no group.
void near_groups_of_bucket(const std::vector<const FileRecord*>& bucket, const MeanVectors& means,
                           float threshold, const std::unordered_set<int64_t>& identical,
                           const std::atomic<bool>& cancel, const ScanHooks& hooks,
                           GroupTotals& totals) {
    const std::vector<SimilarPair> pairs =
        find_similar_pairs(bucket, means, threshold, cancel, hooks);
    std::vector<NearGroup> groups = group_by_union_find(bucket.size(), pairs);
    std::stable_sort(groups.begin(), groups.end(), [](const NearGroup& a, const NearGroup& b) {
        return a.similarity > b.similarity;
    });
    for (const NearGroup& g : groups) {
        const bool all_identical = std::all_of(g.members.begin(), g.members.end(), [&](size_t m) {
            return identical.count(bucket[m]->id) > 0;
        });
        if (all_identical) continue;
        Json entries = Json::array();
        int64_t largest = 0, sum = 0;
        for (size_t m : g.members) {
            entries.push_back(file_record_to_json(*bucket[m]));
            largest = std::max(largest, bucket[m]->size_bytes);
            sum += bucket[m]->size_bytes;
        }
        Json o = Json::object();
        o["count"] = g.members.size();
        o["files"] = std::move(entries);
        o["match_type"] = "near";
        o["similarity"] = f32_json(g.similarity);
        o["similarity_band"] = std::string(similarity_band(g.similarity));
        o["size_bytes"] = largest;
        o["wasted_bytes"] = sum - largest;
        totals.wasted += sum - largest;
        totals.groups.push_back(std::move(o));
    }
}

Result<Json> find_all_duplicates_inner(const AppState& state, const AppHandle& app, float threshold,
                                       const ScanHooks& hooks) {
    report(state, app, "Scanning for identical files\u2026");
    VANTOREL_ASSIGN_OR_RETURN(auto exact, identical_groups_on_pool(state, app));
    GroupTotals totals;
    add_exact_groups(exact, true, totals);
    std::unordered_set<int64_t> identical;
    for (const std::vector<FileRecord>& group : exact)
        for (const FileRecord& f : group) identical.insert(f.id);
    if (!(threshold < kExactOnly)) return result_object(std::move(totals));

    report(state, app, "Comparing similar files\u2026");
    VANTOREL_ASSIGN_OR_RETURN(std::vector<FileRecord> files, state.db->get_all_files());
    MeanVectors text_means, image_means;
    // Each store's lock is held while its map is built, one after the other.
    if (state.vector_store) text_means = average_embeddings_per_file(*state.vector_store->lock());
    if (state.clip_vector_store)
        image_means = average_embeddings_per_file(*state.clip_vector_store->lock());

    // Buckets by lower-cased extension, visited in the order of their names; row order inside.
    std::map<std::string, std::vector<const FileRecord*>> buckets;
    for (const FileRecord& f : files) buckets[to_lower(f.extension)].push_back(&f);

    const std::atomic<bool>& cancel = state.background_task.task_cancel();
    auto compare = [&]() -> Status {
        for (const auto& [extension, bucket] : buckets) {
            if (cancel.load()) break;
            if (bucket.size() < 2) continue;
            const MeanVectors& means = compared_as_image(extension) ? image_means : text_means;
            const size_t with_vector = static_cast<size_t>(
                std::count_if(bucket.begin(), bucket.end(),
                              [&](const FileRecord* f) { return means.count(f->id) > 0; }));
            if (with_vector < 2) continue;
            near_groups_of_bucket(bucket, means, threshold, identical, cancel, hooks, totals);
        }
        return {};
    };
    // The comparisons are the long part: on the blocking pool, so the command pool stays free.
    VANTOREL_TRY(on_blocking_pool(app, kWorkerFailed, compare));
    return result_object(std::move(totals));
}

}  // namespace

Json file_record_to_json(const FileRecord& file) {
    Json o = Json::object();
    o["extension"] = file.extension;
    o["filename"] = file.filename;
    o["id"] = file.id;
    o["modified_at"] = file.modified_at;
    o["path"] = file.path;
    o["size_bytes"] = file.size_bytes;
    return o;
}

std::string_view similarity_band(float similarity) {
    if (similarity >= 0.97f) return "very_high";
    if (similarity >= 0.93f) return "high";
    return "medium";
}

MeanVectors average_embeddings_per_file(const ml::VectorStore& store) {
    const size_t width = static_cast<size_t>(store.dimension);
    std::unordered_map<int64_t, size_t> counts;
    MeanVectors means;
    for (const ml::VectorEntry& e : store.entries) {
        // A longer vector would not fit the accumulator; it says nothing about the file here.
        if (e.vector.size() > width) continue;
        auto [it, fresh] = means.try_emplace(e.file_id);
        if (fresh) it->second.assign(width, 0.0f);
        ml::add_leading(it->second, e.vector);
        ++counts[e.file_id];
    }
    for (auto& [id, mean] : means) ml::finish_mean(mean, counts[id]);
    return means;
}

std::vector<SimilarPair> find_similar_pairs(const std::vector<const FileRecord*>& bucket,
                                            const MeanVectors& means, float threshold,
                                            const std::atomic<bool>& cancel,
                                            const ScanHooks& hooks) {
    std::vector<SimilarPair> pairs;
    if (bucket.empty() || means.empty()) return pairs;
    const float limit = std::max(threshold, kThresholdFloor);
    // The files with a mean vector, as rows of one matrix, and their positions and sizes.
    std::vector<size_t> position;
    std::vector<double> size;
    std::vector<float> rows;
    size_t width = 0;
    for (size_t i = 0; i < bucket.size(); ++i) {
        auto it = means.find(bucket[i]->id);
        if (it == means.end()) continue;
        if (position.empty()) width = it->second.size();
        // Every mean of one map has the store's width; anything else is never compared.
        if (it->second.size() != width) continue;
        position.push_back(i);
        size.push_back(static_cast<double>(std::max<int64_t>(bucket[i]->size_bytes, 1)));
        rows.insert(rows.end(), it->second.begin(), it->second.end());
    }
    const size_t n = position.size();
    if (n < 2 || width == 0) return pairs;

    const auto k = static_cast<int64_t>(width);
    std::vector<float> products(kTileRows * kColumns);
    std::vector<std::vector<SimilarPair>> found(kTileRows);
    size_t outer_done = 0;
    for (size_t top = 0; top < n; top += kTileRows) {
        if (cancel.load()) break;
        const size_t tile = std::min(kTileRows, n - top);
        for (auto& f : found) f.clear();
        // Rows [top, top + tile) against every row from `top` on; the pairs of each row in
        // the order of the later row.
        for (size_t left = top; left < n; left += kColumns) {
            const size_t cols = std::min(kColumns, n - left);
            ml::sgemm(false, true, static_cast<int64_t>(tile), static_cast<int64_t>(cols), k, 1.0f,
                      rows.data() + top * width, k, rows.data() + left * width, k, 0.0f,
                      products.data(), static_cast<int64_t>(cols));
            for (size_t r = 0; r < tile; ++r) {
                const size_t i = top + r;
                const float* line = products.data() + r * cols;
                for (size_t c = (left > i ? 0 : i + 1 - left); c < cols; ++c) {
                    const float s = line[c];
                    if (!(s >= limit)) continue;
                    const size_t j = left + c;
                    const double ratio = std::min(size[i], size[j]) / std::max(size[i], size[j]);
                    if (ratio < kSizeRatioLimit) continue;
                    found[r].push_back({position[i], position[j], s});
                }
            }
        }
        for (size_t r = 0; r < tile; ++r) {
            if (r > 0 && cancel.load()) return pairs;
            pairs.insert(pairs.end(), found[r].begin(), found[r].end());
            ++outer_done;
            if (hooks.after_outer_file) hooks.after_outer_file(outer_done);
        }
    }
    return pairs;
}

std::vector<NearGroup> group_by_union_find(size_t n, const std::vector<SimilarPair>& pairs) {
    std::vector<size_t> parent(n);
    for (size_t k = 0; k < n; ++k) parent[k] = k;
    // The root of k, pointing every index on the way straight at it.
    auto find = [&parent](size_t k) {
        size_t root = k;
        while (parent[root] != root) root = parent[root];
        while (parent[k] != root) k = std::exchange(parent[k], root);
        return root;
    };
    for (const SimilarPair& p : pairs) {
        const size_t a = find(p.a), b = find(p.b);
        if (a != b) parent[a] = b;
    }
    std::vector<std::vector<size_t>> members(n);
    for (size_t k = 0; k < n; ++k) members[find(k)].push_back(k);
    std::vector<float> total(n, 0.0f);
    std::vector<size_t> count(n, 0);
    for (const SimilarPair& p : pairs) {
        const size_t root = find(p.a);
        total[root] += p.similarity;
        ++count[root];
    }
    std::vector<NearGroup> groups;
    for (size_t root = 0; root < n; ++root) {
        if (members[root].size() < 2) continue;
        const float similarity =
            count[root] == 0 ? 0.0f : total[root] / static_cast<float>(count[root]);
        groups.push_back({std::move(members[root]), similarity});
    }
    // By first member: the root's own position says nothing.
    std::sort(groups.begin(), groups.end(), [](const NearGroup& a, const NearGroup& b) {
        return a.members.front() < b.members.front();
    });
    return groups;
}

Result<std::vector<std::vector<FileRecord>>> identical_groups(const Database& db) {
    VANTOREL_ASSIGN_OR_RETURN(auto hash_groups, db.find_duplicate_hashes());
    std::vector<std::vector<FileRecord>> out;
    for (std::vector<FileRecord>& group : hash_groups) {
        // Rows recorded by name only share a size and a time, not bytes.
        const std::string& hash = group.front().content_hash.value_or("");
        if (hash.starts_with("nameonly:")) continue;
        const bool longer_than_hashed =
            std::any_of(group.begin(), group.end(), [](const FileRecord& f) {
                return f.size_bytes > static_cast<int64_t>(indexer::kHashedPrefixBytes);
            });
        if (!longer_than_hashed) {
            out.push_back(std::move(group));
            continue;
        }
        for (const std::vector<size_t>& set : equal_byte_sets(group)) {
            std::vector<FileRecord> equal;
            for (size_t i : set) equal.push_back(std::move(group[i]));
            out.push_back(std::move(equal));
        }
    }
    return out;
}

Result<Json> find_duplicates(const AppState& state, const AppHandle& app) {
    if (state.app_mode.load() == AppMode::Gaming)
        return Error(ErrorCode::unavailable, "mode_blocked:gaming");
    VANTOREL_ASSIGN_OR_RETURN(auto groups, identical_groups_on_pool(state, app));
    GroupTotals totals;
    add_exact_groups(groups, false, totals);
    return result_object(std::move(totals));
}

Result<Json> find_all_duplicates(const AppState& state, const AppHandle& app, float threshold,
                                 const ScanHooks& hooks) {
    if (state.app_mode.load() == AppMode::Gaming)
        return Error(ErrorCode::unavailable, "mode_blocked:gaming");
    VANTOREL_ASSIGN_OR_RETURN(tasks::TaskLease lease,
                              tasks::acquire(state.background_task, app.events, kKey));
    Result<Json> result = find_all_duplicates_inner(state, app, threshold, hooks);
    lease.release();
    return result;
}

}  // namespace vantorel::duplicates
