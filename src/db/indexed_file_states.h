// The indexed state of a folder's files as the sweep and the watcher compare it with the
// disk: each row's path, content hash and indexing time. Every text lives in one buffer the
// object owns, rows keep the order they were added in (the database adds them in path
// order), and a path finds its row through an open-addressing table of row numbers, so that
// loading and looking up a folder of 100,000 files costs no allocation per row. Filled by one
// thread, then read by any number; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

// What the sweep knows of one indexed row. The texts are views into their owner.
struct IndexedFileState {
    std::optional<std::string_view> content_hash;
    std::string_view indexed_at;
};

class IndexedFileStates {
  public:
    // Adds a row, or replaces the state of a path already held (the later row wins, in the
    // earlier row's place).
    void add(std::string_view path, std::optional<std::string_view> content_hash,
             std::string_view indexed_at);

    size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    // The number of the row that holds `path`, if any.
    std::optional<size_t> find(std::string_view path) const;
    // Row `row` (below size()); the views live as long as the object, across later adds.
    std::string_view path(size_t row) const {
        return std::string_view(rows_[row].text, rows_[row].path_size);
    }
    IndexedFileState state(size_t row) const;

  private:
    // A row's path, hash and time lie back to back at `text`.
    struct Row {
        const char* text = nullptr;
        size_t hash = 0;  // of the path
        uint32_t path_size = 0;
        uint32_t hash_size = 0;
        uint32_t time_size = 0;
        bool has_hash = false;
    };
    // A row number plus one (0: empty) and the high half of its path's hash, which settles
    // most mismatches without reading the path.
    struct Slot {
        uint32_t row = 0;
        uint32_t hash_high = 0;
    };

    // Room for `n` bytes that never moves: texts go into blocks that are filled and kept, so
    // growing copies no text and a view stays valid.
    char* reserve_text(size_t n);
    // The slot that holds `path` or the empty slot where it would go.
    size_t slot_for(std::string_view path, size_t hash) const;
    void grow_slots();

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* block_next_ = nullptr;  // the free end of the last block
    size_t block_left_ = 0;
    std::vector<Row> rows_;    // in the order added
    std::vector<Slot> slots_;  // a power of two long, at most half full
};

}  // namespace vantorel
