/*
 * Turns float activations into their 8-bit form, holds the scalar dot-product kernels, and hands
 * out the kernel that fits a weight type and processor level. Activations go through
 * QuantizedActivations::prepare first: it sizes its buffers, fills them row by row, and then
 * builds a view per row, which a kernel from dot_kernel reads next to the weights. The views point
 * into those buffers and into the caller's floats, so both must outlive them, and another prepare
 * call makes older views stale. Weights rewritten by to_kernel_layout have to be read under the
 * type that kernel_layout returned, not under their stored type.
 */
#include "ml/tensor/quant_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "ml/tensor/compute_pool.h"
#include "ml/tensor/half.h"
#include "ml/tensor/quant.h"

namespace vantorel::ml {

// Defined in quant_kernels_avx2.cpp and quant_kernels_avx512.cpp.
DotKernel dot_kernel_avx2(DType type);
DotKernel dot_kernel_avx512(DType type);
DotRowsKernel dot_rows_kernel_avx2(DType type);
DotRowsKernel dot_rows_kernel_avx512(DType type);
DotTileKernel dot_tile_kernel_avx512(DType type);
void quantize_activation_row_avx2(const float* x, int64_t n, int8_t* q, float* d, int16_t* bsum);

namespace {

// Decodes up to 256 values at a time into a stack buffer and sums in double, so rounding to float
// happens once at the end. With n = 600 the chunks are 256, 256 and 88 values; n = 0 gives 0.
float dot_float_scalar(DType type, int64_t n, const uint8_t* w, const float* x) {
    double sum = 0;
    float buf[256];
    for (int64_t i = 0; i < n; i += 256) {
        const int64_t len = std::min<int64_t>(256, n - i);
        // Used as the size of one value, which holds only for types whose block is a single value.
        const size_t es = dtype_info(type).block_bytes;
        dequantize_row(type, w + static_cast<size_t>(i) * es, buf, len);
        for (int64_t j = 0; j < len; ++j) sum += static_cast<double>(buf[j]) * x[i + j];
    }
    return static_cast<float>(sum);
}

// Adds the terms of values [i, i + n) of a row, stored as `type` from `w`, to `total`.
void add_quant_scalar(DType type, int64_t i, int64_t n, const uint8_t* w, const ActivationView& a,
                      float& total) {
    // The running total is passed in by reference so that several calls over one row add their
    // terms in the same order as a single call would. Float addition depends on that order.
    const DTypeInfo& info = dtype_info(type);
    DecodedBlock blk;
    // Here i is a position in the whole row, used to index the activations, while w already points
    // at the bytes of value i; both must advance together. The loop takes whole blocks, so n has
    // to be a multiple of the block size.
    for (const int64_t end = i + n; i < end; i += info.block_size, w += info.block_bytes) {
        decode_block(type, w, blk);
        // Scale and bias are kept per 16 values. A weight is scale·q + bias, so a group's sum
        // splits into scale times the integer dot product and bias times the plain activation sum,
        // which bsum already holds.
        for (int g = 0; g < blk.n / 16; ++g) {
            const int64_t base = i + 16 * g;
            int32_t isum = 0;
            for (int l = 0; l < 16; ++l) isum += blk.q[16 * g + l] * a.q[base + l];
            // Two groups share one activation scale: the group starting at value 48 uses d[1] but
            // bsum[3].
            const float da = a.d[base / 32];
            total += blk.scale[g] * da * static_cast<float>(isum) +
                     blk.bias[g] * da * static_cast<float>(a.bsum[base / 16]);
        }
    }
}

float dot_quant_scalar(DType type, int64_t n, const uint8_t* w, const ActivationView& a) {
    float total = 0;
    if (type != DType::Q5_0G) {
        add_quant_scalar(type, 0, n, w, a, total);
        return total;
    }
    // Each group through its stored blocks, in the order of the stored row.
    int64_t i = 0;
    for (; i + 128 <= n; i += 128, w += kQ5GroupBytes) {
        uint8_t stored[kQ5GroupBytes];
        ungroup_q5_0_row(w, 128, stored);
        // Passing the same total keeps the additions in stored-row order, so the result has the
        // same bits as the Q5_0 row gives.
        add_quant_scalar(DType::Q5_0, i, 128, stored, a, total);
    }
    // Blocks left after the last full group of 128 lie in plain Q5_0 form. A row of 160 values is
    // one group and then one block of 32; a multiple of 128 leaves nothing to add.
    add_quant_scalar(DType::Q5_0, i, n - i, w, a, total);
    return total;
}

}  // namespace

// The processor is asked once and the answer kept in statics, whose first initialisation is
// thread-safe in C++.
bool kernel_level_supported(KernelLevel level) {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    // Includes avx2 because quantize_activation_row runs the AVX2 code for every level above
    // Scalar.
    static const bool avx512 =
        avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
    switch (level) {
        case KernelLevel::Scalar:
            return true;
        case KernelLevel::Avx2:
            return avx2;
        case KernelLevel::Avx512:
            return avx512;
    }
    return false;
}

// The level is fixed for the life of the process. Code that relies on two calls agreeing, such as
// prepare_forms and kernel_layout, depends on this.
KernelLevel best_kernel_level() {
    static const KernelLevel level =
        kernel_level_supported(KernelLevel::Avx512) ? KernelLevel::Avx512
        : kernel_level_supported(KernelLevel::Avx2) ? KernelLevel::Avx2
                                                    : KernelLevel::Scalar;
    return level;
}

void quantize_activation_row(const float* x, int64_t n, int8_t* q, float* d, int16_t* bsum,
                             KernelLevel level) {
    if (level != KernelLevel::Scalar) {
        quantize_activation_row_avx2(x, n, q, d, bsum);
        return;
    }
    // Works on whole blocks of 32; the division drops a shorter tail, so n must be a multiple of
    // 32.
    for (int64_t b = 0; b < n / 32; ++b) {
        const float* xb = x + 32 * b;
        float amax = 0;
        for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(xb[j]));
        // The largest magnitude in the block maps to 127. With amax = 2.54 the scale is 0.02 and
        // -1.0 is stored as -50. The symmetric range leaves out -128, so a kernel can negate an
        // activation byte without overflow.
        const float scale = amax / 127;
        // A block of zeros has scale 0; an inverse of 0 avoids the division and yields zero bytes
        // and zero sums.
        const float inv = scale != 0 ? 1.0f / scale : 0.0f;
        d[b] = scale;
        for (int half = 0; half < 2; ++half) {
            int sum = 0;
            for (int j = 0; j < 16; ++j) {
                // Rounds in the current mode, by default to nearest with ties to even, which
                // matches the vector conversion in the AVX2 version.
                const int v = static_cast<int>(std::lrintf(xb[16 * half + j] * inv));
                q[32 * b + 16 * half + j] = static_cast<int8_t>(v);
                sum += v;
            }
            // Sixteen values of at most 127 sum to at most 2032 in magnitude, well within int16.
            bsum[2 * b + half] = static_cast<int16_t>(sum);
        }
    }
}

