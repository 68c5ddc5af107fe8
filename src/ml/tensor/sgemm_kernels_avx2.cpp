// The AVX2/FMA sgemm kernel: 6 rows by 16 columns (12 accumulators, two vectors of B and one
// broadcast of A in the 16 registers), run over each half of a 32-column panel; a partial
// micro-panel runs a copy compiled for its own number of rows.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>

#include "ml/tensor/sgemm_kernels.h"

namespace vantorel::ml {

namespace {

constexpr int kRows = 6;

inline __m256i lane_mask(int cols) {
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(cols), index);
}

// One half of R <= 6 rows: b points at its first column, rows of the panel are kPanel apart.
template <int R>
void half(int64_t kc, const float* a, const float* b, const SgemmTile& t) {
    __m256 lo[R], hi[R];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
#pragma GCC unroll 2
    for (int64_t k = 0; k < kc; ++k) {
        const __m256 b0 = _mm256_load_ps(b);
        const __m256 b1 = _mm256_load_ps(b + 8);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256 av = _mm256_broadcast_ss(a + r);
            lo[r] = _mm256_fmadd_ps(av, b0, lo[r]);
            hi[r] = _mm256_fmadd_ps(av, b1, hi[r]);
        }
        a += kRows;
        b += kPanel;
    }
    const __m256i m0 = lane_mask(t.cols), m1 = lane_mask(t.cols - 8);
    if (t.bias != nullptr) {
        const __m256 bias0 = _mm256_maskload_ps(t.bias, m0);
        const __m256 bias1 = _mm256_maskload_ps(t.bias + 8, m1);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            lo[r] = _mm256_add_ps(lo[r], bias0);
            hi[r] = _mm256_add_ps(hi[r], bias1);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        float* row = t.c + r * t.ldc;
        if (t.accumulate) {
            lo[r] = _mm256_add_ps(lo[r], _mm256_maskload_ps(row, m0));
            hi[r] = _mm256_add_ps(hi[r], _mm256_maskload_ps(row + 8, m1));
        }
        if (t.residual != nullptr) {
            const float* res = t.residual + r * t.ld_residual;
            lo[r] = _mm256_add_ps(lo[r], _mm256_maskload_ps(res, m0));
            hi[r] = _mm256_add_ps(hi[r], _mm256_maskload_ps(res + 8, m1));
        }
        _mm256_maskstore_ps(row, m0, lo[r]);
        _mm256_maskstore_ps(row + 8, m1, hi[r]);
    }
}

template <int... R>
constexpr auto half_table(std::integer_sequence<int, R...>) {
    using Fn = void (*)(int64_t, const float*, const float*, const SgemmTile&);
    return std::array<Fn, sizeof...(R)>{half<R + 1>...};
}
constexpr auto kHalves = half_table(std::make_integer_sequence<int, kRows>{});

void kernel(int64_t kc, const float* a, const float* b, const SgemmTile& tile) {
    if (tile.rows <= 0) return;
    const auto fn = kHalves[static_cast<size_t>(tile.rows - 1)];
    SgemmTile left = tile;
    left.cols = std::min(tile.cols, 16);
    fn(kc, a, b, left);
    if (tile.cols > 16) {
        SgemmTile right = tile;
        right.c += 16;
        right.cols = tile.cols - 16;
        if (right.bias != nullptr) right.bias += 16;
        if (right.residual != nullptr) right.residual += 16;
        fn(kc, a, b + 16, right);
    }
}

// Transposes 8 vectors in place: afterwards v[j] lane r holds what was v[r] lane j.
__attribute__((always_inline)) inline void transpose8(__m256 v[8]) {
    __m256 t[8], u[8];
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(v[2 * i], v[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(v[2 * i], v[2 * i + 1]);
    }
#pragma GCC unroll 16
    for (int g = 0; g < 2; ++g) {
        u[4 * g + 0] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
        u[4 * g + 1] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
        u[4 * g + 2] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
        u[4 * g + 3] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
    }
#pragma GCC unroll 16
    for (int c = 0; c < 4; ++c) {
        v[c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x20);
        v[4 + c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x31);
    }
}

// Eight values of k at a time: the rows' runs of 8 are loaded and transposed, and each k's
// group stored whole; its last two values spill into the next k's group, which the next
// store or the tail overwrites. The micro-panel's last group is stored without the spill,
// so panels may be packed side by side on different threads.
void pack_rows(const float* src, int64_t lda, int rows, int64_t kc, float alpha, float* dst) {
    const __m256 scale = _mm256_set1_ps(alpha);
    int64_t k = 0;
    for (; k + 8 <= kc; k += 8) {
        __m256 v[8];
#pragma GCC unroll 16
        for (int r = 0; r < 8; ++r)
            v[r] = r < rows && r < kRows ? _mm256_loadu_ps(src + r * lda + k) : _mm256_setzero_ps();
        if (alpha != 1.0f)
#pragma GCC unroll 16
            for (int r = 0; r < 8; ++r) v[r] = _mm256_mul_ps(v[r], scale);
        transpose8(v);
#pragma GCC unroll 16
        for (int j = 0; j < 7; ++j) _mm256_storeu_ps(dst + (k + j) * kRows, v[j]);
        if (k + 8 < kc) {
            _mm256_storeu_ps(dst + (k + 7) * kRows, v[7]);
        } else {
            alignas(32) float last[8];
            _mm256_store_ps(last, v[7]);
            std::copy(last, last + kRows, dst + (k + 7) * kRows);
        }
    }
    for (; k < kc; ++k) {
        float* out = dst + k * kRows;
#pragma GCC unroll 16
        for (int r = 0; r < kRows; ++r) out[r] = r < rows ? alpha * src[r * lda + k] : 0.0f;
    }
}

// Each quarter of the panel: eight values of k of its 8 columns loaded, transposed and
// stored as 8 aligned vectors.
void pack_columns(const float* src, int64_t ldb, int cols, int64_t k, float* dst) {
    for (int quarter = 0; quarter < kPanel / 8; ++quarter) {
        const float* s0 = src + quarter * 8 * ldb;
        const int n = std::clamp(cols - quarter * 8, 0, 8);
        float* d = dst + quarter * 8;
        int64_t p = 0;
        for (; p + 8 <= k; p += 8) {
            __m256 v[8];
#pragma GCC unroll 8
            for (int c = 0; c < 8; ++c)
                v[c] = c < n ? _mm256_loadu_ps(s0 + c * ldb + p) : _mm256_setzero_ps();
            transpose8(v);
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) _mm256_store_ps(d + (p + j) * kPanel, v[j]);
        }
        for (; p < k; ++p)
            for (int c = 0; c < 8; ++c) d[p * kPanel + c] = c < n ? s0[c * ldb + p] : 0.0f;
    }
}

}  // namespace

SgemmKernelInfo sgemm_kernel_avx2() {
    return {kernel, pack_rows, pack_columns, kRows};
}

}  // namespace vantorel::ml
