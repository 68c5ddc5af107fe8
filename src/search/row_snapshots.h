// The search engine's lists of all file rows and all chunk rows: immutable snapshots that the
// engine installs at a warm-up (or builds for one read when it holds none) and shares with
// every reader that took one. Each list carries the lookups built once with it (file id to
// file, chunk id to chunk), so no search builds a map over all rows; the file list also keeps
// the file-name channel's prepared names, the files of each extension and which files are junk.
// Once built a list never changes: any number of threads may read it at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/records.h"
#include "search/file_name_table.h"

namespace vantorel::search {

// Finds rows by their `id`: through a table of positions by id when the ids are dense (the
// database's rowids mostly are), else by binary search over the rows themselves when they
// ascend by id (the database's natural order), else over a sorted permutation of them.
class RowIdIndex {
  public:
    template <typename Row>
    explicit RowIdIndex(const std::vector<Row>& rows);
    RowIdIndex() = default;

    // The position of the first row with this id, or rows.size() when there is none.
    template <typename Row>
    size_t find(const std::vector<Row>& rows, int64_t id) const;
    // Asks for the cache line that `find` reads first for this id (a hint; it reads nothing).
    void prefetch(int64_t id) const {
        if (!by_slot_.empty() && id >= first_id_ &&
            static_cast<uint64_t>(id - first_id_) < by_slot_.size()) {
            __builtin_prefetch(&by_slot_[static_cast<size_t>(id - first_id_)]);
        }
    }

  private:
    static constexpr uint32_t kNoRow = UINT32_MAX;

    int64_t first_id_ = 0;
    std::vector<uint32_t> by_slot_;  // id - first_id_ -> position (kNoRow: none); may be empty
    std::vector<uint32_t> by_id_;    // empty when the rows ascend strictly by id
};

// Every row of one table in the order the database returned them, found by id too. For the
// chunk list, position i is position i of the keyword cache built from it.
template <typename Row>
class RowList {
  public:
    RowList() = default;
    explicit RowList(std::vector<Row> rows) : rows_(std::move(rows)), index_(rows_) {}

    const std::vector<Row>& records() const { return rows_; }
    size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    const Row& operator[](size_t i) const { return rows_[i]; }
    auto begin() const { return rows_.begin(); }
    auto end() const { return rows_.end(); }

    // The row with this id, or null.
    const Row* find(int64_t id) const {
        const size_t i = index_.find(rows_, id);
        return i < rows_.size() ? &rows_[i] : nullptr;
    }
    // A hint that `find(id)` follows soon: see RowIdIndex::prefetch.
    void prefetch(int64_t id) const { index_.prefetch(id); }

  private:
    std::vector<Row> rows_;
    RowIdIndex index_;
};

// The file rows with the file-name channel's table, prepared on first use (any thread; the
// first caller builds it, others wait) and kept for the list's life.
class FileList : public RowList<FileRecord> {
  public:
    FileList() = default;
    explicit FileList(std::vector<FileRecord> rows) : RowList(std::move(rows)) {}

    const FileNameTable& name_table() const {
        std::call_once(names_once_, [this] { names_ = FileNameTable(records()); });
        return names_;
    }

    // The positions of the files whose lower-cased extension is `lowered`, in list order;
    // the index is prepared on first use like the name table.
    std::span<const uint32_t> with_extension(std::string_view lowered) const;
    // The ids of the same files, in the same order.
    std::span<const int64_t> ids_with_extension(std::string_view lowered) const;

    // The ids of the files whose lower-cased extension is one of `lowered`, as a set for the
    // vector scan's filter. The sets of the last few lists of types asked for are kept with the
    // list (any thread; a list given in another order or with repeats is the same list).
    using IdSet = std::unordered_set<int64_t>;
    std::shared_ptr<const IdSet> ids_with_extensions(std::span<const std::string> lowered) const;

    // Whether `file`, a row of this list, is a junk file (`is_junk_file`); every row's answer
    // is prepared on first use like the name table.
    bool is_junk(const FileRecord& file) const;

    // Builds the prepared parts now (the warm-up does, off the engine's lock), so that no
    // search pays for them.
    void prepare() const;

  private:
    mutable std::once_flag names_once_;
    mutable FileNameTable names_;  // written once, under names_once_
    void index_extensions() const;

    mutable std::once_flag extensions_once_;
    struct ExtensionFiles {
        std::vector<uint32_t> positions;
        std::vector<int64_t> ids;
    };
    const ExtensionFiles* extension_files(std::string_view lowered) const;
    // Written once, under extensions_once_.
    mutable std::unordered_map<std::string, ExtensionFiles> by_extension_;

    // The kept id sets, most recently asked for last; at most kKeptIdSets of them and ids
    // numbering at most the list's size in all (one set may exceed that alone).
    static constexpr size_t kKeptIdSets = 8;
    struct KeptIdSet {
        std::vector<std::string> types;  // sorted, distinct
        std::shared_ptr<const IdSet> ids;
    };
    mutable std::mutex id_sets_mutex_;
    mutable std::vector<KeptIdSet> id_sets_;  // under id_sets_mutex_

    void mark_junk() const;
    mutable std::once_flag junk_once_;
    mutable std::vector<uint8_t> junk_;  // per row, 1 for junk; written once, under junk_once_
};

using ChunkList = RowList<ChunkRecord>;

using SharedFiles = std::shared_ptr<const FileList>;
using SharedChunks = std::shared_ptr<const ChunkList>;

template <typename Row>
RowIdIndex::RowIdIndex(const std::vector<Row>& rows) {
    if (!rows.empty() && rows.size() < kNoRow) {
        const auto [low, high] = std::minmax_element(
            rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
        // Dense enough that the table costs at most twice what the rows number, in 4 bytes
        // each; the span is tested without overflowing.
        const uint64_t span = static_cast<uint64_t>(high->id) - static_cast<uint64_t>(low->id);
        if (low->id >= 0 && span < 2 * static_cast<uint64_t>(rows.size()) + 64) {
            first_id_ = low->id;
            by_slot_.assign(static_cast<size_t>(span) + 1, kNoRow);
            for (size_t i = rows.size(); i-- > 0;) {
                by_slot_[static_cast<size_t>(rows[i].id - first_id_)] = static_cast<uint32_t>(i);
            }
            return;
        }
    }
    bool ascending = true;
    for (size_t i = 1; i < rows.size() && ascending; ++i) ascending = rows[i - 1].id < rows[i].id;
    if (ascending) return;
    by_id_.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) by_id_[i] = static_cast<uint32_t>(i);
    std::stable_sort(by_id_.begin(), by_id_.end(),
                     [&](uint32_t a, uint32_t b) { return rows[a].id < rows[b].id; });
}

template <typename Row>
size_t RowIdIndex::find(const std::vector<Row>& rows, int64_t id) const {
    if (!by_slot_.empty()) {
        if (id < first_id_ || static_cast<uint64_t>(id - first_id_) >= by_slot_.size()) {
            return rows.size();
        }
        const uint32_t at = by_slot_[static_cast<size_t>(id - first_id_)];
        return at == kNoRow ? rows.size() : at;
    }
    if (by_id_.empty()) {
        auto it = std::lower_bound(rows.begin(), rows.end(), id,
                                   [](const Row& r, int64_t v) { return r.id < v; });
        return it != rows.end() && it->id == id ? static_cast<size_t>(it - rows.begin())
                                                : rows.size();
    }
    auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                               [&](uint32_t p, int64_t v) { return rows[p].id < v; });
    return it != by_id_.end() && rows[*it].id == id ? *it : rows.size();
}

}  // namespace vantorel::search
