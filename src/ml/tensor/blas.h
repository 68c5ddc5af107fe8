// Row-major single-precision matrix multiply through OpenBLAS: C = alpha * op(A) * op(B) +
// beta * C. Thread-safe; OpenBLAS uses up to compute_threads() threads for one call. Never
// call it from inside a parallel_for part (see compute_pool.h).
#pragma once

#include <cstdint>

namespace vantorel::ml {

// op(A) is m x k, op(B) is k x n, C is m x n; lda, ldb, ldc are row strides in elements.
void sgemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
           int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

}  // namespace vantorel::ml
