/*
 * Runs the element-wise, normalising, softmax, rotary, pooling and lookup steps of a transformer
 * on float data. Tensor functions such as layer_norm and softmax check or convert their input,
 * allocate the result and pass raw pointers to row functions, which can also be called directly on
 * plain buffers. The work is split over threads by parallel_for. The unary, layer norm and softmax
 * loops exist in an AVX2 and an AVX-512 build, chosen at run time by float_kernel_level(). Rotary
 * embedding needs rope_tables first, built with enough positions and the same rotary size as the
 * later calls.
 */
#include "ml/tensor/ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "ml/tensor/compute_pool.h"
#include "ml/tensor/float_level.h"
#include "ml/tensor/quant.h"

namespace vantorel::ml {

namespace {

// Grain given to parallel_for by the element-wise loops, counted in single values; the norm and
// softmax loops count rows instead and pass 16.
constexpr int64_t kElementGrain = 16384;

// exp(x) for x <= 88 without a library call, so that loops over it vectorise: x = n·ln 2 + r
// with |r| <= ln 2 / 2 (ln 2 split in two for an exact product), e^r by its Taylor
// polynomial to r⁶ (relative error about 1e-7), 2^n from the exponent bits. Below -87 the
// result is 0, so -inf gives exactly 0.
__attribute__((always_inline)) inline float exp_approx(float x) {
    // Value selects (std::min/max return references, which keep the loop from vectorising).
    float c = x < -87.0f ? -87.0f : x;
    // The two clamps keep the exponent field below in the normal range: 88 gives n = 127 and a
    // field of 254, the largest finite one, while -87 gives n = -126 and a field of 1.
    c = c > 88.0f ? 88.0f : c;
    constexpr float kRound = 12582912.0f;  // 1.5 · 2^23: adding it rounds to an integer
    // At this magnitude a float has no fraction bits, so the addition rounds and the subtraction
    // recovers the integer. A build that lets the compiler reassociate float arithmetic would
    // cancel the pair. For x = 1: 1.4427 rounds to n = 1, r = 0.3069, the polynomial gives 1.3591,
    // and times 2^1 that is 2.7183.
    const float n = (c * 1.44269504088896341f + kRound) - kRound;
    const float r = c - n * 0.693145751953125f - n * 1.428606765330187e-06f;
    float p = 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    // Puts n + 127 in the exponent field with a zero mantissa, which is the float 2^n: n = 1 gives
    // 128 << 23, the bits of 2.0f. memcpy moves the bits without breaking the aliasing rules.
    const auto bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    // Tests x and not c, because the clamped c would yield e^-87, about 1.6e-38, where masked
    // values need an exact 0.
    return x < -87.0f ? 0.0f : p * scale;
}

// erf(x) as a rational function of x, odd numerator of degree 13 over even denominator of
// degree 8 (a published minimax fit, absolute error below 4e-7), on x clamped to [-4, 4],
// outside which erf is ±1 in single precision. No branches or library calls, so loops
// vectorise.
__attribute__((always_inline)) inline float erf_approx(float x) {
    float c = x < -4.0f ? -4.0f : x;
    c = c > 4.0f ? 4.0f : c;
    const float x2 = c * c;
    // Both polynomials run in x², so the leading factor c alone carries the sign. Near 0 the
    // quotient tends to 0.016096 / 0.014265 = 1.1284, which is 2/√π, the slope of erf at the
    // origin.
    float p = -2.72614225801306e-10f;
    p = p * x2 + 2.77068142495902e-08f;
    p = p * x2 - 2.10102402082508e-06f;
    p = p * x2 - 5.69250639462346e-05f;
    p = p * x2 - 7.34990630326855e-04f;
    p = p * x2 - 2.95459980854025e-03f;
    p = p * x2 - 1.60960333262415e-02f;
    float q = -1.45660718464996e-05f;
    q = q * x2 - 2.13374055278905e-04f;
    q = q * x2 - 1.68282697438203e-03f;
    q = q * x2 - 7.37332916720468e-03f;
    q = q * x2 - 1.42647390514189e-02f;
    return c * p / q;
}

// Σ f(p[i]) over i < n, accumulated in kLanes independent lanes (one vector) so that the
// loop vectorises.
template <int kLanes, typename F>
__attribute__((always_inline)) inline float lane_sum(const float* p, int64_t n, F f) {
    // With n = 20 and 8 lanes, the first 16 values go through the lanes and the last 4 are added
    // one by one; n below kLanes uses the tail loop alone, and n = 0 gives 0. The lane count
    // changes the order of additions, so the two builds may differ in the last bits.
    float lanes[kLanes] = {};
    const int64_t whole = n / kLanes * kLanes;
    for (int64_t i = 0; i < whole; i += kLanes)
        for (int l = 0; l < kLanes; ++l) lanes[l] += f(p[i + l]);
    float sum = 0;
    for (float v : lanes) sum += v;
    for (int64_t i = whole; i < n; ++i) sum += f(p[i]);
    return sum;
}

// The hot row loops below are written once as always-inlined bodies and compiled twice: for
// the build's AVX2 floor and for AVX-512 with 512-bit vectors (16 lanes in the sums); the
// AVX-512 copy runs at that float kernel level.

// out[i] = op(in[i]) for i in [s, e); `in` may equal `out`.
__attribute__((always_inline)) inline void unary_body(Unary op, const float* in, float* out,
                                                      int64_t s, int64_t e) {
    // The switch sits outside the loops so that each case is a plain loop over one formula. Every
    // case reads in[i] before it stores out[i], which is what permits `in` and `out` to be the
    // same buffer.
    switch (op) {
        case Unary::GeluErf:
            // x · Φ(x) with Φ(x) = ½ · (1 + erf(x / √2)); the constant is 1/√2.
            for (int64_t i = s; i < e; ++i)
                out[i] = 0.5f * in[i] * (1.0f + erf_approx(in[i] * 0.70710678118654752f));
            break;
        case Unary::GeluTanh:
            for (int64_t i = s; i < e; ++i) {
                const float v = in[i];
                out[i] = 0.5f * v *
                         (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v)));
            }
            break;
        case Unary::QuickGelu:
            // x · sigmoid(1.702 x), written as a division: x = 1 gives 1 / (1 + 0.1823) = 0.846.
            for (int64_t i = s; i < e; ++i) out[i] = in[i] / (1.0f + exp_approx(-1.702f * in[i]));
            break;
        case Unary::Silu:
            // Uses std::exp, whereas silu_mul_inplace computes the same function with exp_approx,
            // so the two need not agree to the last bit.
            for (int64_t i = s; i < e; ++i) out[i] = in[i] / (1.0f + std::exp(-in[i]));
            break;
        case Unary::Sigmoid:
            for (int64_t i = s; i < e; ++i) out[i] = 1.0f / (1.0f + std::exp(-in[i]));
            break;
        case Unary::Tanh:
            for (int64_t i = s; i < e; ++i) out[i] = std::tanh(in[i]);
            break;
        case Unary::Relu:
            // std::max returns its first argument when the comparison is false, so with this
            // operand order a NaN input becomes 0.
            for (int64_t i = s; i < e; ++i) out[i] = std::max(0.0f, in[i]);
            break;
    }
}

