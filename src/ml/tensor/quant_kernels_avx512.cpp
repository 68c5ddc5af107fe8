// AVX-512 (F, BW, VL, VNNI) versions of the hot kernels of quant_kernels.h: Q4_0, Q5_0, Q5_0G,
// Q8_0, Q4_K, Q4_KG and Q6_K, 64 values a step with vpdpbusd (unsigned × signed bytes summed into
// int32 without the 16-bit saturation of the AVX2 form). Signed weights are offset to unsigned and
// the offset comes off through the activations' group sums. Each kernel is a template over R
// activation rows that share one unpacking of the weights, each row summed exactly as with
// R = 1 (the one-row kernel). This file alone is compiled for AVX-512; vec_dot only calls it
// when the processor has those extensions. Other formats go to the AVX2 kernels.
#include <immintrin.h>

#include <cstring>

#include "ml/tensor/quant.h"
#include "ml/tensor/quant_kernels.h"
#include "ml/tensor/quant_kernels_x86.h"

namespace vantorel::ml {

// Defined in quant_kernels_avx2.cpp.
float vec_dot_avx2(DType type, int64_t n, const uint8_t* w, const ActivationView& act);
DotKernel dot_kernel_avx2(DType type);
DotRowsKernel dot_rows_kernel_avx2(DType type);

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

// Q8_0, Q5_0, Q5_0G and Q4_0: W weight rows (`row_bytes` apart) against R activation rows at
// once, out[w · R + r]; W = R = 1 is the one-row kernel. Each pair is summed exactly as alone;
// the tile shares each weight row's unpacking among the activation rows and each activation
// row's loads among the weight rows. Weights w + 128 (Q8_0) as unsigned bytes: Σ (w + 128)·a
// − 128·Σ a = Σ w·a; Q5_0 as u = low nibble | fifth bit << 4 with value d · (u − 16); Q4_0
// nibbles u with value d · (u − 8). A step takes two blocks, its bytes in value order, and
// the offset term is its integer sums' starting value. Q5_0G unpacks two such steps from a
// group's 64 nibble bytes (low nibbles, then high) and is Q5_0 from its last whole group on:
// the steps, and so the sums, are Q5_0's.
template <DType T, int W, int R>
void dot_8bit_tile(int64_t n, const uint8_t* w, size_t row_bytes, const ActivationView* a,
                   float* out) {
    constexpr bool kGrouped = T == DType::Q5_0G;
    constexpr DType kStored = kGrouped ? DType::Q5_0 : T;  // the blocks after the groups
    constexpr bool kQ8 = T == DType::Q8_0, kQ5 = kStored == DType::Q5_0;
    constexpr int64_t kBlock = kQ8 ? 34 : kQ5 ? 22 : 18;  // bytes of one block
    constexpr int64_t kNibbles = kQ5 ? 6 : 2;             // where a block's nibbles start
    const int64_t blocks = n / 32;
    __m512 acc[W][R];
#pragma GCC unroll 4
    for (int i = 0; i < W; ++i)
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) acc[i][r] = _mm512_setzero_ps();
    const __m512i mask = _mm512_set1_epi8(0x0F), sixteen = _mm512_set1_epi8(0x10);
    // Two blocks' f16 scales, each spread over its eight lanes.
    const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    // The step from blocks b, b + 1: weights u[i] of row i, scales dw[i].
    const auto step = [&](const __m512i* u, const __m512* dw, int64_t b) {
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            __m512i init = _mm512_loadu_si512(a[r].offset8 + 8 * b);  // −8 · Σ a
            if constexpr (kQ8) init = _mm512_slli_epi32(init, 4);     // −128 · Σ a
            if constexpr (kQ5) init = _mm512_slli_epi32(init, 1);     // −16 · Σ a
            const __m512i q = load512(a[r].q + 32 * b);
            const __m512 d8 = _mm512_loadu_ps(a[r].d8 + 8 * b);
#pragma GCC unroll 4
            for (int i = 0; i < W; ++i) {
                const __m512i p = _mm512_dpbusd_epi32(init, u[i], q);
                const __m512 scale = _mm512_mul_ps(dw[i], d8);
                acc[i][r] = _mm512_fmadd_ps(scale, _mm512_cvtepi32_ps(p), acc[i][r]);
            }
        }
    };
    int64_t b = 0;
    if constexpr (kGrouped) {
        const __m512i spread_high = _mm512_add_epi32(spread, _mm512_set1_epi32(2));
        for (; b + kQ5GroupBlocks <= blocks; b += kQ5GroupBlocks) {
            __m512i lo[W], hi[W];
            __m512 dlo[W], dhi[W];
#pragma GCC unroll 4
            for (int i = 0; i < W; ++i) {
                const uint8_t* g = w + i * row_bytes + b * kBlock;
                const __m512i x = load512(g);
                uint64_t bits_lo, bits_hi;
                std::memcpy(&bits_lo, g + 64, 8);
                std::memcpy(&bits_hi, g + 72, 8);
                lo[i] = _mm512_and_si512(x, mask);
                hi[i] = _mm512_and_si512(_mm512_srli_epi16(x, 4), mask);
                lo[i] = _mm512_mask_add_epi8(lo[i], bits_lo, lo[i], sixteen);
                hi[i] = _mm512_mask_add_epi8(hi[i], bits_hi, hi[i], sixteen);
                const __m512 d4 = _mm512_castps128_ps512(
                    _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g + 80))));
                dlo[i] = _mm512_permutexvar_ps(spread, d4);
                dhi[i] = _mm512_permutexvar_ps(spread_high, d4);
            }
            step(lo, dlo, b);
            step(hi, dhi, b + 2);
        }
    }
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    const __m512i shifts = shift_counts(0xFF00FF00, 0, 4);  // 128-bit lanes 1, 3
    const __m512i twice = _mm512_setr_epi64(0, 1, 0, 1, 2, 3, 2, 3);
    for (; b + 2 <= blocks; b += 2) {
        __m512i u[W];
        __m512 dw[W];
#pragma GCC unroll 4
        for (int i = 0; i < W; ++i) {
            const uint8_t* wb = w + i * row_bytes + b * kBlock;
            if constexpr (kQ8) {
                u[i] = _mm512_xor_si512(_mm512_inserti64x4(_mm512_castsi256_si512(load256(wb + 2)),
                                                           load256(wb + 36), 1),
                                        flip);
            } else {
                const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wb + kNibbles));
                const __m256i q01 = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(q0),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(wb + kBlock + kNibbles)), 1);
                // [q0, q0, q1, q1] by 128-bit lanes: low, then high nibbles of each block.
                const __m512i both = _mm512_permutexvar_epi64(twice, _mm512_castsi256_si512(q01));
                u[i] = _mm512_and_si512(_mm512_srlv_epi16(both, shifts), mask);
                if constexpr (kQ5) {
                    const __mmask64 high =
                        load_u32(wb + 2) | static_cast<uint64_t>(load_u32(wb + kBlock + 2)) << 32;
                    u[i] = _mm512_mask_add_epi8(u[i], high, u[i], sixteen);
                }
            }
            uint16_t h0, h1;
            std::memcpy(&h0, wb, 2);
            std::memcpy(&h1, wb + kBlock, 2);
            dw[i] = _mm512_permutexvar_ps(
                spread, _mm512_castps128_ps512(_mm_cvtph_ps(_mm_cvtsi32_si128(h0 | h1 << 16))));
        }
        step(u, dw, b);
    }
