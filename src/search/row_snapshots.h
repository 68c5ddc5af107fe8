// The search engine's lists of all file rows and all chunk rows: immutable snapshots that the
// engine installs at a warm-up (or builds for one read when it holds none) and shares with
// every reader that took one. Each list carries the lookups built once with it (file id to
// file, chunk id to chunk), so no search builds a map over all rows. Once built a list never
// changes: any number of threads may read it at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "db/records.h"

namespace vantorel::search {

// Finds rows by their `id`: by binary search over the rows themselves when they ascend by id
// (the database's natural order), else over a sorted permutation of them.
class RowIdIndex {
  public:
    template <typename Row>
    explicit RowIdIndex(const std::vector<Row>& rows);
    RowIdIndex() = default;

    // The position of the first row with this id, or rows.size() when there is none.
    template <typename Row>
    size_t find(const std::vector<Row>& rows, int64_t id) const;

  private:
    std::vector<uint32_t> by_id_;  // empty when the rows ascend strictly by id
};

// Every file row, in the order the database returned them.
class FileList {
  public:
    FileList() = default;
    explicit FileList(std::vector<FileRecord> files) : files_(std::move(files)), index_(files_) {}

    const std::vector<FileRecord>& records() const { return files_; }
    size_t size() const { return files_.size(); }
    bool empty() const { return files_.empty(); }
    const FileRecord& operator[](size_t i) const { return files_[i]; }
    auto begin() const { return files_.begin(); }
    auto end() const { return files_.end(); }

    // The file with this id, or null.
    const FileRecord* find(int64_t id) const {
        const size_t i = index_.find(files_, id);
        return i < files_.size() ? &files_[i] : nullptr;
    }

  private:
    std::vector<FileRecord> files_;
    RowIdIndex index_;
};

// Every chunk row, in the order the database returned them; position i of this list is
// position i of the keyword cache built from it.
class ChunkList {
  public:
    ChunkList() = default;
    explicit ChunkList(std::vector<ChunkRecord> chunks)
        : chunks_(std::move(chunks)), index_(chunks_) {}

    const std::vector<ChunkRecord>& records() const { return chunks_; }
    size_t size() const { return chunks_.size(); }
    bool empty() const { return chunks_.empty(); }
    const ChunkRecord& operator[](size_t i) const { return chunks_[i]; }
    auto begin() const { return chunks_.begin(); }
    auto end() const { return chunks_.end(); }

    // The chunk with this id, or null.
    const ChunkRecord* find(int64_t id) const {
        const size_t i = index_.find(chunks_, id);
        return i < chunks_.size() ? &chunks_[i] : nullptr;
    }

  private:
    std::vector<ChunkRecord> chunks_;
    RowIdIndex index_;
};

using SharedFiles = std::shared_ptr<const FileList>;
using SharedChunks = std::shared_ptr<const ChunkList>;

template <typename Row>
RowIdIndex::RowIdIndex(const std::vector<Row>& rows) {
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
