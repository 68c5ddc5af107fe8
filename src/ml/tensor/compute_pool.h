// The data-parallel workers of the tensor kernels. `parallel_for` splits an index range over
// the process-wide pool; the caller works too and returns when every part is done. A nested
// call (from inside a part) runs inline, so sgemm may be called anywhere, inside parts too,
// and the process never runs two sets of compute threads that compete for the cores.
//
// Calls made on a background thread (core/thread_priority.h) run their parts on a second pool
// whose workers have the same background priority, so background compute never competes with
// foreground work at normal priority. While a foreground thread waits for a resource such a
// caller holds (`ForegroundDemand`), the caller's unclaimed parts and its later calls run on
// the normal workers instead.
//
// Any thread may call parallel_for, also several at once (their parts share the workers).
#pragma once

#include <cstdint>
#include <functional>

namespace vantorel::ml {

// Threads the kernels may use (at least 1): the setting, at most the number of processors
// the process may run on when the pool starts (the default, and the most the pool runs a
// region on), so that work split by it finds a thread for every share. Takes effect for
// calls that start afterwards.
void set_compute_threads(int threads);
int compute_threads();

// Calls fn(begin, end) over consecutive sub-ranges of [0, n) whose sizes are multiples of
// `grain` (except the last), about `parts_per_thread` of them per thread: several balance
// uneven work and late threads; one suits work that streams from memory, where each
// thread's single contiguous range keeps the hardware prefetcher on one stream. Runs inline
// when n <= grain, when one thread is allowed, or when called from inside another
// parallel_for (except by a background caller that a foreground thread waits for).
void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn,
                  int parts_per_thread = 4);

// True on a thread that is running a parallel_for part.
bool in_parallel_part();

// How many parallel_for calls have run on the pool's workers since the process started (for
// tests and diagnostics: the calls that run inline are not counted).
uint64_t parallel_regions_run();

}  // namespace vantorel::ml
