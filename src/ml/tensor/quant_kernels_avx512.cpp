// AVX-512 (F, BW, VL, VNNI) versions of the hot kernels of quant_kernels.h: Q4_0, Q8_0, Q4_K
// and Q6_K, 64 values a step with vpdpbusd (unsigned × signed bytes summed into int32
// without the 16-bit saturation of the AVX2 form). Signed weights are offset to unsigned and
// the offset comes off through the activations' group sums. This file alone is compiled for
// AVX-512; vec_dot only calls it when the processor has those extensions. Other formats go
// to the AVX2 kernels.
#include <immintrin.h>

#include <cstring>

#include "ml/tensor/quant.h"
#include "ml/tensor/quant_kernels.h"
#include "ml/tensor/quant_kernels_x86.h"

namespace vantorel::ml {

// Defined in quant_kernels_avx2.cpp.
float vec_dot_avx2(DType type, int64_t n, const uint8_t* w, const ActivationView& act);
DotKernel dot_kernel_avx2(DType type);

namespace {

inline __m512i load512(const void* p) {
    return _mm512_loadu_si512(p);
}

// Per-16-bit-element shift counts for vpsrlvw/vpsllvw: `b` where `mask` has the element's
// bit, `a` elsewhere.
inline __m512i shift_counts(__mmask32 mask, int a, int b) {
    return _mm512_mask_blend_epi16(mask, _mm512_set1_epi16(static_cast<int16_t>(a)),
                                   _mm512_set1_epi16(static_cast<int16_t>(b)));
}

inline __m512i dpbusd(__m512i u, __m512i s) {
    return _mm512_dpbusd_epi32(_mm512_setzero_si512(), u, s);
}

// Two 32-blocks of 32-block formats: `scale` lanes 0-7 for the first, 8-15 for the second.
inline __m512 two_scales(float first, float second) {
    return _mm512_mask_blend_ps(0xFF00, _mm512_set1_ps(first), _mm512_set1_ps(second));
}

// Q8_0 and Q4_0 over R activation rows at once; R = 1 is the one-row kernel. Weights
// w + 128 (Q8_0) as unsigned bytes: Σ (w + 128)·a − 128·Σ a = Σ w·a; nibbles u (Q4_0) in
// the order [lo0, hi0, lo1, hi1] with value d · (u − 8). The offset term is the integer
// sums' starting value.
template <DType T, int R>
void dot_8bit_rows(int64_t n, const uint8_t* w, const ActivationView* a, float* out) {
    constexpr bool kQ8 = T == DType::Q8_0;
    constexpr int64_t kPair = kQ8 ? 68 : 36;  // bytes of two blocks
    const int64_t blocks = n / 32;
    __m512 acc[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    const __m512i shifts = shift_counts(0xFF00FF00, 0, 4);  // 128-bit lanes 1, 3
    const __m512i mask = _mm512_set1_epi8(0x0F);
    int64_t b = 0;
    const uint8_t* wb = w;
    for (; b + 2 <= blocks; b += 2, wb += kPair) {
        __m512i u;
        if constexpr (kQ8) {
            u = _mm512_xor_si512(
                _mm512_inserti64x4(_mm512_castsi256_si512(load256(wb + 2)), load256(wb + 36), 1),
                flip);
        } else {
            const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wb + 2));
            const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wb + 20));
            const __m512i both = _mm512_inserti64x4(
                _mm512_castsi256_si512(_mm256_set_m128i(q0, q0)), _mm256_set_m128i(q1, q1), 1);
            u = _mm512_and_si512(_mm512_srlv_epi16(both, shifts), mask);
        }
        const float d0 = f16_at(wb), d1 = f16_at(wb + kPair / 2);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            __m512i init = _mm512_loadu_si512(a[r].offset8 + 8 * b);  // −8 · Σ a
            if constexpr (kQ8) init = _mm512_slli_epi32(init, 4);     // −128 · Σ a
            const __m512i p = _mm512_dpbusd_epi32(init, u, load512(a[r].q + 32 * b));
            const float s0 = d0 * a[r].d[b], s1 = d1 * a[r].d[b + 1];
            acc[r] = _mm512_fmadd_ps(two_scales(s0, s1), _mm512_cvtepi32_ps(p), acc[r]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        out[r] = _mm512_reduce_add_ps(acc[r]);
        if (b < blocks) {  // an odd last block: the AVX2 kernel's
            const ActivationView tail{a[r].x + 32 * b, a[r].q + 32 * b, a[r].d + b,
                                      a[r].bsum + 2 * b};
            out[r] += vec_dot_avx2(T, 32, wb, tail);
        }
    }
}

