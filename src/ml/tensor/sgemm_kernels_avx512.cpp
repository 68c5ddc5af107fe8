// The AVX-512 sgemm kernel: 14 rows by 32 columns, 28 accumulators in registers, each value
// of A broadcast from memory into its two FMAs; a partial micro-panel runs a copy compiled
// for its own number of rows. This file alone is compiled for
// AVX-512 F; the driver only calls it where the processor has it.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>

#include "ml/tensor/sgemm_kernels.h"

namespace vantorel::ml {

namespace {

constexpr int kRows = 14;

inline __mmask16 column_mask(int cols) {
    return cols >= 16  ? static_cast<__mmask16>(0xFFFF)
           : cols <= 0 ? static_cast<__mmask16>(0)
                       : static_cast<__mmask16>((1u << cols) - 1);
}

// R of the 14 rows (the last micro-panel of a product may be partial: its missing rows cost
// nothing).
template <int R>
void rows_kernel(int64_t kc, const float* a, const float* b, const SgemmTile& t) {
    __m512 lo[R], hi[R];
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) lo[r] = hi[r] = _mm512_setzero_ps();
#pragma GCC unroll 4
    for (int64_t k = 0; k < kc; ++k) {
        const __m512 b0 = _mm512_load_ps(b);
        const __m512 b1 = _mm512_load_ps(b + 16);
#pragma GCC unroll 14
        for (int r = 0; r < R; ++r) {
            const __m512 av = _mm512_set1_ps(a[r]);
            lo[r] = _mm512_fmadd_ps(av, b0, lo[r]);
            hi[r] = _mm512_fmadd_ps(av, b1, hi[r]);
        }
        a += kRows;
        b += kPanel;
    }
    const __mmask16 m0 = column_mask(t.cols), m1 = column_mask(t.cols - 16);
    if (t.bias != nullptr) {
        const __m512 bias0 = _mm512_maskz_loadu_ps(m0, t.bias);
        const __m512 bias1 = _mm512_maskz_loadu_ps(m1, t.bias + 16);
#pragma GCC unroll 14
        for (int r = 0; r < R; ++r) {
            lo[r] = _mm512_add_ps(lo[r], bias0);
            hi[r] = _mm512_add_ps(hi[r], bias1);
        }
    }
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) {
        float* row = t.c + r * t.ldc;
        if (t.accumulate) {
            lo[r] = _mm512_add_ps(lo[r], _mm512_maskz_loadu_ps(m0, row));
            hi[r] = _mm512_add_ps(hi[r], _mm512_maskz_loadu_ps(m1, row + 16));
        }
        if (t.residual != nullptr) {
            const float* res = t.residual + r * t.ld_residual;
            lo[r] = _mm512_add_ps(lo[r], _mm512_maskz_loadu_ps(m0, res));
            hi[r] = _mm512_add_ps(hi[r], _mm512_maskz_loadu_ps(m1, res + 16));
        }
        _mm512_mask_storeu_ps(row, m0, lo[r]);
        _mm512_mask_storeu_ps(row + 16, m1, hi[r]);
    }
}

template <int... R>
constexpr auto kernel_table(std::integer_sequence<int, R...>) {
    using Fn = void (*)(int64_t, const float*, const float*, const SgemmTile&);
    return std::array<Fn, sizeof...(R)>{rows_kernel<R + 1>...};
}
constexpr auto kKernels = kernel_table(std::make_integer_sequence<int, kRows>{});

void kernel(int64_t kc, const float* a, const float* b, const SgemmTile& tile) {
    if (tile.rows > 0) kKernels[static_cast<size_t>(tile.rows - 1)](kc, a, b, tile);
}

// Transposes 16 vectors in place: afterwards v[j] lane r holds what was v[r] lane j.
__attribute__((always_inline)) inline void transpose16(__m512 v[16]) {
    __m512 t[16], u[16];
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(v[2 * i], v[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(v[2 * i], v[2 * i + 1]);
    }
// u[4g + c], lane L: rows 4g..4g+3 at column 4L + c.
#pragma GCC unroll 16
    for (int g = 0; g < 4; ++g) {
        u[4 * g + 0] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
        u[4 * g + 1] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
        u[4 * g + 2] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
        u[4 * g + 3] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
    }
#pragma GCC unroll 16
    for (int c = 0; c < 4; ++c) {
        const __m512 a0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88);
        const __m512 a1 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xDD);
        const __m512 b0 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88);
        const __m512 b1 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xDD);
        v[c] = _mm512_shuffle_f32x4(a0, b0, 0x88);
        v[8 + c] = _mm512_shuffle_f32x4(a0, b0, 0xDD);
        v[4 + c] = _mm512_shuffle_f32x4(a1, b1, 0x88);
        v[12 + c] = _mm512_shuffle_f32x4(a1, b1, 0xDD);
    }
}

// Sixteen values of k at a time: the rows' runs of 16 are loaded, transposed, and each k's
// 14 values stored with a mask.
void pack_rows(const float* src, int64_t lda, int rows, int64_t kc, float alpha, float* dst) {
    const __m512 scale = _mm512_set1_ps(alpha);
    int64_t k = 0;
    for (; k + 16 <= kc; k += 16) {
        __m512 v[16];
#pragma GCC unroll 16
        for (int r = 0; r < 16; ++r)
            v[r] = r < rows ? _mm512_loadu_ps(src + r * lda + k) : _mm512_setzero_ps();
        if (alpha != 1.0f)
#pragma GCC unroll 16
            for (int r = 0; r < 16; ++r) v[r] = _mm512_mul_ps(v[r], scale);
        transpose16(v);
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j)
            _mm512_mask_storeu_ps(dst + (k + j) * kRows, static_cast<__mmask16>(0x3FFF), v[j]);
    }
    for (; k < kc; ++k) {
        float* out = dst + k * kRows;
#pragma GCC unroll 16
        for (int r = 0; r < kRows; ++r) out[r] = r < rows ? alpha * src[r * lda + k] : 0.0f;
    }
}

// Each half of the panel: sixteen values of k of its 16 columns loaded, transposed and
// stored as 16 aligned vectors.
void pack_columns(const float* src, int64_t ldb, int cols, int64_t k, float* dst) {
    for (int half = 0; half < kPanel / 16; ++half) {
        const float* s0 = src + half * 16 * ldb;
        const int n = std::clamp(cols - half * 16, 0, 16);
        float* d = dst + half * 16;
        int64_t p = 0;
        for (; p + 16 <= k; p += 16) {
            __m512 v[16];
#pragma GCC unroll 16
            for (int c = 0; c < 16; ++c)
                v[c] = c < n ? _mm512_loadu_ps(s0 + c * ldb + p) : _mm512_setzero_ps();
            transpose16(v);
#pragma GCC unroll 16
            for (int j = 0; j < 16; ++j) _mm512_store_ps(d + (p + j) * kPanel, v[j]);
        }
        for (; p < k; ++p)
            for (int c = 0; c < 16; ++c) d[p * kPanel + c] = c < n ? s0[c * ldb + p] : 0.0f;
    }
}

}  // namespace

SgemmKernelInfo sgemm_kernel_avx512() {
    return {kernel, pack_rows, pack_columns, kRows};
}

}  // namespace vantorel::ml
