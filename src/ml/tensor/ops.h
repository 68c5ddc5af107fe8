// Element-wise, normalisation, activation, rotary, lookup and pooling operations on F32
// tensors, the building blocks of the transformer encoders and decoders. Inputs are read
// (non-contiguous inputs are copied first); results are new contiguous tensors unless the
// name says "inplace". Errors report shape or dtype mismatches. The decoder forms at the end
// work on raw rows in buffers the caller reuses and allocate nothing. Safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "ml/tensor/tensor.h"

namespace vantorel::ml {

// a + b, a * b: b's shape must equal a trailing part of a's shape (b is broadcast over the
// leading dimensions of a), e.g. a [B, L, D] with b [D] or [L, D] or [B, L, D].
Result<Tensor> add(const Tensor& a, const Tensor& b);
Result<Tensor> mul(const Tensor& a, const Tensor& b);
Status add_inplace(Tensor& a, const Tensor& b);  // a must be writable and contiguous
Tensor scale(const Tensor& a, float factor);

// QuickGelu is x · sigmoid(1.702 x), the activation of the published image-text model.
enum class Unary { GeluErf, GeluTanh, QuickGelu, Silu, Sigmoid, Tanh, Relu };
Tensor unary(const Tensor& x, Unary op);
Status unary_inplace(Tensor& x, Unary op);  // x must be f32, writable and contiguous
// silu(gate) * up, element-wise; equal shapes.
Result<Tensor> swiglu(const Tensor& gate, const Tensor& up);

// Over the last dimension: (x - mean) / sqrt(var + eps) * gamma + beta (beta optional) and
// x / sqrt(mean(x²) + eps) * weight. Weights may be stored as F32, F16 or BF16.
Result<Tensor> layer_norm(const Tensor& x, const Tensor& gamma, const Tensor* beta, float eps);
Result<Tensor> rms_norm(const Tensor& x, const Tensor& weight, float eps);

// Softmax over the last dimension. Rows whose entries are all -inf become all zero.
Tensor softmax(const Tensor& x);
void softmax_rows_inplace(float* x, int64_t rows, int64_t n);

// Rows of `table` ([V, D], any dtype, e.g. quantised embeddings) for each id; [ids, D].
Result<Tensor> embedding(const Tensor& table, std::span<const uint32_t> ids);

// Rotary position embedding. Tables hold cos and sin of position p · θ_k for k < rot_dim / 2,
// θ_k = base^(-2k / head_dim), computed in 32-bit floats.
struct RopeTables {
    int64_t positions = 0;
    int64_t half = 0;        // rot_dim / 2 columns
    std::vector<float> cos;  // positions × half
    std::vector<float> sin;
};
RopeTables rope_tables(int64_t head_dim, int64_t rot_dim, float base, int64_t positions);
// RotateHalf pairs value k with k + rot_dim/2 (the "rotate half" layout); Interleaved pairs
// 2k with 2k+1. Dimensions at or above rot_dim pass unchanged.
enum class RopeLayout { RotateHalf, Interleaved };
// x [B, H, L, D] contiguous and writable, rows at positions pos0 .. pos0 + L - 1.
Status apply_rope_inplace(Tensor& x, const RopeTables& tables, int64_t pos0, RopeLayout layout,
                          int64_t rot_dim);

// Masked mean over tokens: hidden [B, L, D], mask B × L (1 for real tokens); each sum is
// divided by max(Σ mask, 1e-9). The result is [B, D].
Result<Tensor> mean_pool(const Tensor& hidden, std::span<const float> mask);
// The first token of each sequence: [B, L, D] to [B, D].
Result<Tensor> first_token(const Tensor& hidden);
// Each row (last dimension) divided by max(‖row‖₂, eps).
Tensor l2_normalize(const Tensor& x, float eps = 1e-12f);

// Index of the largest value of each row (last dimension); the first one on ties.
std::vector<int64_t> argmax_rows(const Tensor& x);

// Joins tensors of equal shape except along `dim`.
Result<Tensor> concat(std::span<const Tensor> parts, int dim);

// Decoder forms on raw F32 rows in caller-owned buffers (a decoding step reuses its buffers
// and allocates nothing). `out` may equal `x`. Many rows, or long element ranges, are spread
// over the compute pool; one row runs on the calling thread.
//
// x / sqrt(mean(x²) + eps) · weight and (x − mean) / sqrt(var + eps) · gamma + beta (beta may
// be null) for `rows` rows of n values.
void rms_norm_rows(const float* x, int64_t rows, int64_t n, const float* weight, float eps,
                   float* out);
void layer_norm_rows(const float* x, int64_t rows, int64_t n, const float* gamma, const float* beta,
                     float eps, float* out);
// x[i] += y[i] for i < n (the residual connection).
void add_to(float* x, const float* y, int64_t n);
// gate[i] = silu(gate[i]) · up[i] for i < n.
void silu_mul_inplace(float* gate, const float* up, int64_t n);
// x[i] = op(x[i]) for i < n.
void unary_rows_inplace(float* x, int64_t n, Unary op);
// Rotary embedding of `rows` rows, `stride` floats apart, each `heads` heads of head_dim
// values side by side; row r is at position pos0 + r.
Status apply_rope_rows(float* x, int64_t rows, int64_t stride, int64_t heads, int64_t head_dim,
                       const RopeTables& tables, int64_t pos0, RopeLayout layout, int64_t rot_dim);

}  // namespace vantorel::ml