// The wrappers differ just in the instruction set they are compiled for. The body must be inlined
// into them, since a shared out-of-line copy would have a single target.
void unary_avx2(Unary op, const float* in, float* out, int64_t s, int64_t e) {
    unary_body(op, in, out, s, e);
}
VANTOREL_AVX512_LOOPS void unary_avx512(Unary op, const float* in, float* out, int64_t s,
                                        int64_t e) {
    unary_body(op, in, out, s, e);
}
// The level is looked up once per range, not per element, so the choice costs nothing inside the
// loops.
void apply_unary(Unary op, const float* in, float* out, int64_t s, int64_t e) {
    if (float_kernel_level() == KernelLevel::Avx512)
        unary_avx512(op, in, out, s, e);
    else
        unary_avx2(op, in, out, s, e);
}

// `g` holds d scales and `bt` d offsets, or is null for a norm without offset. Mean and variance
// are complete before the first store to a row, so `out` may equal `in`.
template <int kLanes>
__attribute__((always_inline)) inline void layer_norm_body(const float* in, float* out,
                                                           int64_t rows, int64_t d, const float* g,
                                                           const float* bt, float eps) {
    for (int64_t r = 0; r < rows; ++r) {
        const float* px = in + r * d;
        float* po = out + r * d;
        // Two passes (mean, then squared deviations), each summed in independent lanes so
        // that the loops vectorise.
        const float mean =
            lane_sum<kLanes>(px, d, [](float v) { return v; }) / static_cast<float>(d);
        const float var =
            lane_sum<kLanes>(px, d, [mean](float v) { return (v - mean) * (v - mean); }) /
            static_cast<float>(d);
        // eps is added under the root, so a constant row with variance 0 gives a finite factor,
        // and its output is just the offset. For the row {1, 3} the mean is 2 and the variance 1,
        // so it becomes about {-1, 1} before scale and offset.
        const float inv = 1.0f / std::sqrt(var + eps);
        if (bt != nullptr)
            for (int64_t i = 0; i < d; ++i) po[i] = (px[i] - mean) * inv * g[i] + bt[i];
        else
            for (int64_t i = 0; i < d; ++i) po[i] = (px[i] - mean) * inv * g[i];
    }
}
void layer_norm_avx2(const float* in, float* out, int64_t rows, int64_t d, const float* g,
                     const float* bt, float eps) {
    layer_norm_body<8>(in, out, rows, d, g, bt, eps);
}
VANTOREL_AVX512_LOOPS void layer_norm_avx512(const float* in, float* out, int64_t rows, int64_t d,
                                             const float* g, const float* bt, float eps) {
    layer_norm_body<16>(in, out, rows, d, g, bt, eps);
}

