// `prefetch_line`: asks the processor to bring the cache line holding `p` in ahead of its use,
// so that the misses of a scan over scattered data overlap. A hint only: it changes no value and
// faults on no address. Any thread.
#pragma once

#include <cstddef>

namespace vantorel {

// An asm statement rather than the prefetch builtin: GCC 12 at -O2 dropped the builtin's
// prefetches from the keyword scoring loop, the statement it keeps.
inline void prefetch_line(const void* p) {
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
}

// Asks for every cache line of the `size` bytes at `p`: a text about to be read whole.
inline void prefetch_bytes(const void* p, size_t size) {
    constexpr size_t kLine = 64;
    const auto* bytes = static_cast<const char*>(p);
    for (size_t at = 0; at < size; at += kLine) prefetch_line(bytes + at);
    if (size > 0) prefetch_line(bytes + size - 1);
}

}  // namespace vantorel