#pragma GCC unroll 4
    for (int i = 0; i < W; ++i)
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            float& o = out[i * R + r];
            o = _mm512_reduce_add_ps(acc[i][r]);
            if (b < blocks) {  // an odd last block: the AVX2 kernel's
                const ActivationView tail{a[r].x + 32 * b, a[r].q + 32 * b, a[r].d + b,
                                          a[r].bsum + 2 * b};
                o += vec_dot_avx2(kStored, 32, w + i * row_bytes + b * kBlock, tail);
            }
        }
}

template <DType T, int R>
void dot_8bit_rows(int64_t n, const uint8_t* w, const ActivationView* a, float* out) {
    dot_8bit_tile<T, 1, R>(n, w, 0, a, out);
}

// Q4_K against the interleaved activations (interleave_q4_k_activations): a qword
// permutation of the block's 128 nibble bytes puts the same eight groups in the same lanes
// in both steps, so the integer sums of a block add up in place and are scaled once per
// lane group: two conversions and FMAs a block instead of eight.
// Q4_KG holds the nibbles as they lie after the permutation.
template <int R, bool kTransposed = false>
void dot_q4_k_rows(int64_t n, const uint8_t* w, const ActivationView* a, float* out) {
    __m512 acc[R];
    __m256 mins[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps(), mins[r] = _mm256_setzero_ps();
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
        // d · sc[g] for the eight 32-value groups.
        const __m256 dsc = _mm256_mul_ps(_mm256_set1_ps(d),
                                         _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(
                                             _mm_cvtsi64_si128(static_cast<long long>(ks.sc)))));
        const __m512i lo_bytes = load512(w + 16), hi_bytes = load512(w + 80);
        const __m512i x0 =
            kTransposed ? lo_bytes : _mm512_permutex2var_epi64(lo_bytes, first, hi_bytes);
        const __m512i x1 =
            kTransposed ? hi_bytes : _mm512_permutex2var_epi64(lo_bytes, second, hi_bytes);
        const __m512i u0 = _mm512_and_si512(x0, m4),
                      u1 = _mm512_and_si512(_mm512_srli_epi16(x0, 4), m4);
        const __m512i u2 = _mm512_and_si512(x1, m4),
                      u3 = _mm512_and_si512(_mm512_srli_epi16(x1, 4), m4);
        const __m256i mv = k4_pairs(ks.m);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const int8_t* aq = a[r].q_k4 + 256 * b;
            const float* ad = a[r].d + 8 * b;
            // d · sc[g] · da[g], in the low eight lanes.
            const __m512 gs = _mm512_castps256_ps512(_mm256_mul_ps(dsc, _mm256_loadu_ps(ad)));
            __m512i lo = dpbusd(u0, load512(aq));
            __m512i hi = dpbusd(u1, load512(aq + 64));
            lo = _mm512_dpbusd_epi32(lo, u2, load512(aq + 128));
            hi = _mm512_dpbusd_epi32(hi, u3, load512(aq + 192));
            acc[r] =
                _mm512_fmadd_ps(_mm512_permutexvar_ps(even, gs), _mm512_cvtepi32_ps(lo), acc[r]);
            acc[r] =
                _mm512_fmadd_ps(_mm512_permutexvar_ps(odd, gs), _mm512_cvtepi32_ps(hi), acc[r]);
            mins[r] = _mm256_fmadd_ps(_mm256_set1_ps(dmin), group_terms(mv, a[r].bsum + 16 * b, ad),
                                      mins[r]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) out[r] = _mm512_reduce_add_ps(acc[r]) - hsum(mins[r]);
}

