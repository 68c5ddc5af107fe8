// Saturating arithmetic on sizes, for counts derived from caller-chosen limits (a product
// that would wrap stays at the largest value instead). Pure; any thread.
#pragma once

#include <cstddef>
#include <limits>

namespace vantorel {

constexpr size_t saturating_mul(size_t a, size_t b) {
    if (a != 0 && b > std::numeric_limits<size_t>::max() / a) {
        return std::numeric_limits<size_t>::max();
    }
    return a * b;
}

}  // namespace vantorel
