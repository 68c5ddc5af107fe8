#include "ml/tensor/weight_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace vantorel::ml {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kBlockAlign = 64;

size_t round_up(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

// An anonymous mapping of `bytes` (a multiple of kHugePage) that starts on a huge-page
// boundary, advised for huge pages; null when the kernel refuses the mapping. The advice is
// a hint: where huge pages are off the mapping works in small pages.
std::shared_ptr<uint8_t> map_aligned(size_t bytes) {
    const size_t reserve = bytes + kHugePage;
    void* raw =
        ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto* base = static_cast<uint8_t*>(raw);
    auto* start =
        reinterpret_cast<uint8_t*>(round_up(reinterpret_cast<uintptr_t>(base), kHugePage));
    // Trim the reservation to the aligned range.
    if (start > base) ::munmap(base, static_cast<size_t>(start - base));
    const size_t tail = reserve - static_cast<size_t>(start - base) - bytes;
    if (tail > 0) ::munmap(start + bytes, tail);
    ::madvise(start, bytes, MADV_HUGEPAGE);
    return std::shared_ptr<uint8_t>(start, [bytes](uint8_t* p) { ::munmap(p, bytes); });
}

// Heap memory for when no mapping can be made.
std::shared_ptr<uint8_t> heap_block(size_t bytes) {
    void* p = std::aligned_alloc(kBlockAlign, round_up(std::max<size_t>(bytes, 1), kBlockAlign));
    if (p == nullptr) throw std::bad_alloc();
    return std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) { std::free(q); });
}

}  // namespace

std::shared_ptr<uint8_t> WeightArena::allocate(size_t bytes) {
    const size_t size = round_up(std::max<size_t>(bytes, 1), kBlockAlign);
    if (size > kChunkBytes) {
        const size_t mapping = round_up(size, kHugePage);
        std::shared_ptr<uint8_t> own = map_aligned(mapping);
        if (!own) return heap_block(bytes);
        mapped_ += mapping;
        return own;
    }
    if (!chunk_ || chunk_bytes_ - used_ < size) {
        // The rest of the old chunk stays unused; pages never touched cost no memory.
        std::shared_ptr<uint8_t> fresh = map_aligned(kChunkBytes);
        if (!fresh) return heap_block(bytes);
        chunk_ = std::move(fresh);
        chunk_bytes_ = kChunkBytes;
        used_ = 0;
        mapped_ += kChunkBytes;
    }
    // Aliasing: the block shares the chunk's ownership.
    std::shared_ptr<uint8_t> block(chunk_, chunk_.get() + used_);
    used_ += size;
    return block;
}

}  // namespace vantorel::ml
