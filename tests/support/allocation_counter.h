// Counts C++ heap allocations, so that a test can show that a piece of work allocates nothing
// (or exactly what it should). allocation_counter.cpp replaces every form of operator new and
// delete: it is compiled into the test programs that ask for it (never the support library, so
// no other program's allocator changes). Any thread.
#pragma once

#include <cstdint>

namespace vantorel::testing {

// Allocations made by the calling thread so far: for work that runs on the caller's thread
// while other threads of the test may allocate.
uint64_t thread_allocations();

// Allocations made by the whole process so far: for work that spreads over worker threads.
uint64_t process_allocations();

// The largest single allocation, in bytes, the calling thread made since its last reset: shows
// that a piece of work never asked for a buffer of some size.
uint64_t thread_largest_allocation();
void reset_thread_largest_allocation();

}  // namespace vantorel::testing
