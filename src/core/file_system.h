// The file-system calls that durable writes depend on (writing a file's bytes, flushing them,
// the rename that publishes the file), behind an interface so that tests can make them fail as
// a full disk, a failing flush or a refused rename do. `FileSystem::real()` is the process's
// own: stateless, any thread. Writers take a `const FileSystem&` that outlives the call.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vantorel {

class FileSystem {
  public:
    virtual ~FileSystem() = default;
    // As ::write, ::fsync and ::rename: -1 with errno set on failure.
    virtual ssize_t write(int fd, const void* data, size_t size) const = 0;
    virtual int fsync(int fd) const = 0;
    virtual int rename(const char* from, const char* to) const = 0;

    static const FileSystem& real();
};

}  // namespace vantorel
