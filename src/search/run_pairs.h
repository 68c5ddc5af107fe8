// Neighbouring word runs: the pairs of consecutive runs of ASCII letters and digits in a text
// (A to Z folded) with the bytes between them, hashed, and a small per-text filter over those
// hashes. A text holds an ASCII
// phrase as a whole phrase only if every pair of neighbouring runs of the phrase is a pair of
// the text, so a filter that lacks one rules the phrase out without reading the text. Pure
// functions and immutable filters; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantorel::search {

// Calls `sink(hash)` for each pair of neighbouring maximal runs of ASCII letters and digits in
// `text`, in order, repeats kept; every other byte (also of a character outside ASCII) only
// separates runs. The hash depends on the two runs, folded to lower case, and on the exact bytes
// between them.
template <typename Sink>
void for_each_run_pair(std::string_view text, Sink&& sink);

// The pairs of `text` as `for_each_run_pair` gives them.
std::vector<uint64_t> run_pair_hashes(std::string_view text);

// A filter over a text's pair hashes in `words` (64-bit words, `run_pair_filter_words` of the
// pair count): `may_hold` is true for every hash added and for few others.
size_t run_pair_filter_words(size_t pairs);
void add_to_run_pair_filter(std::span<uint64_t> words, uint64_t hash);
bool run_pair_filter_may_hold(std::span<const uint64_t> words, uint64_t hash);
// Asks the processor to fetch the words that `run_pair_filter_may_hold(words, hash)` reads.
void prefetch_run_pair_probes(std::span<const uint64_t> words, uint64_t hash);

// --- implementation of the template ---

namespace run_pairs_detail {
inline bool ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}
inline uint64_t pair_hash(uint64_t first, uint64_t between, uint64_t second) {
    uint64_t h = (first * 0x9E3779B97F4A7C15ull ^ between) * 0xC2B2AE3D27D4EB4Full ^ second;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}
}  // namespace run_pairs_detail

template <typename Sink>
void for_each_run_pair(std::string_view text, Sink&& sink) {
    using namespace run_pairs_detail;
    constexpr uint64_t kBasis = 0xCBF29CE484222325ull;  // FNV-1a
    constexpr uint64_t kPrime = 0x100000001B3ull;
    bool have_previous = false;
    uint64_t previous = 0;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        uint64_t between = kBasis;
        for (; i < n && !ascii_alnum(static_cast<unsigned char>(text[i])); ++i)
            between = (between ^ static_cast<unsigned char>(text[i])) * kPrime;
        if (i == n) break;
        uint64_t run = kBasis;
        for (; i < n; ++i) {
            auto c = static_cast<unsigned char>(text[i]);
            if (!ascii_alnum(c)) break;
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
            run = (run ^ c) * kPrime;
        }
        if (have_previous) sink(pair_hash(previous, between, run));
        previous = run;
        have_previous = true;
    }
}

}  // namespace vantorel::search
