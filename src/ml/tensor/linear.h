// Matrix products of activations with weights: batched F32 matmul through sgemm, and
// `linear` (x · Wᵀ + b) for weights of any supported dtype — F32 through sgemm, F16/BF16 and
// the quantised formats through the fused kernels of quant_kernels.h, parallel over output
// rows. Inputs are only read; results are new tensors. Safe from any thread.
#pragma once

#include <span>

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

// One matrix of a grouped product: n_out rows of k weights stored as `type` (a type
// vec_dot_supported() accepts, rows whole blocks), an optional bias, and where its results go:
// row m of the results starts at out + m · out_stride (n_out when 0). With `accumulate` the
// results are added to what `out` holds (a residual connection) instead of replacing it.
struct LinearPart {
    DType type = DType::F32;
    const void* w = nullptr;
    int64_t n_out = 0;
    const float* bias = nullptr;
    float* out = nullptr;
    int64_t out_stride = 0;
    bool accumulate = false;
};
inline constexpr size_t kMaxLinearParts = 8;

// Several products of the same `rows` activation rows of k values (a layer's query, key and
// value matrices, or its gate and up matrices) in one pool region: the activations are
// quantised once, in every form the parts' types read, and the weight rows of all parts are
// split over the threads by bytes. At most kMaxLinearParts parts. Each result equals that of
// linear_rows on its part alone. After the first calls of a thread it allocates nothing.
void linear_rows_grouped(std::span<const LinearPart> parts, int64_t k, const float* x,
                         int64_t rows);

}  // namespace vantorel::ml