template <int kLanes>
__attribute__((always_inline)) inline void softmax_body(float* x, int64_t rows, int64_t n) {
    const float neg_inf = -std::numeric_limits<float>::infinity();
    for (int64_t r = 0; r < rows; ++r) {
        float* p = x + r * n;
        float lane_max[kLanes];
        // Starting at -inf keeps unused lanes out of the maximum when the row is shorter than
        // kLanes.
        std::fill(lane_max, lane_max + kLanes, neg_inf);
        const int64_t whole = n / kLanes * kLanes;
        for (int64_t i = 0; i < whole; i += kLanes)
            for (int l = 0; l < kLanes; ++l) {
                const float v = p[i + l];
                lane_max[l] = v > lane_max[l] ? v : lane_max[l];
            }
        float mx = *std::max_element(lane_max, lane_max + kLanes);
        for (int64_t i = whole; i < n; ++i) mx = std::max(mx, p[i]);
        // A row of nothing but -inf, for example one that is masked entirely, would compute -inf -
        // -inf = NaN below. It becomes all zeros instead, so its sum is 0 and not 1.
        if (mx == neg_inf) {
            std::fill(p, p + n, 0.0f);
            continue;
        }
        // Subtracting the maximum makes every finite argument at most 0, so nothing overflows, and
        // the largest entry maps to 1, which keeps the sum away from 0. {1, 2, 3} becomes {0.135,
        // 0.368, 1}, then {0.090, 0.245, 0.665} after scaling. Entries more than 87 below the
        // maximum become exactly 0.
        for (int64_t i = 0; i < n; ++i) p[i] = exp_approx(p[i] - mx);
        const float inv = 1.0f / lane_sum<kLanes>(p, n, [](float v) { return v; });
        for (int64_t i = 0; i < n; ++i) p[i] *= inv;
    }
}
void softmax_avx2(float* x, int64_t rows, int64_t n) {
    softmax_body<8>(x, rows, n);
}
VANTOREL_AVX512_LOOPS void softmax_avx512(float* x, int64_t rows, int64_t n) {
    softmax_body<16>(x, rows, n);
}

// Tests for an undefined tensor first, so that the dtype is read from a defined one. `what` names
// the calling operation in the message.
Status check_f32(const Tensor& t, const char* what) {
    if (!t.defined()) return make_error("{}: undefined tensor", what);
    if (t.dtype() != DType::F32)
        return make_error("{} needs an f32 tensor, got {}", what, dtype_name(t.dtype()));
    return ok_status();
}

// Compares from the last dimension backwards: [3] is a suffix of [2, 3], and a shape of rank 0 is
// a suffix of any shape. Dimensions of size 1 are not stretched, so [1, 3] does not match [2, 3].
bool is_suffix(const Shape& a, const Shape& b) {
    if (b.size() > a.size()) return false;
    return std::equal(b.rbegin(), b.rend(), a.rbegin());
}

template <typename Op>
Result<Tensor> broadcast(const Tensor& a_in, const Tensor& b_in, const char* what, Op op) {
    VANTOREL_TRY(check_f32(a_in, what));
    VANTOREL_TRY(check_f32(b_in, what));
    if (!is_suffix(a_in.shape(), b_in.shape()))
        return make_error("{}: shape {} does not broadcast over {}", what,
                          shape_string(b_in.shape()), shape_string(a_in.shape()));
    // The loop uses one flat index for both operands, which is valid just for row-major data
    // without gaps.
    const Tensor a = a_in.contiguous(), b = b_in.contiguous();
    Tensor out = Tensor::empty(DType::F32, a.shape());
    const int64_t nb = std::max<int64_t>(b.numel(), 1);
    const float* pa = a.f32();
    const float* pb = b.f32();
    float* po = out.mutable_f32();
    parallel_for(a.numel(), kElementGrain, [&](int64_t s, int64_t e) {
        // Because b's shape is a suffix of a's, b repeats every nb values: with a [2, 3] and b
        // [3], i = 4 is row 1, column 1 and reads pb[1]. The index is absolute, so a part may
        // start in the middle of a row.
        for (int64_t i = s; i < e; ++i) po[i] = op(pa[i], pb[i % nb]);
    });
    return out;
}