template <DType T>
float dot_8bit(int64_t n, const uint8_t* w, const ActivationView& a) {
    if (a.offset8 == nullptr) return vec_dot_avx2(T, n, w, a);
    float out;
    dot_8bit_rows<T, 1>(n, w, &a, &out);
    return out;
}

template <DType T>
void dot_8bit_4(int64_t n, const uint8_t* w, const ActivationView* a, float* out) {
    if (a[0].offset8 && a[1].offset8 && a[2].offset8 && a[3].offset8) {
        dot_8bit_rows<T, kDotRows>(n, w, a, out);
        return;
    }
    for (int r = 0; r < kDotRows; ++r) out[r] = dot_8bit<T>(n, w, a[r]);
}

// Q4_K against the interleaved activations (interleave_q4_k_activations): a qword
// permutation of the block's 128 nibble bytes puts the same eight groups in the same lanes
// in both steps, so the integer sums of a block add up in place and are scaled once per
// lane group: two conversions and FMAs a block instead of eight.
float dot_q4_k(int64_t n, const uint8_t* w, const ActivationView& a) {
    if (a.q_k4 == nullptr) return vec_dot_avx2(DType::Q4_K, n, w, a);
    __m512 acc = _mm512_setzero_ps();
    __m256 mins = _mm256_setzero_ps();
    const __m512i m4 = _mm512_set1_epi8(0x0F);
    // Qword t of each 32-byte chunk j sits at 4j + t; take t = 0, 1 (then 2, 3) of all four.
    const __m512i first = _mm512_setr_epi64(0, 4, 8, 12, 1, 5, 9, 13);
    const __m512i second = _mm512_setr_epi64(2, 6, 10, 14, 3, 7, 11, 15);
    // Lane pairs follow the chunks: the low nibbles are groups 0, 2, 4, 6, the high 1, 3, 5, 7.
    const __m512i even = _mm512_setr_epi32(0, 0, 2, 2, 4, 4, 6, 6, 0, 0, 2, 2, 4, 4, 6, 6);
    const __m512i odd = _mm512_setr_epi32(1, 1, 3, 3, 5, 5, 7, 7, 1, 1, 3, 3, 5, 5, 7, 7);
    for (int64_t b = 0; b < n / 256; ++b, w += 144) {
        const float d = f16_at(w), dmin = f16_at(w + 2);
        const K4Scales ks = k4_scales(w + 4);
        const int8_t* aq = a.q_k4 + 256 * b;
        const float* ad = a.d + 8 * b;
        // d · sc[g] · da[g] for the eight 32-value groups, in the low eight lanes.
        const __m512 gs = _mm512_castps256_ps512(
            _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(d),
                                        _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(
                                            _mm_cvtsi64_si128(static_cast<long long>(ks.sc))))),
                          _mm256_loadu_ps(ad)));
        const __m512i lo_bytes = load512(w + 16), hi_bytes = load512(w + 80);
        const __m512i x0 = _mm512_permutex2var_epi64(lo_bytes, first, hi_bytes);
        const __m512i x1 = _mm512_permutex2var_epi64(lo_bytes, second, hi_bytes);
        __m512i lo = dpbusd(_mm512_and_si512(x0, m4), load512(aq));
        __m512i hi = dpbusd(_mm512_and_si512(_mm512_srli_epi16(x0, 4), m4), load512(aq + 64));
        lo = _mm512_dpbusd_epi32(lo, _mm512_and_si512(x1, m4), load512(aq + 128));
        hi = _mm512_dpbusd_epi32(hi, _mm512_and_si512(_mm512_srli_epi16(x1, 4), m4),
                                 load512(aq + 192));
        acc = _mm512_fmadd_ps(_mm512_permutexvar_ps(even, gs), _mm512_cvtepi32_ps(lo), acc);
        acc = _mm512_fmadd_ps(_mm512_permutexvar_ps(odd, gs), _mm512_cvtepi32_ps(hi), acc);
        const __m256i mv = k4_pairs(ks.m);
        mins = _mm256_fmadd_ps(_mm256_set1_ps(dmin), group_terms(mv, a.bsum + 16 * b, ad), mins);
    }
    return _mm512_reduce_add_ps(acc) - hsum(mins);
}

