// `prefetch_line`: asks the processor to bring the cache line holding `p` in ahead of its use,
// so that the misses of a scan over scattered data overlap. A hint only: it changes no value and
// faults on no address. Any thread.
#pragma once

namespace vantorel {

// An asm statement rather than the prefetch builtin: GCC 12 at -O2 dropped the builtin's
// prefetches from the keyword scoring loop, the statement it keeps.
inline void prefetch_line(const void* p) {
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
}

}  // namespace vantorel
