// A file system that fails on demand, for tests of durable writes: a disk that fills after a
// number of bytes (the write that crosses the edge is cut short, the next fails with ENOSPC),
// flushes that fail with EIO, renames that fail with EIO. Everything else is the real file
// system. Owned by the test; its state is atomic, so writers on other threads may use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "core/file_system.h"

namespace vantorel::testing {

class FaultyFileSystem final : public FileSystem {
  public:
    void fill_disk_after(uint64_t bytes) { room_ = bytes; }
    void fail_fsync(bool fail) { fail_fsync_ = fail; }
    void fail_rename(bool fail) { fail_rename_ = fail; }
    uint64_t written() const { return written_; }

    ssize_t write(int fd, const void* data, size_t size) const override;
    int fsync(int fd) const override;
    int rename(const char* from, const char* to) const override;

  private:
    std::atomic<uint64_t> room_{std::numeric_limits<uint64_t>::max()};
    std::atomic<bool> fail_fsync_{false};
    std::atomic<bool> fail_rename_{false};
    mutable std::atomic<uint64_t> written_{0};
};

}  // namespace vantorel::testing