// Q6_K: each half-block of 128 values is two 64-value steps; their sixteen int32 lanes fall
// into four 16-value groups, four lanes each. value = d · sc[g] · (u − 32).
template <int R>
void dot_q6_k_rows(int64_t n, const uint8_t* w, const ActivationView* a, float* out) {
    __m512 acc[R], corr[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps(), corr[r] = _mm512_setzero_ps();
    const __m512i m4 = _mm512_set1_epi8(0x0F), m30 = _mm512_set1_epi8(0x30);
    const __m512i up = shift_counts(0xFFFF0000, 4, 2);    // q01: << 4, << 2
    const __m512i down = shift_counts(0xFFFF0000, 0, 2);  // q23: >> 0, >> 2
    const __m512i lane_group = _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
    const __m512i block_of_group = _mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
    for (int64_t b = 0; b < n / 256; ++b, w += 210) {
        const float d = f16_at(w + 208);
        // d · sc[g] for the sixteen groups.
        const __m512 dsc = _mm512_mul_ps(
            _mm512_set1_ps(d), _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 192)))));
        __m512i q01[2], q23[2];
        for (int h = 0; h < 2; ++h) {
            const __m512i ql = load512(w + 64 * h);
            const __m512i qh = _mm512_broadcast_i64x4(load256(w + 128 + 32 * h));
            q01[h] = _mm512_or_si512(_mm512_and_si512(ql, m4),
                                     _mm512_and_si512(_mm512_sllv_epi16(qh, up), m30));
            q23[h] = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(ql, 4), m4),
                                     _mm512_and_si512(_mm512_srlv_epi16(qh, down), m30));
        }
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const int8_t* aq = a[r].q + 256 * b;
            // d · sc[g] · da[g / 2] for the sixteen groups.
            const __m512 da = _mm512_permutexvar_ps(
                block_of_group, _mm512_castps256_ps512(_mm256_loadu_ps(a[r].d + 8 * b)));
            const __m512 gs = _mm512_mul_ps(dsc, da);
            corr[r] = _mm512_fmadd_ps(
                gs, _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(load256(a[r].bsum + 16 * b))),
                corr[r]);
            for (int h = 0; h < 2; ++h) {
                const __m512i p01 = dpbusd(q01[h], load512(aq + 128 * h));
                const __m512i p23 = dpbusd(q23[h], load512(aq + 128 * h + 64));
                const __m512i g01 = _mm512_add_epi32(lane_group, _mm512_set1_epi32(8 * h));
                const __m512i g23 = _mm512_add_epi32(lane_group, _mm512_set1_epi32(8 * h + 4));
                acc[r] = _mm512_fmadd_ps(_mm512_permutexvar_ps(g01, gs), _mm512_cvtepi32_ps(p01),
                                         acc[r]);
                acc[r] = _mm512_fmadd_ps(_mm512_permutexvar_ps(g23, gs), _mm512_cvtepi32_ps(p23),
                                         acc[r]);
            }
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
        out[r] = _mm512_reduce_add_ps(acc[r]) - 32.0f * _mm512_reduce_add_ps(corr[r]);
}

