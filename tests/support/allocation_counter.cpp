/*
 * Replaces the global operator new and delete so that heap requests are counted on their way to
 * malloc. The forms of new funnel into one function, which updates a process-wide atomic and two
 * plain per-thread numbers before it asks for memory. Tests compare readings taken before and
 * after a piece of work; frees are not counted.
 */
#include "support/allocation_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> g_allocations{0};
thread_local uint64_t t_allocations = 0;
thread_local uint64_t t_largest = 0;

// An `align` of 0 stands for ordinary new and takes the malloc branch. A request that then fails
// has already been counted.
void* counted(std::size_t size, std::size_t align) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    ++t_allocations;
    if (size > t_largest) t_largest = size;
    if (size == 0) size = 1;
    // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at 64 become
    // 163 / 64 * 64 = 128, while t_largest keeps 100.
    void* p = align <= alignof(std::max_align_t)
                  ? std::malloc(size)
                  : std::aligned_alloc(align, (size + align - 1) / align * align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace vantorel::testing {

uint64_t thread_allocations() {
    return t_allocations;
}

uint64_t process_allocations() {
    return g_allocations.load(std::memory_order_relaxed);
}

uint64_t thread_largest_allocation() {
    return t_largest;
}

void reset_thread_largest_allocation() {
    t_largest = 0;
}

}  // namespace vantorel::testing

void* operator new(std::size_t size) {
    return counted(size, 0);
}
void* operator new[](std::size_t size) {
    return counted(size, 0);
}
void* operator new(std::size_t size, std::align_val_t align) {
    return counted(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return counted(size, static_cast<std::size_t>(align));
}
// Turns the exception from counted() into the null that nothrow callers test for.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted(size, 0);
    } catch (...) {
        return nullptr;
    }
}
// free() accepts memory from both malloc and aligned_alloc, so the forms below ignore size and
// alignment.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
