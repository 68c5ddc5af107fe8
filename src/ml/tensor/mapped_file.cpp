/*
 * Maps a whole regular file read-only and hands it out through a shared pointer, whose last owner
 * unmaps it in the destructor.
 */
#include "ml/tensor/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"

namespace vantorel::ml {

Result<std::shared_ptr<const MappedFile>> MappedFile::open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return make_error("open {}: {}", path.string(), std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return make_error("stat {}: {}", path.string(), std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return make_error("{} is not a regular file", path.string());
    // The constructor is private, which rules out std::make_shared here.
    std::shared_ptr<MappedFile> file(new MappedFile());
    file->path_ = path;
    file->size_ = static_cast<size_t>(st.st_size);
    // mmap rejects a length of 0, so an empty file succeeds with null data.
    if (file->size_ > 0) {
        void* p = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (p == MAP_FAILED) {
            file->size_ = 0;
            return make_error("mmap {}: {}", path.string(), std::strerror(errno));
        }
        // The mapping outlives the descriptor, which UniqueFd closes on return.
        file->data_ = static_cast<const uint8_t*>(p);
    }
    return std::shared_ptr<const MappedFile>(std::move(file));
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace vantorel::ml