// Weight vectors of norms may be stored in half precision.
Tensor as_f32(const Tensor& t) {
    return t.to_f32();
}

}  // namespace

// The result takes the shape of `a`, so the smaller operand must come second: [2, 3] plus [3]
// works, [3] plus [2, 3] is an error.
Result<Tensor> add(const Tensor& a, const Tensor& b) {
    return broadcast(a, b, "add", [](float x, float y) { return x + y; });
}

Result<Tensor> mul(const Tensor& a, const Tensor& b) {
    return broadcast(a, b, "mul", [](float x, float y) { return x * y; });
}

Status add_inplace(Tensor& a, const Tensor& b_in) {
    VANTOREL_TRY(check_f32(a, "add_inplace"));
    VANTOREL_TRY(check_f32(b_in, "add_inplace"));
    // A non-contiguous `a` is refused rather than copied as `b` is, because sums written to a copy
    // would not reach the caller's tensor.
    if (!a.writable() || !a.is_contiguous())
        return make_error("add_inplace needs a writable contiguous tensor");
    if (!is_suffix(a.shape(), b_in.shape()))
        return make_error("add_inplace: shape {} does not broadcast over {}",
                          shape_string(b_in.shape()), shape_string(a.shape()));
    const Tensor b = b_in.contiguous();
    const int64_t nb = std::max<int64_t>(b.numel(), 1);
    float* pa = a.mutable_f32();
    const float* pb = b.f32();
    parallel_for(a.numel(), kElementGrain, [&](int64_t s, int64_t e) {
        for (int64_t i = s; i < e; ++i) pa[i] += pb[i % nb];
    });
    return ok_status();
}

Tensor scale(const Tensor& a_in, float factor) {
    const Tensor a = a_in.to_f32();
    Tensor out = Tensor::empty(DType::F32, a.shape());
    for (int64_t i = 0; i < a.numel(); ++i) out.mutable_f32()[i] = a.f32()[i] * factor;
    return out;
}

// Converts other dtypes to F32, so it has no dtype error to return. unary_inplace has to refuse
// them, as its result goes back into the same storage.
Tensor unary(const Tensor& x_in, Unary op) {
    const Tensor x = x_in.to_f32();
    Tensor out = Tensor::empty(DType::F32, x.shape());
    const float* px = x.f32();
    float* po = out.mutable_f32();
    parallel_for(x.numel(), kElementGrain,
                 [&](int64_t s, int64_t e) { apply_unary(op, px, po, s, e); });
    return out;
}

Status unary_inplace(Tensor& x, Unary op) {
    VANTOREL_TRY(check_f32(x, "unary_inplace"));
    if (!x.is_contiguous()) return make_error("unary_inplace needs a contiguous tensor");
    float* p = x.mutable_f32();
    parallel_for(x.numel(), kElementGrain,
                 [&](int64_t s, int64_t e) { apply_unary(op, p, p, s, e); });
    return ok_status();
}

Result<Tensor> swiglu(const Tensor& gate_in, const Tensor& up_in) {
    VANTOREL_TRY(check_f32(gate_in, "swiglu"));
    VANTOREL_TRY(check_f32(up_in, "swiglu"));
    if (gate_in.shape() != up_in.shape())
        return make_error("swiglu: shapes {} and {} differ", shape_string(gate_in.shape()),
                          shape_string(up_in.shape()));
    // silu_mul_inplace overwrites its first argument, so the gate is cloned and the clone becomes
    // the result.
    Tensor out = gate_in.clone();
    const Tensor u = up_in.contiguous();
    silu_mul_inplace(out.mutable_f32(), u.f32(), out.numel());
    return out;
}

