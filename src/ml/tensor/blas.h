// Row-major single-precision matrix products on our own register-blocked kernels (AVX-512
// where the processor has it, else AVX2, chosen at run time; see float_level.h): the general
// C = alpha * op(A) * op(B) + beta * C, and products with weights packed once
// (`PackedMatrix`) whose finished blocks of C get the layer's bias, activation, residual and
// a per-row step (a layer norm) while they are still in cache. A large product is split into
// tiles over the compute pool; inside a parallel_for part it runs on the calling thread.
// Thread-safe; a PackedMatrix is immutable and may be shared by any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "ml/tensor/ops.h"
#include "ml/tensor/tensor.h"
#include "ml/tensor/weight_arena.h"

namespace vantorel::ml {

// op(A) is m x k, op(B) is k x n, C is m x n; lda, ldb, ldc are row strides in elements.
void sgemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
           int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

// The kernels the products run at float_kernel_level() (float_level.h): "avx512 14x32" or
// "avx2 6x16".
const char* sgemm_kernel_name();

// The right-hand side of x · Wᵀ for weights W [n, k] (row-major, the layout of linear
// layers), packed once into the kernels' panels. Copies share the packed values.
class PackedMatrix {
  public:
    PackedMatrix() = default;
    // W has n rows of k values, row stride ldw. The panels go into `arena` when given (a
    // model's weights, packed at its load), else onto the heap.
    static PackedMatrix pack_rows(const float* w, int64_t n, int64_t k, int64_t ldw,
                                  WeightArena* arena = nullptr);
    // From a [n, k] tensor of any plain float dtype (F16 and BF16 are widened first).
    static Result<PackedMatrix> pack(const Tensor& w, WeightArena* arena = nullptr);
    // The matrix whose rows are those of `parts` ([n_i, k] each, one k) one after another,
    // packed from the parts where they lie (a fused product's weights without a joined copy).
    static Result<PackedMatrix> pack_stacked(std::span<const Tensor> parts,
                                             WeightArena* arena = nullptr);

    bool empty() const { return !panels_.defined(); }
    int64_t n() const { return n_; }
    int64_t k() const { return k_; }
    // Panel p: k groups of kPanel values (columns p·kPanel onwards).
    const float* panel(int64_t p) const;

  private:
    struct RowRun;
    static PackedMatrix pack_runs(std::span<const RowRun> runs, int64_t k, WeightArena* arena);

    Tensor panels_;
    int64_t n_ = 0, k_ = 0;
};

// What happens to each finished block of C = A · Wᵀ, in this order: with `accumulate` the
// product is added to what C holds (C += A · Wᵀ), the bias (n values) is added, the
// activation applied, the residual (rows of n values, ld_residual apart, same row index as
// C) added; then `rows_done(first, count)` is called once for every block of whole rows of
// C, on the thread that finished them (while they are in cache), after all of their values
// are final.
struct GemmEpilogue {
    bool accumulate = false;
    const float* bias = nullptr;
    std::optional<Unary> activation;
    const float* residual = nullptr;
    int64_t ld_residual = 0;
    std::function<void(int64_t first, int64_t count)> rows_done;
};

// C [m, w.n()] = A [m, w.k()] · Wᵀ, then the epilogue; lda and ldc are row strides.
void gemm(const float* a, int64_t lda, int64_t m, const PackedMatrix& w, float* c, int64_t ldc,
          const GemmEpilogue& epilogue = {});

}  // namespace vantorel::ml
