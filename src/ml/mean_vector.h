// The mean direction of a file's stored vectors, shared by the similar-files and duplicate
// searches: vectors summed component by component into an accumulator of the store's width,
// then scaled to their mean and to unit length. Free functions on caller-owned buffers; any
// thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace vantorel::ml {

// Adds `v` into the leading components of `sum`; components of `v` beyond `sum` are left out.
inline void add_leading(std::span<float> sum, std::span<const float> v) {
    const size_t n = v.size() < sum.size() ? v.size() : sum.size();
    for (size_t i = 0; i < n; ++i) sum[i] += v[i];
}

// Turns the sum of `count` vectors (count > 0) into their mean, the reciprocal of the count
// taken as a 32-bit float, and then to unit length unless its length is at most 1e-10 (a
// mean that is all but zero is kept as it is).
inline void finish_mean(std::span<float> sum, size_t count) {
    const float scale = 1.0f / static_cast<float>(count);
    double norm = 0;
    for (float& x : sum) {
        x *= scale;
        norm += static_cast<double>(x) * x;
    }
    norm = std::sqrt(norm);
    if (norm > 1e-10)
        for (float& x : sum) x = static_cast<float>(x / norm);
}

}  // namespace vantorel::ml
