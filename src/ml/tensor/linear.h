// Matrix products of activations with weights: batched F32 matmul through OpenBLAS, and
// `linear` (x · Wᵀ + b) for weights of any supported dtype — F32 through sgemm, F16/BF16 and
// the quantised formats through the fused kernels of quant_kernels.h, parallel over output
// rows. Inputs are only read; results are new tensors. Safe from any thread.
#pragma once

#include "core/result.h"
#include "ml/tensor/tensor.h"

namespace vantorel::ml {

// a [..., M, K] · b [..., K, N] (or b [..., N, K] with trans_b) with equal leading
// dimensions; F32. The result is [..., M, N].
Result<Tensor> matmul(const Tensor& a, const Tensor& b, bool trans_b = false);

// x [..., K] (F32) with weights w [N, K] stored in any dtype vec_dot supports and an
// optional bias [N] (F32 or convertible); the result is [..., N] in F32. Quantised weights
// need K to be a whole number of blocks.
Result<Tensor> linear(const Tensor& x, const Tensor& w, const Tensor* bias = nullptr);

// The fused path of `linear` on raw rows: out[m, n] = Σ_k x[m, k] · w[n, k] (+ bias[n]) for
// m < rows, with `w` pointing at N rows of K values stored as `type`. Used by `linear` and
// by the benchmarks.
void linear_rows(DType type, const void* w, int64_t n_out, int64_t k, const float* x, int64_t rows,
                 const float* bias, float* out);

}  // namespace vantorel::ml
