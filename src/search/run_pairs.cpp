/*
 * Collects the hashes of neighbouring word pairs and keeps a Bloom filter over them in words the
 * caller owns. Adding, testing and prefetching derive their bit positions from one probe routine
 * and the span's size, so a filter must be queried with the word count it was filled with.
 */
#include "search/run_pairs.h"

#include <algorithm>

#include "core/prefetch.h"

namespace vantorel::search {

namespace {

// Eight bits per pair and three probes: about one in thirty hashes not added passes.
constexpr size_t kBitsPerPair = 8;
constexpr int kProbes = 3;

// The probes' bit positions in [0, bits), from the hash's halves (double hashing).
template <typename Fn>
void for_each_probe(uint64_t hash, uint64_t bits, Fn&& fn) {
    const auto a = static_cast<uint32_t>(hash);
    // An odd step keeps the three 32-bit values distinct.
    const auto b = static_cast<uint32_t>(hash >> 32) | 1u;
    for (int k = 0; k < kProbes; ++k) {
        const uint32_t h = a + static_cast<uint32_t>(k) * b;
        // Scales without a modulo: with 128 bits, h = 2^31 gives bit 64.
        fn((uint64_t{h} * bits) >> 32);
    }
}

}  // namespace

std::vector<uint64_t> run_pair_hashes(std::string_view text) {
    std::vector<uint64_t> out;
    for_each_run_pair(text, [&](uint64_t h) { out.push_back(h); });
    return out;
}

size_t run_pair_filter_words(size_t pairs) {
    // Rounds up to whole words: 9 pairs take 72 bits, so 2 words.
    return pairs == 0 ? 0 : std::max<size_t>(1, (pairs * kBitsPerPair + 63) / 64);
}

void add_to_run_pair_filter(std::span<uint64_t> words, uint64_t hash) {
    if (words.empty()) return;
    for_each_probe(hash, uint64_t{words.size()} * 64,
                   [&](uint64_t bit) { words[bit / 64] |= uint64_t{1} << (bit % 64); });
}

bool run_pair_filter_may_hold(std::span<const uint64_t> words, uint64_t hash) {
    // No words means no pairs were counted, so nothing can match.
    if (words.empty()) return false;
    bool all = true;
    for_each_probe(hash, uint64_t{words.size()} * 64,
                   [&](uint64_t bit) { all = all && (words[bit / 64] >> (bit % 64) & 1) != 0; });
    return all;
}

void prefetch_run_pair_probes(std::span<const uint64_t> words, uint64_t hash) {
    if (words.empty()) return;
    for_each_probe(hash, uint64_t{words.size()} * 64,
                   [&](uint64_t bit) { prefetch_line(&words[bit / 64]); });
}

}  // namespace vantorel::search
