/*
 * Forwards the three calls unchanged to the operating system through one shared object, so short
 * writes, -1 and errno reach the caller just as the system gave them.
 */
#include "core/file_system.h"

#include <stdio.h>
#include <unistd.h>

namespace vantorel {
namespace {

class RealFileSystem final : public FileSystem {
  public:
    ssize_t write(int fd, const void* data, size_t size) const override {
        return ::write(fd, data, size);
    }
    int fsync(int fd) const override { return ::fsync(fd); }
    int rename(const char* from, const char* to) const override { return ::rename(from, to); }
};

}  // namespace

const FileSystem& FileSystem::real() {
    static const RealFileSystem fs;  // stateless
    return fs;
}

}  // namespace vantorel
