// The register-blocked inner kernels of sgemm and the packed operand layouts they read. The
// driver (blas.cpp) packs op(B) into panels of kPanel columns, each stored k by k
// (kPanel values per k, zero-padded past the last column), and a block of op(A) into
// micro-panels of `mr` rows, also k by k (mr values per k, zero-padded past the last row);
// a kernel multiplies one micro-panel by one panel into a tile of C. There is an AVX2 and an
// AVX-512 kernel, chosen at run time; both read the same panels of B, so weights packed once
// serve either. Pure functions over caller-owned memory; any thread.
#pragma once

#include <cstdint>

namespace vantorel::ml {

// Columns of one packed panel of op(B).
inline constexpr int kPanel = 32;

// C[0..rows) x [0..cols) = (accumulate ? C : 0) + Σ_k a[k·mr + r] · b[k·kPanel + j]
// + bias[j] + residual[r·ld_residual + j] over kc values of k, with rows <= mr and
// cols <= kPanel; bias and residual may be null. Nothing outside that tile is written, and
// the tile is stored once, with its bias and residual already in (a load right after a
// masked store cannot take its value from the store and waits for it).
// `b` is 64-byte aligned.
struct SgemmTile {
    float* c;
    int64_t ldc;
    int rows, cols;
    bool accumulate;
    const float* bias;
    const float* residual;
    int64_t ld_residual;
};
using SgemmKernel = void (*)(int64_t kc, const float* a, const float* b, const SgemmTile& tile);

// One micro-panel of A from `rows` <= mr rows of kc values (row stride lda), each scaled by
// alpha: dst[k·mr + r] = alpha · src[r·lda + k], rows past `rows` zero. Nothing past
// dst + kc·mr is written.
using SgemmPackRows = void (*)(const float* src, int64_t lda, int rows, int64_t kc, float alpha,
                               float* dst);

// One panel of op(B) from `cols` <= kPanel rows of B holding k values each (row stride
// ldb; B is stored transposed, as weights are): dst[p·kPanel + c] = src[c·ldb + p], columns
// past `cols` zero.
using SgemmPackColumns = void (*)(const float* src, int64_t ldb, int cols, int64_t k, float* dst);

struct SgemmKernelInfo {
    SgemmKernel kernel = nullptr;
    SgemmPackRows pack_rows = nullptr;
    SgemmPackColumns pack_columns = nullptr;
    int mr = 0;  // rows of the micro-panels of A it reads
};

// Defined in sgemm_kernels_avx2.cpp and sgemm_kernels_avx512.cpp; each is compiled for its
// own instruction set and may only be called where the processor has it.
SgemmKernelInfo sgemm_kernel_avx2();
SgemmKernelInfo sgemm_kernel_avx512();

}  // namespace vantorel::ml