// The one-row and kDotRows-row kernels of a row template; rows without the form it reads go
// to the AVX2 kernel one at a time.
template <DType T, void (*Rows1)(int64_t, const uint8_t*, const ActivationView*, float*),
          void (*Rows)(int64_t, const uint8_t*, const ActivationView*, float*)>
struct Kernels {
    static bool ready(const ActivationView& a) {
        if constexpr (T == DType::Q4_K || T == DType::Q4_KG) return a.q_k4 != nullptr;
        if constexpr (T == DType::Q6_K) return true;
        return a.offset8 != nullptr;
    }
    static float one(int64_t n, const uint8_t* w, const ActivationView& a) {
        if (!ready(a)) return vec_dot_avx2(T, n, w, a);
        float out;
        Rows1(n, w, &a, &out);
        return out;
    }
    static void many(int64_t n, const uint8_t* w, const ActivationView* a, float* out) {
        bool all = true;
        for (int r = 0; r < kDotRows; ++r) all = all && ready(a[r]);
        if (all) {
            Rows(n, w, a, out);
            return;
        }
        for (int r = 0; r < kDotRows; ++r) out[r] = one(n, w, a[r]);
    }
};

template <DType T>
using EightBit = Kernels<T, dot_8bit_rows<T, 1>, dot_8bit_rows<T, kDotRows>>;

// The tile of an 8-bit format; rows without the forms it reads take the one-row kernels.
template <DType T>
void dot_8bit_weights_tile(int64_t n, const uint8_t* w, size_t row_bytes, const ActivationView* a,
                           float* out) {
    bool all = true;
    for (int r = 0; r < kDotRows; ++r) all = all && EightBit<T>::ready(a[r]);
    if (all) {
        dot_8bit_tile<T, kTileWeights, kDotRows>(n, w, row_bytes, a, out);
        return;
    }
    for (int i = 0; i < kTileWeights; ++i)
        for (int r = 0; r < kDotRows; ++r)
            out[i * kDotRows + r] = EightBit<T>::one(n, w + i * row_bytes, a[r]);
}
using Q4K = Kernels<DType::Q4_K, dot_q4_k_rows<1>, dot_q4_k_rows<kDotRows>>;
using Q4KG = Kernels<DType::Q4_KG, dot_q4_k_rows<1, true>, dot_q4_k_rows<kDotRows, true>>;
using Q6K = Kernels<DType::Q6_K, dot_q6_k_rows<1>, dot_q6_k_rows<kDotRows>>;

}  // namespace

DotKernel dot_kernel_avx512(DType type) {
    switch (type) {
        case DType::Q8_0:
            return EightBit<DType::Q8_0>::one;
        case DType::Q5_0:
            return EightBit<DType::Q5_0>::one;
        case DType::Q5_0G:
            return EightBit<DType::Q5_0G>::one;
        case DType::Q4_0:
            return EightBit<DType::Q4_0>::one;
        case DType::Q4_K:
            return Q4K::one;
        case DType::Q4_KG:
            return Q4KG::one;
        case DType::Q6_K:
            return Q6K::one;
        default:
            return dot_kernel_avx2(type);
    }
}

DotRowsKernel dot_rows_kernel_avx512(DType type) {
    switch (type) {
        case DType::Q8_0:
            return EightBit<DType::Q8_0>::many;
        case DType::Q5_0:
            return EightBit<DType::Q5_0>::many;
        case DType::Q5_0G:
            return EightBit<DType::Q5_0G>::many;
        case DType::Q4_0:
            return EightBit<DType::Q4_0>::many;
        case DType::Q4_K:
            return Q4K::many;
        case DType::Q4_KG:
            return Q4KG::many;
        case DType::Q6_K:
            return Q6K::many;
        default:
            return dot_rows_kernel_avx2(type);
    }
}

DotTileKernel dot_tile_kernel_avx512(DType type) {
    switch (type) {
        case DType::Q8_0:
            return dot_8bit_weights_tile<DType::Q8_0>;
        case DType::Q5_0:
            return dot_8bit_weights_tile<DType::Q5_0>;
        case DType::Q5_0G:
            return dot_8bit_weights_tile<DType::Q5_0G>;
        case DType::Q4_0:
            return dot_8bit_weights_tile<DType::Q4_0>;
        default:
            return nullptr;
    }
}

}  // namespace vantorel::ml
