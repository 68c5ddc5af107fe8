// The file-name channel's view of a file list: per file its lower-cased name, its lower-cased
// path with every "\" turned into "/", and the tokens of its name, prepared once for a list
// and kept with it. Built over the data-parallel pool in blocks of files; immutable once
// built, so any number of threads may read one at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"

namespace vantorel::search {

class FileNameTable {
  public:
    FileNameTable() = default;
    explicit FileNameTable(const std::vector<FileRecord>& files);

    size_t size() const { return size_; }
    std::string_view lower_name(size_t i) const;
    std::string_view lower_path(size_t i) const;
    // The name's tokens (`tokenize_filename`), in order.
    size_t token_count(size_t i) const { return entry(i).token_count; }
    std::string_view token(size_t i, size_t k) const;

    // Bytes the table holds (capacity), for benchmarks.
    size_t memory_bytes() const;

  private:
    static constexpr size_t kBlockShift = 12;  // 4,096 files per block
    static constexpr size_t kBlockMask = (size_t{1} << kBlockShift) - 1;

    struct Span {
        uint32_t offset = 0;
        uint32_t length = 0;
    };
    struct Entry {
        Span name;
        Span path;
        uint32_t first_token = 0;
        uint32_t token_count = 0;
    };
    // The files [b << kBlockShift, ...) of one block, their texts in one buffer.
    struct Block {
        std::string bytes;
        std::vector<Entry> entries;
        std::vector<Span> tokens;
    };

    const Block& block(size_t i) const { return blocks_[i >> kBlockShift]; }
    const Entry& entry(size_t i) const { return block(i).entries[i & kBlockMask]; }
    static void build_block(std::span<const FileRecord> files, Block& out);

    size_t size_ = 0;
    std::vector<Block> blocks_;
};

}  // namespace vantorel::search
