// Dot products of one weight row (any dtype, as stored, or in the layouts a model's load
// rearranges Q5_0 and Q4_K into) with one activation row: the inner loop of every matrix
// product with quantised or half-precision weights. Quantised weights meet activations
// quantised to 8 bits in blocks of 32 (one scale per block, plus the sums of each 16 values),
// so the products are integer sums; F32/F16/BF16 weights meet the float activations. Each
// kernel exists as a portable scalar reference and as an AVX2/FMA version; the hot formats
// (Q4_0, Q5_0, Q5_0G, Q8_0, Q4_K, Q4_KG, Q6_K) also as an AVX-512 VNNI version; the level is
// chosen at run time. Pure functions over caller-owned memory; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "ml/tensor/dtype.h"

namespace vantorel::ml {

enum class KernelLevel { Scalar, Avx2, Avx512 };

// Whether this processor runs kernels of `level` (Avx2: AVX2 and FMA; Avx512: also
// AVX-512 F, BW, VL and VNNI).
bool kernel_level_supported(KernelLevel level);

// The fastest supported level.
KernelLevel best_kernel_level();

// One activation row in both forms. `x` always points at the n floats; q, d and bsum hold
// the 8-bit form (n a multiple of 32) when it was prepared.
struct ActivationView {
    const float* x = nullptr;
    const int8_t* q = nullptr;      // n values
    const float* d = nullptr;       // n / 32 scales
    const int16_t* bsum = nullptr;  // n / 16 sums of q
    // The q values again, each 256-block in the order the AVX-512 Q4_K kernel reads them
    // (see interleave_q4_k_activations); null when not prepared.
    const int8_t* q_k4 = nullptr;
    // Eight int32 per 32-block: −8 · Σ q of the block, then seven zeros; the starting value
    // of the AVX-512 Q4_0, Q5_0 and Q8_0 sums, which take the weights' offset off in place.
    // Null when not prepared.
    const int32_t* offset8 = nullptr;
    // Each 32-block's scale eight times (d[b] in lanes 8b .. 8b + 7), prepared with offset8.
    const float* d8 = nullptr;
};

// Rearranges the 8-bit activations of each whole 256-block so that one AVX-512 register of
// Q4_K weights, its nibbles taken as they lie after a fixed qword permutation, meets the
// activations of the same eight 32-value groups in every step: the four 64-byte vectors of
// a block hold, by qwords, the low-nibble groups 0, 2, 4, 6 (values 0-7, then 8-15), the
// high-nibble groups 1, 3, 5, 7 likewise, then the same for values 16-31.
void interleave_q4_k_activations(const int8_t* q, int64_t n, int8_t* out);

// An allocator of 64-byte aligned storage: rows of activations start on cache lines, so the
// kernels' 64-byte loads never straddle two.
template <typename T>
struct CacheAligned {
    using value_type = T;
    CacheAligned() = default;
    template <typename U>
    CacheAligned(const CacheAligned<U>&) {}  // NOLINT: rebinding is implicit
    T* allocate(size_t n) {
        return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{64}));
    }
    void deallocate(T* p, size_t) { ::operator delete (p, std::align_val_t{64}); }
    template <typename U>
    bool operator==(const CacheAligned<U>&) const {
        return true;
    }
};
template <typename T>
using AlignedVector = std::vector<T, CacheAligned<T>>;

// Owns the 8-bit form of activation rows and a view of each row.
class QuantizedActivations {
  public:
    // Quantises `rows` rows of n floats (row stride n); n must be a multiple of 32. Many
    // rows are spread over the compute pool. Prepares every form the kernels of the best
    // level read, or only those that the given weight types' kernels read (none but the
    // floats when every type is a float type). Buffers are reused from one call to the next.
    void prepare(const float* x, int64_t rows, int64_t n);
    void prepare(const float* x, int64_t rows, int64_t n, DType weights);
    void prepare(const float* x, int64_t rows, int64_t n, std::span<const DType> weights);
    ActivationView row(int64_t r) const { return views_[static_cast<size_t>(r)]; }
    // The views of every prepared row, in order.
    const ActivationView* views() const { return views_.data(); }

  private:
    void prepare_forms(const float* x, int64_t rows, int64_t n, bool quantize, bool k4,
                       bool offsets);

    AlignedVector<int8_t> q_;
    AlignedVector<float> d_;
    AlignedVector<int16_t> bsum_;
    AlignedVector<int8_t> q_k4_;  // filled when the AVX-512 kernels run and n is whole 256-blocks
    AlignedVector<int32_t> offset8_;  // filled when the AVX-512 kernels run
    AlignedVector<float> d8_;         // likewise
    std::vector<ActivationView> views_;
};

// Quantises one row of n floats to the 8-bit activation form (n a multiple of 32). Every
// level gives the same bytes for finite input.
void quantize_activation_row(const float* x, int64_t n, int8_t* q, float* d, int16_t* bsum,
                             KernelLevel level = best_kernel_level());

// The type in which this processor's kernels read a matrix stored as `t` fastest: Q5_0G for
// Q5_0; Q4_KG for Q4_K where the AVX-512 kernels run (the AVX2 one would put each block back
// first); `t` itself otherwise.
DType kernel_layout(DType t);
// `rows` rows of k values stored as `t` rewritten in kernel_layout(t) (copied where that is t):
// the same bytes in another order, whose every product equals the stored rows' bit for bit.
void to_kernel_layout(DType t, const uint8_t* src, int64_t rows, int64_t k, uint8_t* dst);

// Whether vec_dot needs the 8-bit form for weights of this type.
inline bool needs_quantized_activations(DType t) {
    return is_quantized(t);
}

// Weight types vec_dot accepts: F32, F16, BF16 and every quantised type except Q8_K.
bool vec_dot_supported(DType t);

// Σ w[i] * x[i] over n values of one weight row stored as `type`.
float vec_dot(DType type, KernelLevel level, int64_t n, const void* weights,
              const ActivationView& act);

// One kernel of vec_dot: the type and level resolved once for a whole matrix.
using DotKernel = float (*)(int64_t n, const uint8_t* w, const ActivationView& act);
DotKernel dot_kernel(DType type, KernelLevel level);

// One weight row against kDotRows activation rows at once: out[r] = Σ w·acts[r]. The weights
// are unpacked once for all rows; each row's sums run in the same order as in the one-row
// kernel, so the results are identical. Null where a type and level have no such kernel.
constexpr int kDotRows = 4;
using DotRowsKernel = void (*)(int64_t n, const uint8_t* w, const ActivationView* acts, float* out);
DotRowsKernel dot_rows_kernel(DType type, KernelLevel level);

// kTileWeights weight rows, `row_bytes` apart, against kDotRows activation rows at once:
// out[i · kDotRows + r] = Σ w_i·acts[r], each pair summed exactly as by the one-row kernel.
// The weights' unpacking is shared among the activation rows and the activations' loads among
// the weight rows. Null where a type and level have no such kernel.
constexpr int kTileWeights = 4;
using DotTileKernel = void (*)(int64_t n, const uint8_t* w, size_t row_bytes,
                               const ActivationView* acts, float* out);
DotTileKernel dot_tile_kernel(DType type, KernelLevel level);

}  // namespace vantorel::ml