namespace {

// The activation forms a weight type's fastest kernels read besides q, d and bsum.
bool reads_k4(DType t) {
    return t == DType::Q4_K || t == DType::Q4_KG;
}
bool reads_offsets(DType t) {
    return t == DType::Q4_0 || t == DType::Q8_0 || t == DType::Q5_0 || t == DType::Q5_0G;
}

}  // namespace

// For callers that don't know the weight types: requests every form, and prepare_forms drops those
// that the processor's level has no use for.
void QuantizedActivations::prepare(const float* x, int64_t rows, int64_t n) {
    prepare_forms(x, rows, n, true, true, true);
}

void QuantizedActivations::prepare(const float* x, int64_t rows, int64_t n, DType weights) {
    prepare(x, rows, n, std::span<const DType>(&weights, 1));
}

void QuantizedActivations::prepare(const float* x, int64_t rows, int64_t n,
                                   std::span<const DType> weights) {
    // Collects the union of what the listed types read. An empty list, or one of float types
    // alone, leaves quantize false and yields views of the floats only.
    bool quantize = false, k4 = false, offsets = false;
    for (DType t : weights) {
        quantize = quantize || needs_quantized_activations(t);
        k4 = k4 || reads_k4(t);
        offsets = offsets || reads_offsets(t);
    }
    prepare_forms(x, rows, n, quantize, k4, offsets);
}