Result<Tensor> layer_norm(const Tensor& x_in, const Tensor& gamma_in, const Tensor* beta_in,
                          float eps) {
    VANTOREL_TRY(check_f32(x_in, "layer_norm"));
    const int64_t d = x_in.dim(-1);
    // The weights are matched by number of values, not by shape, against the last dimension of x.
    if (gamma_in.numel() != d || (beta_in && beta_in->numel() != d))
        return make_error("layer_norm: weights {} do not match {}", shape_string(gamma_in.shape()),
                          shape_string(x_in.shape()));
    const Tensor x = x_in.contiguous();
    const Tensor gamma = as_f32(gamma_in);
    // The converted weights are held in locals so that the raw pointers passed below stay valid
    // until layer_norm_rows returns.
    const Tensor beta = beta_in ? as_f32(*beta_in) : Tensor();
    Tensor out = Tensor::empty(DType::F32, x.shape());
    // All leading dimensions are folded into rows: [2, 5, 8] gives 80 / 8 = 10. The lower bound of
    // 1 avoids a division by zero when d is 0, which then gives 0 rows.
    const int64_t rows = x.numel() / std::max<int64_t>(d, 1);
    layer_norm_rows(x.f32(), rows, d, gamma.f32(), beta_in ? beta.f32() : nullptr, eps,
                    out.mutable_f32());
    return out;
}

Result<Tensor> rms_norm(const Tensor& x_in, const Tensor& weight_in, float eps) {
    VANTOREL_TRY(check_f32(x_in, "rms_norm"));
    const int64_t d = x_in.dim(-1);
    if (weight_in.numel() != d)
        return make_error("rms_norm: weight {} does not match {}", shape_string(weight_in.shape()),
                          shape_string(x_in.shape()));
    const Tensor x = x_in.contiguous();
    const Tensor w = as_f32(weight_in);
    Tensor out = Tensor::empty(DType::F32, x.shape());
    const int64_t rows = x.numel() / std::max<int64_t>(d, 1);
    rms_norm_rows(x.f32(), rows, d, w.f32(), eps, out.mutable_f32());
    return out;
}

// Runs on the calling thread, so it can be used inside a parallel region; softmax does the
// splitting and passes each part its own rows.
void softmax_rows_inplace(float* x, int64_t rows, int64_t n) {
    if (float_kernel_level() == KernelLevel::Avx512)
        softmax_avx512(x, rows, n);
    else
        softmax_avx2(x, rows, n);
}

Tensor softmax(const Tensor& x_in) {
    Tensor out = x_in.to_f32().clone();
    // A tensor of rank 0 counts as one row of one value, and n is at least 1 so that the division
    // below is defined.
    const int64_t n = std::max<int64_t>(out.rank() ? out.dim(-1) : 1, 1);
    const int64_t rows = out.numel() / n;
    float* p = out.mutable_f32();
    parallel_for(rows, 16,
                 [&](int64_t s, int64_t e) { softmax_rows_inplace(p + s * n, e - s, n); });
    return out;
}

Result<Tensor> embedding(const Tensor& table_in, std::span<const uint32_t> ids) {
    if (table_in.rank() != 2)
        return make_error("embedding table must be 2-d, got {}", shape_string(table_in.shape()));
    const Tensor table = table_in.contiguous();
    const int64_t vocab = table.dim(0), d = table.dim(1);
    // Bytes of one stored row in the table's own dtype; an F32 table with d = 4 has 16, so row 3
    // starts at byte 48.
    const size_t row_bytes = dtype_bytes(table.dtype(), d).value_or(0);
    Tensor out = Tensor::empty(DType::F32, {static_cast<int64_t>(ids.size()), d});
    for (size_t i = 0; i < ids.size(); ++i) {
        // The id widens to int64_t for the comparison, and the check comes before the id is used
        // as an offset into the table.
        if (ids[i] >= vocab)
            return make_error("token id {} is outside the vocabulary of {}", ids[i], vocab);
        // Decodes just the requested rows, so a quantised table is never expanded as a whole.
        dequantize_row(table.dtype(), static_cast<const uint8_t*>(table.raw()) + ids[i] * row_bytes,
                       out.mutable_f32() + static_cast<int64_t>(i) * d, d);
    }
    return out;
}

