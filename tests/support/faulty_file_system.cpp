/*
 * Puts injected failures in front of the real file system: each call here first consults its
 * atomic setting, then either sets errno and returns -1 or passes the call on.
 */
#include "support/faulty_file_system.h"

#include <algorithm>
#include <cerrno>

namespace vantorel::testing {

ssize_t FaultyFileSystem::write(int fd, const void* data, size_t size) const {
    const uint64_t room = room_.load();
    const uint64_t used = written_.load();
    // The limit may be set below what is already written; the comparison keeps the unsigned
    // subtraction from wrapping. With room 10 and 8 used, a write of 5 is cut to 2, and the next
    // one fails.
    const uint64_t left = room > used ? room - used : 0;
    if (size > 0 && left == 0) {
        errno = ENOSPC;
        return -1;
    }
    const size_t allowed = static_cast<size_t>(std::min<uint64_t>(size, left));
    const ssize_t n = FileSystem::real().write(fd, data, allowed);
    if (n > 0) written_ += static_cast<uint64_t>(n);
    return n;
}

int FaultyFileSystem::fsync(int fd) const {
    if (fail_fsync_) {
        errno = EIO;
        return -1;
    }
    return FileSystem::real().fsync(fd);
}

int FaultyFileSystem::rename(const char* from, const char* to) const {
    if (fail_rename_) {
        errno = EIO;
        return -1;
    }
    return FileSystem::real().rename(from, to);
}

}  // namespace vantorel::testing
