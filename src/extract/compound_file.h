// Reader of compound files (the storage-and-stream container of legacy Office documents,
// versions 3 and 4). Opening checks the whole structure once: header, FAT and its DIFAT,
// mini FAT, directory tree and every stream's sector chain; afterwards a stream read can only
// fail on I/O or on a file that ends early. A `CompoundFile` is an immutable shared handle:
// copies share the open file, and any thread may read from any copy at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace vantorel::extract {

// One storage or stream of the directory tree.
struct CompoundEntry {
    uint32_t id = 0;   // index in the directory; 0 is the root storage
    std::string name;  // UTF-8; the root storage's stored name (usually "Root Entry")
    bool is_storage = false;
    uint64_t size = 0;  // stream length in bytes; 0 for storages
};

class CompoundFile {
  public:
    // Hard bounds on what a file may make the reader hold in memory.
    static constexpr uint64_t kMaxDirectoryBytes = 32ull << 20;  // 262,144 entries

    // Reads from an open file (pread; the handle keeps the descriptor). Every structural
    // fault, and an I/O error while checking the structure, is an error naming the fault.
    static Result<CompoundFile> from_file(UniqueFd fd);
    // Reads from bytes in memory (tests, fuzzing, streams nested in other containers).
    static Result<CompoundFile> from_bytes(std::string bytes);

    uint16_t major_version() const;

    // Looks up "/" (the root), "/Name" or "/Storage/Name". Names compare exactly, or failing
    // that with ASCII letters case-insensitive, as the format treats names. Empty path
    // components are ignored, so "WordDocument" and "/WordDocument" are the same.
    std::optional<CompoundEntry> find(std::string_view path) const;
    // The direct children of a storage, sorted by name in byte order; empty for a stream.
    std::vector<CompoundEntry> children(const CompoundEntry& storage) const;

    // Appends the first min(size, max_bytes) bytes of a stream to `out`. On an error the
    // bytes read before it stay in `out`. Reading a storage appends nothing.
    Status read_into(const CompoundEntry& stream, uint64_t max_bytes, std::string& out) const;
    // The first min(size, max_bytes) bytes of the stream at `path`; an error when the path
    // is missing, names a storage, or the read fails.
    Result<std::string> read_stream(std::string_view path, uint64_t max_bytes) const;

  private:
    struct State;  // the parsed tables and the byte source; defined in the source file

    explicit CompoundFile(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    static Result<CompoundFile> parse(std::shared_ptr<State> state);

    std::shared_ptr<const State> state_;  // immutable after parse
};

}  // namespace vantorel::extract