RopeTables rope_tables(int64_t head_dim, int64_t rot_dim, float base, int64_t positions) {
    RopeTables t;
    t.positions = positions;
    t.half = rot_dim / 2;
    t.cos.resize(static_cast<size_t>(positions * t.half));
    t.sin.resize(static_cast<size_t>(positions * t.half));
    std::vector<float> theta(static_cast<size_t>(t.half));
    // Pair k turns by base^(-2k / head_dim) per position. The exponent divides by head_dim even
    // when rot_dim is smaller. With both at 4 and base 10000 the rates are 1 and 0.01, so position
    // 2 has the angles 2 and 0.02.
    for (int64_t k = 0; k < t.half; ++k)
        theta[static_cast<size_t>(k)] =
            1.0f / std::pow(base, static_cast<float>(2 * k) / static_cast<float>(head_dim));
    // Row p of both tables starts at p · half, the layout apply_rope_rows indexes.
    for (int64_t p = 0; p < positions; ++p)
        for (int64_t k = 0; k < t.half; ++k) {
            const float angle = static_cast<float>(p) * theta[static_cast<size_t>(k)];
            t.cos[static_cast<size_t>(p * t.half + k)] = std::cos(angle);
            t.sin[static_cast<size_t>(p * t.half + k)] = std::sin(angle);
        }
    return t;
}

Status apply_rope_inplace(Tensor& x, const RopeTables& tables, int64_t pos0, RopeLayout layout,
                          int64_t rot_dim) {
    VANTOREL_TRY(check_f32(x, "rope"));
    if (x.rank() != 4 || !x.writable() || !x.is_contiguous())
        return make_error("rope needs a writable contiguous [B, H, L, D] tensor, got {}",
                          shape_string(x.shape()));
    // Each (batch, head) pair is L rows of one head at positions pos0 onwards.
    const int64_t l = x.dim(2), d = x.dim(3);
    float* base = x.mutable_f32();
    // Every head restarts at pos0, hence one call per head with heads = 1 and a stride of d. The
    // checks in apply_rope_rows see the same arguments in each round, so an error comes in the
    // first one, before a value has changed.
    for (int64_t r = 0; r < x.dim(0) * x.dim(1); ++r)
        VANTOREL_TRY(apply_rope_rows(base + r * l * d, l, d, 1, d, tables, pos0, layout, rot_dim));
    return ok_status();
}

Result<Tensor> mean_pool(const Tensor& hidden_in, std::span<const float> mask) {
    VANTOREL_TRY(check_f32(hidden_in, "mean_pool"));
    if (hidden_in.rank() != 3)
        return make_error("mean_pool needs [B, L, D], got {}", shape_string(hidden_in.shape()));
    const int64_t b = hidden_in.dim(0), l = hidden_in.dim(1), d = hidden_in.dim(2);
    if (static_cast<int64_t>(mask.size()) != b * l)
        return make_error("mean_pool: mask of {} values for {} tokens", mask.size(), b * l);
    const Tensor h = hidden_in.contiguous();
    // Starts from zeros because the loop below accumulates into it.
    Tensor out = Tensor::zeros(DType::F32, {b, d});
    for (int64_t i = 0; i < b; ++i) {
        float* o = out.mutable_f32() + i * d;
        float count = 0;
        for (int64_t t = 0; t < l; ++t) {
            const float m = mask[static_cast<size_t>(i * l + t)];
            count += m;
            // Skipping tokens of weight 0 saves work and also keeps an infinity or NaN in a
            // padding row from turning the sum into NaN through a product with 0.
            if (m == 0) continue;
            const float* row = h.f32() + (i * l + t) * d;
            for (int64_t k = 0; k < d; ++k) o[k] += row[k] * m;
        }
        // A sequence whose mask is all 0 divides its zero sums by 1e-9 and yields a zero vector
        // instead of NaN. With the mask {1, 1, 0} the first two rows are summed and divided by 2.
        const float div = std::max(count, 1e-9f);
        for (int64_t k = 0; k < d; ++k) o[k] /= div;
    }
    return out;
}

Result<Tensor> first_token(const Tensor& hidden) {
    if (hidden.rank() != 3 || hidden.dim(1) < 1)
        return make_error("first_token needs [B, L, D] with L >= 1, got {}",
                          shape_string(hidden.shape()));
    // narrow keeps the axis with length 1, giving [B, 1, D]; the data is packed before reshape
    // drops that axis.
    VANTOREL_ASSIGN_OR_RETURN(Tensor first, hidden.narrow(1, 0, 1));
    return first.contiguous().reshape({hidden.dim(0), hidden.dim(2)});
}

Tensor l2_normalize(const Tensor& x_in, float eps) {
    Tensor out = x_in.to_f32().clone();
    const int64_t d = std::max<int64_t>(out.rank() ? out.dim(-1) : 1, 1);
    float* p = out.mutable_f32();
    for (int64_t r = 0; r < out.numel() / d; ++r) {
        // Summed in double because squares can leave the float range: 1e20 squared is 1e40, above
        // the float maximum of about 3.4e38.
        double ss = 0;
        for (int64_t k = 0; k < d; ++k) ss += static_cast<double>(p[r * d + k]) * p[r * d + k];
        // eps bounds the norm from below, so a row of zeros stays zero. {3, 4} has norm 5 and
        // becomes {0.6, 0.8}.
        const float norm = std::max(static_cast<float>(std::sqrt(ss)), eps);
        for (int64_t k = 0; k < d; ++k) p[r * d + k] /= norm;
    }
    return out;
}

