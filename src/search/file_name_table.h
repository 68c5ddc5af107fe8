// The file-name channel's view of a file list, prepared once for the list and kept with it:
// per file its name's lower-cased form and tokens, and its lower-cased path (every "\" turned
// into "/") cut into segments at "/". Names, tokens, segments and folders repeat across a
// large index, so each distinct one is stored once and files refer to them by number; a
// search then judges each distinct token and segment once. Immutable once built, so any number of
// threads may read one at once.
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
    static constexpr uint32_t kNone = UINT32_MAX;

    struct File {
        uint32_t name = 0;     // distinct file name (as stored, so case-sensitive)
        uint32_t folder = 0;   // the folder of its path, kNone when the path has no "/"
        uint32_t segment = 0;  // its path's last segment
    };
    // A folder: its parent folder (kNone for the first segment) and its own last segment.
    struct Folder {
        uint32_t parent = kNone;
        uint32_t segment = 0;
    };

    FileNameTable() = default;
    explicit FileNameTable(const std::vector<FileRecord>& files);
    // Views point into the heap buffer, which a move keeps and a copy would not.
    FileNameTable(const FileNameTable&) = delete;
    FileNameTable& operator=(const FileNameTable&) = delete;
    FileNameTable(FileNameTable&&) = default;
    FileNameTable& operator=(FileNameTable&&) = default;

    size_t size() const { return files_.size(); }
    const File& file(size_t i) const { return files_[i]; }

    size_t name_count() const { return name_starts_.size(); }
    std::string_view lower_name(uint32_t name) const;
    // `byte_bits` of the lower-cased name.
    uint64_t name_bits(uint32_t name) const { return name_bits_[name]; }
    // The name's tokens (`tokenize_filename`), in order.
    std::span<const std::string_view> tokens(uint32_t name) const;
    // The same tokens as numbers of distinct tokens: a search judges each distinct token once.
    std::span<const uint32_t> token_ids(uint32_t name) const;
    size_t distinct_token_count() const { return distinct_tokens_.size(); }
    std::string_view distinct_token(uint32_t id) const { return distinct_tokens_[id]; }

    size_t segment_count() const { return segment_starts_.size(); }
    std::string_view segment(uint32_t id) const;
    // `byte_bits` of the segment.
    uint64_t segment_bits(uint32_t id) const { return segment_bits_[id]; }
    // Folders in an order where every parent comes before its children.
    std::span<const Folder> folders() const { return folders_; }

    // File i's lower-cased path, put back together (for tests and tools).
    std::string lower_path(size_t i) const;
    // Bytes the table holds (capacity), for benchmarks.
    size_t memory_bytes() const;

  private:
    std::string_view view(uint64_t offset, uint32_t length) const {
        return std::string_view(bytes_.data() + offset, length);
    }

    std::vector<char> bytes_;  // every distinct lowered name, token and segment
    std::vector<std::pair<uint64_t, uint32_t>> name_starts_;     // lowered name: offset, length
    std::vector<uint64_t> name_bits_;                            // per lowered name
    std::vector<std::pair<uint32_t, uint32_t>> name_tokens_;     // per name: first, count
    std::vector<std::string_view> tokens_;                       // views into bytes_
    std::vector<uint32_t> token_ids_;                            // per entry of tokens_
    std::vector<std::string_view> distinct_tokens_;              // views into bytes_
    std::vector<std::pair<uint64_t, uint32_t>> segment_starts_;  // offset, length
    std::vector<uint64_t> segment_bits_;                         // per segment
    std::vector<Folder> folders_;
    std::vector<File> files_;
};

}  // namespace vantorel::search