void QuantizedActivations::prepare_forms(const float* x, int64_t rows, int64_t n, bool quantize,
                                         bool k4, bool offsets) {
    const KernelLevel level = best_kernel_level();
    views_.resize(static_cast<size_t>(rows));
    if (!quantize) {
        // The other view members take their null defaults, so a kernel that needs the 8-bit form
        // must not be given such a view.
        for (int64_t r = 0; r < rows; ++r) views_[static_cast<size_t>(r)] = {x + r * n};
        return;
    }
    // The interleaving works on whole 256-blocks and would leave a tail unwritten, so other row
    // lengths get a null q_k4.
    k4 = k4 && level == KernelLevel::Avx512 && n % 256 == 0;
    offsets = offsets && level == KernelLevel::Avx512;
    // All buffers get their size before the parallel part, since a resize can move storage that
    // workers write to. Shrinking to 0 keeps the capacity for a later call.
    q_.resize(static_cast<size_t>(rows * n));
    d_.resize(static_cast<size_t>(rows * (n / 32)));
    bsum_.resize(static_cast<size_t>(rows * (n / 16)));
    q_k4_.resize(k4 ? q_.size() : 0);
    offset8_.resize(offsets ? static_cast<size_t>(rows * (n / 4)) : 0);
    d8_.resize(offset8_.size());
    // A row quantises at several GB/s; only a prompt's worth of rows is worth the workers.
    const auto part = [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            int8_t* q = q_.data() + r * n;
            int16_t* bsum = bsum_.data() + r * (n / 16);
            quantize_activation_row(x + r * n, n, q, d_.data() + r * (n / 32), bsum, level);
            if (k4) interleave_q4_k_activations(q, n, q_k4_.data() + r * n);
            if (offsets) {
                int32_t* o = offset8_.data() + r * (n / 4);
                float* d8 = d8_.data() + r * (n / 4);
                const float* d = d_.data() + r * (n / 32);
                std::fill(o, o + n / 4, 0);
                for (int64_t b = 0; b < n / 32; ++b) {
                    // Only the first of the eight lanes carries the term, because the lanes are
                    // later added together and it must count once. Block sums of 100 and -40 give
                    // -480.
                    o[8 * b] = -8 * (bsum[2 * b] + bsum[2 * b + 1]);
                    std::fill(d8 + 8 * b, d8 + 8 * b + 8, d[b]);
                }
            }
        }
    };
    // Expresses 16384 values as a number of rows: n = 4096 gives 4, and longer rows than 16384
    // give 1. The inner max keeps n = 0 from dividing by zero. The closure is passed by reference
    // and itself refers to locals, so the work must be finished when this call returns.
    parallel_for(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(n, 1)), std::cref(part));
    for (int64_t r = 0; r < rows; ++r)
        views_[static_cast<size_t>(r)] = {x + r * n,
                                          q_.data() + r * n,
                                          d_.data() + r * (n / 32),
                                          bsum_.data() + r * (n / 16),
                                          k4 ? q_k4_.data() + r * n : nullptr,
                                          offsets ? offset8_.data() + r * (n / 4) : nullptr,
                                          offsets ? d8_.data() + r * (n / 4) : nullptr};
}

// Moves qwords to new places, so out needs room for n bytes and must not overlap q. Values past
// the last whole 256-block are not written.
void interleave_q4_k_activations(const int8_t* q, int64_t n, int8_t* out) {
    for (int64_t b = 0; b < n / 256; ++b) {
        const int8_t* src = q + 256 * b;
        int8_t* dst = out + 256 * b;
        for (int vec = 0; vec < 4; ++vec) {
            const int first = (vec / 2) * 2;  // qword of each 32-value group: 0 or 2
            const int high = vec % 2;         // odd groups: the weights' high nibbles
            for (int p = 0; p < 8; ++p) {
                // For vec = 2 and p = 6 this gives group 4 and qword 3, so source bytes 152 to 159
                // land at 176 to 183 of the block.
                const int group = 2 * (p % 4) + high, qword = first + p / 4;
                std::memcpy(dst + 64 * vec + 8 * p, src + 32 * group + 8 * qword, 8);
            }
        }
    }
}

// Q5_0 changes layout at every level, Q4_K only with AVX-512, so the resulting bytes depend on the
// processor and must be read with the type returned here.
DType kernel_layout(DType t) {
    if (t == DType::Q5_0) return DType::Q5_0G;
    if (t == DType::Q4_K && best_kernel_level() == KernelLevel::Avx512) return DType::Q4_KG;
    return t;
}