// Q6_K: each half-block of 128 values is two 64-value steps; their sixteen int32 lanes fall
// into four 16-value groups, four lanes each. value = d · sc[g] · (u − 32).
float dot_q6_k(int64_t n, const uint8_t* w, const ActivationView& a) {
    __m512 acc = _mm512_setzero_ps(), corr = _mm512_setzero_ps();
    const __m512i m4 = _mm512_set1_epi8(0x0F), m30 = _mm512_set1_epi8(0x30);
    const __m512i up = shift_counts(0xFFFF0000, 4, 2);    // q01: << 4, << 2
    const __m512i down = shift_counts(0xFFFF0000, 0, 2);  // q23: >> 0, >> 2
    const __m512i lane_group = _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
    const __m512i block_of_group = _mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
    for (int64_t b = 0; b < n / 256; ++b, w += 210) {
        const float d = f16_at(w + 208);
        const int8_t* aq = a.q + 256 * b;
        // d · sc[g] · da[g / 2] for the sixteen groups.
        const __m512 da = _mm512_permutexvar_ps(
            block_of_group, _mm512_castps256_ps512(_mm256_loadu_ps(a.d + 8 * b)));
        const __m512 gs = _mm512_mul_ps(
            _mm512_mul_ps(_mm512_set1_ps(d),
                          _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 192))))),
            da);
        corr = _mm512_fmadd_ps(
            gs, _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(load256(a.bsum + 16 * b))), corr);
        for (int h = 0; h < 2; ++h) {
            const __m512i ql = load512(w + 64 * h);
            const __m512i qh = _mm512_broadcast_i64x4(load256(w + 128 + 32 * h));
            const __m512i q01 = _mm512_or_si512(_mm512_and_si512(ql, m4),
                                                _mm512_and_si512(_mm512_sllv_epi16(qh, up), m30));
            const __m512i q23 = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(ql, 4), m4),
                                                _mm512_and_si512(_mm512_srlv_epi16(qh, down), m30));
            const __m512i p01 = dpbusd(q01, load512(aq + 128 * h));
            const __m512i p23 = dpbusd(q23, load512(aq + 128 * h + 64));
            const __m512i g01 = _mm512_add_epi32(lane_group, _mm512_set1_epi32(8 * h));
            const __m512i g23 = _mm512_add_epi32(lane_group, _mm512_set1_epi32(8 * h + 4));
            acc = _mm512_fmadd_ps(_mm512_permutexvar_ps(g01, gs), _mm512_cvtepi32_ps(p01), acc);
            acc = _mm512_fmadd_ps(_mm512_permutexvar_ps(g23, gs), _mm512_cvtepi32_ps(p23), acc);
        }
    }
    return _mm512_reduce_add_ps(acc) - 32.0f * _mm512_reduce_add_ps(corr);
}

}  // namespace

DotKernel dot_kernel_avx512(DType type) {
    switch (type) {
        case DType::Q8_0:
            return dot_8bit<DType::Q8_0>;
        case DType::Q4_0:
            return dot_8bit<DType::Q4_0>;
        case DType::Q4_K:
            return dot_q4_k;
        case DType::Q6_K:
            return dot_q6_k;
        default:
            return dot_kernel_avx2(type);
    }
}

DotRowsKernel dot_rows_kernel_avx512(DType type) {
    switch (type) {
        case DType::Q8_0:
            return dot_8bit_4<DType::Q8_0>;
        case DType::Q4_0:
            return dot_8bit_4<DType::Q4_0>;
        default:
            return nullptr;
    }
}

}  // namespace vantorel::ml
