// `byte_bits`: which byte values a text holds, folded into 64 bits (value mod 64), for quick
// necessary tests before costlier ones: a text cannot hold another whose bits it lacks, nor lie
// within a small edit distance of a text from which it differs in many bits. Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantorel::search {

inline uint64_t byte_bits(std::string_view s) {
    uint64_t bits = 0;
    for (char c : s) bits |= uint64_t{1} << (static_cast<unsigned char>(c) & 63);
    return bits;
}

// Whether a text with bits `outer` may hold one with bits `inner`.
inline bool bits_may_hold(uint64_t outer, uint64_t inner) {
    return (inner & ~outer) == 0;
}

}  // namespace vantorel::search
