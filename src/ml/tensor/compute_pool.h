// The data-parallel workers of the tensor kernels and the one thread-count setting shared
// with OpenBLAS. `parallel_for` splits an index range over the process-wide pool; the caller
// works too and returns when every part is done. Kernels run inside a part never start
// another parallel region (a nested call runs inline) and never call OpenBLAS, and OpenBLAS
// is only called from outside a parallel region, so the two thread sets never nest.
//
// Any thread may call parallel_for, also several at once (their parts share the workers).
#pragma once

#include <cstdint>
#include <functional>

namespace vantorel::ml {

// Threads the kernels and OpenBLAS may use (at least 1). The default is the number of cores.
// Takes effect for calls that start afterwards.
void set_compute_threads(int threads);
int compute_threads();

// Calls fn(begin, end) over consecutive sub-ranges of [0, n) whose sizes are multiples of
// `grain` (except the last). Runs inline when n <= grain, when one thread is allowed, or
// when called from inside another parallel_for.
void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);

}  // namespace vantorel::ml
