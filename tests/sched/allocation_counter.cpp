#include "sched/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local long t_allocations = 0;
}  // namespace

namespace vantorel::testing {
long thread_allocations() {
    return t_allocations;
}
}  // namespace vantorel::testing

// Every other form of operator new and delete in the standard library ends in these.
void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
