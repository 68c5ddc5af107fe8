// What the search code's token tables share: the hash (constant time over a token's length and
// its first and last eight bytes; tokens that share all of these are rare and are told apart by
// comparing them) and the growth of an open-addressing slot table. Pure functions over the
// caller's data; callable from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vantorel::search {

inline size_t token_hash(std::string_view t) {
    uint64_t head = 0;
    uint64_t tail = 0;
    const size_t n = std::min<size_t>(t.size(), 8);
    if (n > 0) {
        std::memcpy(&head, t.data(), n);
        std::memcpy(&tail, t.data() + t.size() - n, n);
    }
    // The finaliser of MurmurHash3 spreads every input bit over the low bits the table uses.
    uint64_t h = head ^ (tail * 0x9E3779B97F4A7C15ull) ^ (uint64_t{t.size()} << 56);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<size_t>(h);
}

// Doubles a table of slots (entry index + 1, 0 for empty; linear probing) and places every
// entry again by its stored hash.
inline void grow_token_slots(std::vector<uint32_t>& slots, const std::vector<size_t>& hashes) {
    std::vector<uint32_t> old(slots.size() * 2, 0u);
    old.swap(slots);
    const size_t mask = slots.size() - 1;
    for (uint32_t slot : old) {
        if (slot == 0) continue;
        size_t i = hashes[slot - 1] & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = slot;
    }
}

}  // namespace vantorel::search
