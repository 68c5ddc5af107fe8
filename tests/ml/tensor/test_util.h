// Helpers shared by the tensor tests: comparison of float arrays with a stated tolerance.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "ml/tensor/tensor.h"

namespace vantorel::testing {

// Fails unless |a - e| <= atol + rtol * |e| everywhere; reports the worst element.
inline ::testing::AssertionResult all_close(std::span<const float> actual,
                                            std::span<const float> expected, float atol,
                                            float rtol = 0.0f) {
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure()
               << "size " << actual.size() << " != expected " << expected.size();
    size_t worst = 0;
    double worst_excess = 0;
    bool bad = false;
    for (size_t i = 0; i < actual.size(); ++i) {
        const double err = std::fabs(static_cast<double>(actual[i]) - expected[i]);
        const double allowed = atol + rtol * std::fabs(expected[i]);
        const bool nan_mismatch = std::isnan(actual[i]) != std::isnan(expected[i]);
        if (nan_mismatch || err > allowed) {
            if (!bad || err - allowed > worst_excess) worst = i, worst_excess = err - allowed;
            bad = true;
        }
    }
    if (!bad) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "element " << worst << ": " << actual[worst] << " vs expected " << expected[worst];
}

inline std::span<const float> values(const ml::Tensor& t) {
    return {t.f32(), static_cast<size_t>(t.numel())};
}

inline ml::Tensor tensor_of(const std::vector<int64_t>& shape, const std::vector<float>& v) {
    return ml::Tensor::from_f32(shape, v);
}

}  // namespace vantorel::testing
