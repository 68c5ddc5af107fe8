/*
 * Opens regular files and reads them with system calls, turning failures into Result errors.
 * InputFile::open goes through open_input_file and keeps the descriptor with the size seen at that
 * moment; read_file_limited builds on both. That size sets the first buffer and allows an early
 * refusal, but the bytes actually read decide the outcome.
 */
#include "extract/input_file.h"

#include <cerrno>
#include <cstring>

#include "core/os_error.h"

namespace vantorel::extract {

Result<RegularFile> open_input_file(const std::filesystem::path& path) {
    int err = 0;
    auto file = open_regular_file(path, FinalLink::Refuse, &err);
    // With err still 0 the refusal is the opener's own, so its message passes through unchanged.
    if (!file.ok() && err != 0) return os_error(err);
    return file;
}

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
    VANTOREL_ASSIGN_OR_RETURN(RegularFile file, open_input_file(path));
    const off_t size = file.status.st_size;
    return InputFile(std::move(file.fd), size > 0 ? static_cast<uint64_t>(size) : 0);
}

Result<size_t> InputFile::read(char* buffer, size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_.get(), buffer, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return os_error(errno);
    }
}

Result<size_t> InputFile::read_fully(char* buffer, size_t n) {
    size_t used = 0;
    while (used < n) {
        VANTOREL_ASSIGN_OR_RETURN(size_t got, read(buffer + used, n - used));
        if (got == 0) break;
        used += got;
    }
    return used;
}

Result<std::string> read_file_limited(const std::filesystem::path& path, size_t max_bytes) {
    VANTOREL_ASSIGN_OR_RETURN(InputFile file, InputFile::open(path));
    if (file.size() > max_bytes) {
        return make_error("file of {} bytes is larger than the {} bytes read for this format",
                          file.size(), max_bytes);
    }
    std::string data;
    data.resize(static_cast<size_t>(file.size()));
    size_t used = 0;
    for (;;) {
        // A full buffer must grow before the next read: asking for 0 bytes returns 0, which would
        // pass for the end of the file.
        if (used == data.size()) {
            // One byte past the limit proves the excess: with max_bytes 100 the buffer stops at
            // 101, and filling it is an error.
            if (data.size() >= max_bytes + 1) break;
            // The file grew since it was opened, or reports no size (a pipe): read on.
            data.resize(std::min(max_bytes + 1, std::max<size_t>(data.size() * 2, 65536)));
        }
        VANTOREL_ASSIGN_OR_RETURN(size_t got, file.read(data.data() + used, data.size() - used));
        if (got == 0) break;
        used += got;
    }
    if (used > max_bytes) {
        return make_error("file is larger than the {} bytes read for this format", max_bytes);
    }
    data.resize(used);
    return data;
}

}  // namespace vantorel::extract