void to_kernel_layout(DType t, const uint8_t* src, int64_t rows, int64_t k, uint8_t* dst) {
    const size_t row_bytes = dtype_bytes(t, k).value_or(0);
    switch (kernel_layout(t)) {
        case DType::Q4_KG:
            // The matrix can go through as one run of values because Q4_K blocks stand alone and a
            // row is made of whole blocks.
            transpose_q4_k_nibbles(src, rows * k, dst);
            return;
        case DType::Q5_0G:
            // Goes row by row because the blocks after a row's last group of 128 stay ungrouped;
            // one run over the matrix would join blocks of neighbouring rows.
            for (int64_t r = 0; r < rows; ++r)
                regroup_q5_0_row(src + static_cast<size_t>(r) * row_bytes, k,
                                 dst + static_cast<size_t>(r) * row_bytes);
            return;
        default:
            std::memcpy(dst, src, static_cast<size_t>(rows) * row_bytes);
    }
}

// Gate for dot_kernel: a type added here also needs an entry in the kernel table of each level, or
// the lookup yields null.
bool vec_dot_supported(DType t) {
    switch (t) {
        case DType::F32:
        case DType::F16:
        case DType::BF16:
        case DType::Q4_0:
        case DType::Q4_1:
        case DType::Q5_0:
        case DType::Q5_0G:
        case DType::Q5_1:
        case DType::Q8_0:
        case DType::Q2_K:
        case DType::Q3_K:
        case DType::Q4_K:
        case DType::Q4_KG:
        case DType::Q5_K:
        case DType::Q6_K:
            return true;
        default:
            return false;
    }
}

namespace {

// Fixes the type at compile time so that a plain function pointer of type DotKernel can stand for
// it, with no type argument at the call.
template <DType T>
float scalar_kernel(int64_t n, const uint8_t* w, const ActivationView& act) {
    if constexpr (T == DType::F32 || T == DType::F16 || T == DType::BF16)
        return dot_float_scalar(T, n, w, act.x);
    else
        return dot_quant_scalar(T, n, w, act);
}

DotKernel dot_kernel_scalar(DType type) {
    switch (type) {
        case DType::F32:
            return scalar_kernel<DType::F32>;
        case DType::F16:
            return scalar_kernel<DType::F16>;
        case DType::BF16:
            return scalar_kernel<DType::BF16>;
        case DType::Q4_0:
            return scalar_kernel<DType::Q4_0>;
        case DType::Q4_1:
            return scalar_kernel<DType::Q4_1>;
        case DType::Q5_0:
            return scalar_kernel<DType::Q5_0>;
        case DType::Q5_0G:
            return scalar_kernel<DType::Q5_0G>;
        case DType::Q5_1:
            return scalar_kernel<DType::Q5_1>;
        case DType::Q8_0:
            return scalar_kernel<DType::Q8_0>;
        case DType::Q2_K:
            return scalar_kernel<DType::Q2_K>;
        case DType::Q3_K:
            return scalar_kernel<DType::Q3_K>;
        case DType::Q4_K:
            return scalar_kernel<DType::Q4_K>;
        case DType::Q4_KG:
            return scalar_kernel<DType::Q4_KG>;
        case DType::Q5_K:
            return scalar_kernel<DType::Q5_K>;
        case DType::Q6_K:
            return scalar_kernel<DType::Q6_K>;
        default:
            return nullptr;
    }
}

}  // namespace

// The level must be one that kernel_level_supported accepts, since the returned kernel runs that
// level's instructions directly.
DotKernel dot_kernel(DType type, KernelLevel level) {
    if (!vec_dot_supported(type)) return nullptr;
    if (level == KernelLevel::Avx512) return dot_kernel_avx512(type);
    if (level == KernelLevel::Avx2) return dot_kernel_avx2(type);
    return dot_kernel_scalar(type);
}

// The scalar level has no four-row kernel, so callers must be ready for null and use the one-row
// kernel instead.
DotRowsKernel dot_rows_kernel(DType type, KernelLevel level) {
    if (level == KernelLevel::Avx512) return dot_rows_kernel_avx512(type);
    if (level == KernelLevel::Avx2) return dot_rows_kernel_avx2(type);
    return nullptr;
}

DotTileKernel dot_tile_kernel(DType type, KernelLevel level) {
    return level == KernelLevel::Avx512 ? dot_tile_kernel_avx512(type) : nullptr;
}

float vec_dot(DType type, KernelLevel level, int64_t n, const void* weights,
              const ActivationView& act) {
    // Looks the kernel up on each call; a loop over many rows does better to fetch it once with
    // dot_kernel. An unsupported type yields 0 and no error.
    const DotKernel kernel = dot_kernel(type, level);
    return kernel ? kernel(n, static_cast<const uint8_t*>(weights), act) : 0.0f;
}

}  // namespace vantorel::ml
