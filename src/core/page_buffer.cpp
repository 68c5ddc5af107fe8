#include "core/page_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vantorel {

Result<PageBuffer> PageBuffer::make(size_t size) {
    PageBuffer out;
    if (size == 0) return out;
    // One extra alignment unit lets data() start on a huge-page boundary wherever the kernel
    // places the mapping.
    const size_t mapped = size + kAlignment;
    void* mapping =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return make_error("cannot map {} bytes: {}", size, std::strerror(errno));
    }
    const auto start = reinterpret_cast<uintptr_t>(mapping);
    const uintptr_t aligned = (start + kAlignment - 1) & ~(uintptr_t{kAlignment} - 1);
    out.mapping_ = mapping;
    out.mapped_ = mapped;
    out.data_ = reinterpret_cast<char*>(aligned);
    out.size_ = size;
    // Both requests are advice: a kernel without transparent huge pages or without
    // MADV_POPULATE_WRITE (before Linux 5.14) leaves an ordinary mapping that faults on first
    // touch, which is only slower.
    (void)::madvise(out.data_, size, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    (void)::madvise(out.data_, size, MADV_POPULATE_WRITE);
#endif
    return out;
}

PageBuffer::~PageBuffer() {
    release();
}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        release();
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void PageBuffer::release() {
    if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
    mapping_ = nullptr;
    mapped_ = 0;
    data_ = nullptr;
    size_ = 0;
}

}  // namespace vantorel