std::vector<int64_t> argmax_rows(const Tensor& x_in) {
    const Tensor x = x_in.to_f32();
    const int64_t n = std::max<int64_t>(x.rank() ? x.dim(-1) : 1, 1);
    std::vector<int64_t> out;
    for (int64_t r = 0; r < x.numel() / n; ++r) {
        const float* p = x.f32() + r * n;
        // The result is an index within the row, and among equal maxima the first wins: {1, 5, 5}
        // gives 1.
        out.push_back(std::max_element(p, p + n) - p);
    }
    return out;
}

Result<Tensor> concat(std::span<const Tensor> parts, int dim) {
    if (parts.empty()) return make_error("concat of no tensors");
    const Tensor& first = parts[0];
    // A negative axis counts from the end: -1 at rank 3 becomes 2.
    if (dim < 0) dim += first.rank();
    if (dim < 0 || dim >= first.rank()) return make_error("concat: axis out of range");
    if (is_quantized(first.dtype())) return make_error("concat of quantised tensors");
    Shape shape = first.shape();
    // The joined axis starts at 0 and grows by each part's length in the loop; the other axes keep
    // the first tensor's sizes.
    shape[static_cast<size_t>(dim)] = 0;
    for (const Tensor& p : parts) {
        if (p.dtype() != first.dtype() || p.rank() != first.rank())
            return make_error("concat: tensors differ in dtype or rank");
        for (int i = 0; i < first.rank(); ++i)
            if (i != dim && p.dim(i) != first.dim(i))
                return make_error("concat: shapes {} and {} differ outside axis {}",
                                  shape_string(first.shape()), shape_string(p.shape()), dim);
        shape[static_cast<size_t>(dim)] += p.dim(dim);
    }
    Tensor out = Tensor::empty(first.dtype(), shape);
    // Serves as the size of one element, which is why the quantised formats, stored in blocks of
    // values, were turned away above.
    const size_t es = dtype_info(first.dtype()).block_bytes;
    int64_t outer = 1;
    for (int i = 0; i < dim; ++i) outer *= first.dim(i);
    int64_t inner = 1;
    for (int i = dim + 1; i < first.rank(); ++i) inner *= first.dim(i);
    auto* dst = static_cast<uint8_t*>(out.mutable_raw());
    // One output row spans the joined axis and everything inside it, and there are `outer` such
    // rows. Joining F32 [2, 3] and [2, 1] on axis 1 gives outer = 2, inner = 1 and 16 bytes per
    // row; the second part writes 4 bytes at offset 12 of each. On axis 0, outer is 1 and each
    // part is a single copy.
    const size_t out_row = static_cast<size_t>(shape[static_cast<size_t>(dim)] * inner) * es;
    size_t offset = 0;
    for (const Tensor& p_in : parts) {
        const Tensor p = p_in.contiguous();
        const size_t row = static_cast<size_t>(p.dim(dim) * inner) * es;
        for (int64_t o = 0; o < outer; ++o)
            std::memcpy(dst + static_cast<size_t>(o) * out_row + offset,
                        static_cast<const uint8_t*>(p.raw()) + static_cast<size_t>(o) * row, row);
        offset += row;
    }
    return out;
}

void rms_norm_rows(const float* x, int64_t rows, int64_t n, const float* weight, float eps,
                   float* out) {
    const auto part = [&](int64_t s, int64_t e) {
        for (int64_t r = s; r < e; ++r) {
            const float* px = x + r * n;
            float* po = out + r * n;
            // No mean is subtracted here: {3, 4} has a mean square of 12.5 and becomes about
            // {0.849, 1.131} before the weights. The sum is finished before the first store, so
            // `out` may equal `x`.
            const float ss = lane_sum<8>(px, n, [](float v) { return v * v; });
            const float inv = 1.0f / std::sqrt(ss / static_cast<float>(n) + eps);
            for (int64_t i = 0; i < n; ++i) po[i] = px[i] * inv * weight[i];
        }
    };
    // std::cref passes a small reference instead of a copy of the closure. `part` lives on this
    // stack frame, so this relies on parallel_for returning after the last part is done.
    parallel_for(rows, 16, std::cref(part));
}

