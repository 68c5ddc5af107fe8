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

// Doubles a table of slots (linear probing; 0 for empty) and places every entry again by its
// hash: `hash_of(slot)` is the hash of the entry a non-empty slot holds.
template <typename Slot, typename HashOf>
void grow_token_slots(std::vector<Slot>& slots, HashOf&& hash_of) {
    std::vector<Slot> old(slots.size() * 2, Slot{0});
    old.swap(slots);
    const size_t mask = slots.size() - 1;
    for (Slot slot : old) {
        if (slot == 0) continue;
        size_t i = hash_of(slot) & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = slot;
    }
}

}  // namespace vantorel::search
