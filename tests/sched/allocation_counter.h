// Counts the calling thread's calls of operator new in the sched test program, which replaces
// the global allocation functions (allocation_counter.cpp) for the allocation-free checks.
#pragma once

namespace vantorel::testing {

// Allocations made by the calling thread so far.
long thread_allocations();

}  // namespace vantorel::testing
