// The BM25 weight of one term in one chunk and the short-chunk damping: shared by the keyword
// scorer and the keyword cache, whose per-block bounds must never fall below what the scorer
// works out. Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>

namespace vantorel::search {

// BM25 k1: how soon further occurrences of a term stop adding to its weight (the usual 1.2).
inline constexpr double kBm25K1 = 1.2;
// BM25 b: how far a chunk longer than the mean is marked down for its length (the usual 0.75).
inline constexpr double kBm25B = 0.75;
// Repeats past ten count as ten: a list that repeats a word cannot outweigh prose using it.
inline constexpr uint32_t kTfCap = 10;

// What `tf` occurrences add per unit of the term's idf in a chunk of `length` words, the mean
// being `avg_len`: grows with `tf` towards k1 + 1, shrinks as the chunk grows.
inline double bm25_saturation(double tf, double length, double avg_len) {
    return tf * (kBm25K1 + 1.0) / (tf + kBm25K1 * (1.0 - kBm25B + kBm25B * length / avg_len));
}

// A term's weight: its idf times the saturation plus `floor` (1 when every query term counts
// whether the chunk holds it or not, else 0).
inline double bm25_term(double idf, double tf, double length, double avg_len, double floor) {
    return idf * (bm25_saturation(tf, length, avg_len) + floor);
}

// Short chunks (titles, stray lines), which BM25 favours but which rarely answer, weigh less.
struct DampingStep {
    double below;
    double factor;
};
inline constexpr DampingStep kLengthDamping[] = {{20, 0.15}, {40, 0.4}, {60, 0.7}};

inline double length_damping(double length) {
    for (const DampingStep& step : kLengthDamping) {
        if (length < step.below) return step.factor;
    }
    return 1.0;
}

}  // namespace vantorel::search