void layer_norm_rows(const float* x, int64_t rows, int64_t n, const float* gamma, const float* beta,
                     float eps, float* out) {
    const auto part = [&](int64_t s, int64_t e) {
        // The kernels count rows from 0, so both pointers are moved to row s and the row count
        // becomes e - s.
        if (float_kernel_level() == KernelLevel::Avx512)
            layer_norm_avx512(x + s * n, out + s * n, e - s, n, gamma, beta, eps);
        else
            layer_norm_avx2(x + s * n, out + s * n, e - s, n, gamma, beta, eps);
    };
    parallel_for(rows, 16, std::cref(part));
}

// `y` must hold n values as well; unlike add_inplace there is no repetition of a shorter operand.
void add_to(float* x, const float* y, int64_t n) {
    const auto part = [&](int64_t s, int64_t e) {
        for (int64_t i = s; i < e; ++i) x[i] += y[i];
    };
    parallel_for(n, kElementGrain, std::cref(part));
}

void silu_mul_inplace(float* gate, const float* up, int64_t n) {
    const auto part = [&](int64_t s, int64_t e) {
        // gate / (1 + e^-gate) · up: gate 1 and up 2 give 0.731 · 2 = 1.462. The gate value is
        // read in full before it is replaced.
        for (int64_t i = s; i < e; ++i) gate[i] = gate[i] / (1.0f + exp_approx(-gate[i])) * up[i];
    };
    parallel_for(n, kElementGrain, std::cref(part));
}

// Despite the name, n is the total number of values, not the length of a row.
void unary_rows_inplace(float* x, int64_t n, Unary op) {
    const auto part = [&](int64_t s, int64_t e) { apply_unary(op, x, x, s, e); };
    parallel_for(n, kElementGrain, std::cref(part));
}

// Row t starts at x + t · stride and holds `heads` vectors of head_dim values side by side, all
// turned by the angles of position pos0 + t. Both checks run before any value is written.
Status apply_rope_rows(float* x, int64_t rows, int64_t stride, int64_t heads, int64_t head_dim,
                       const RopeTables& tables, int64_t pos0, RopeLayout layout, int64_t rot_dim) {
    // rot_dim may be smaller than head_dim, in which case the remaining values of each head stay
    // as they are. It must be even, as values turn in pairs, and must match the size the tables
    // were built for.
    if (rot_dim > head_dim || rot_dim % 2 != 0 || rot_dim / 2 != tables.half)
        return make_error("rope: rotary size {} does not fit head size {}", rot_dim, head_dim);
    // The last position read is pos0 + rows - 1, so a sum equal to the table size still fits: 2
    // rows from position 6 use up a table of 8.
    if (pos0 < 0 || pos0 + rows > tables.positions)
        return make_error("rope: positions {}..{} exceed the table of {}", pos0, pos0 + rows,
                          tables.positions);
    const int64_t half = rot_dim / 2;
    const bool rotate_half = layout == RopeLayout::RotateHalf;
    const auto part = [&](int64_t s, int64_t e) {
        for (int64_t t = s; t < e; ++t) {
            const float* c = tables.cos.data() + (pos0 + t) * half;
            const float* sn = tables.sin.data() + (pos0 + t) * half;
            for (int64_t h = 0; h < heads; ++h) {
                float* v = x + t * stride + h * head_dim;
                // The layouts differ in which values form a pair. For rot_dim = 4, RotateHalf
                // pairs (0, 2) and (1, 3), the other layout neighbours (0, 1) and (2, 3). The
                // results differ, so the layout has to be the one the model's weights expect.
                if (rotate_half) {
                    float* v1 = v + half;
                    for (int64_t k = 0; k < half; ++k) {
                        // Both outputs need both old values, so they are copied before the first
                        // store.
                        const float a = v[k], b = v1[k];
                        v[k] = a * c[k] - b * sn[k];
                        v1[k] = b * c[k] + a * sn[k];
                    }
                } else {
                    for (int64_t k = 0; k < half; ++k) {
                        const float a = v[2 * k], b = v[2 * k + 1];
                        v[2 * k] = a * c[k] - b * sn[k];
                        v[2 * k + 1] = b * c[k] + a * sn[k];
                    }
                }
            }
        }
    };
    // A few thousand values per part at least: one decoding step's row stays on this thread.
    parallel_for(rows, std::max<int64_t>(1, 8192 / std::max<int64_t>(1, heads * rot_dim)),
                 std::cref(part));
    return ok_status();
}

}  // namespace vantorel::ml
