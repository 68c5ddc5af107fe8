#include "ml/tensor/blas.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "ml/tensor/compute_pool.h"
#include "ml/tensor/float_level.h"
#include "ml/tensor/scratch.h"
#include "ml/tensor/sgemm_kernels.h"

namespace vantorel::ml {

namespace {

// Below this many multiply-adds a product stays on one thread: waking the pool costs more.
constexpr int64_t kParallelMacs = 1 << 20;
// Most depth of one pass over k: the panel of B a pass reads (kPanel columns) and the
// micro-panel of A it meets stay near the first-level cache. Deeper products take passes of
// equal depth, whole multiples of 16 (the packing's step).
constexpr int64_t kMaxDepth = 384;
// Micro-panels of A per block: the packed block (a few hundred KB) stays in the second-level
// cache while every panel of the tile's columns passes over it.
constexpr int64_t kBlockPanels = 8;

SgemmKernelInfo kernel_info(KernelLevel level) {
    return level == KernelLevel::Avx512 ? sgemm_kernel_avx512() : sgemm_kernel_avx2();
}

int64_t round_up(int64_t v, int64_t to) {
    return (v + to - 1) / to * to;
}

int64_t pass_depth(int64_t k) {
    if (k <= kMaxDepth) return std::max<int64_t>(k, 1);
    const int64_t passes = (k + kMaxDepth - 1) / kMaxDepth;
    return round_up((k + passes - 1) / passes, 16);
}

// op(A): element (i, p) of an m x k matrix, scaled by alpha while it is packed.
struct LeftOperand {
    const float* p;
    int64_t ld;
    bool trans;
    float alpha;
};

// Micro-panels of rows [i0, i0 + rows) and depth [p0, p0 + kc) of op(A), mr rows each:
// panel q holds kc groups of mr values from dst + q·kc·mr, rows past the end zero.
void pack_left(const LeftOperand& a, const SgemmKernelInfo& kernel, int64_t i0, int64_t rows,
               int64_t p0, int64_t kc, float* dst) {
    const int mr = kernel.mr;
    for (int64_t ir = 0; ir < rows; ir += mr) {
        const int n = static_cast<int>(std::min<int64_t>(mr, rows - ir));
        float* d = dst + ir * kc;
        if (!a.trans) {
            kernel.pack_rows(a.p + (i0 + ir) * a.ld + p0, a.ld, n, kc, a.alpha, d);
            continue;
        }
        for (int64_t k = 0; k < kc; ++k) {
            const float* src = a.p + (p0 + k) * a.ld + i0 + ir;
            float* out = d + k * mr;
            for (int r = 0; r < n; ++r) out[r] = a.alpha * src[r];
            for (int r = n; r < mr; ++r) out[r] = 0.0f;
        }
    }
}

// Panels [first, last) of op(B) (k x n; B is n x k when trans) into dst, panel q at
// dst + (q - first)·k·kPanel, columns past n zero.
void pack_right(const SgemmKernelInfo& kernel, const float* b, int64_t ldb, bool trans, int64_t k,
                int64_t n, int64_t first, int64_t last, float* dst) {
    for (int64_t q = first; q < last; ++q) {
        const int64_t j0 = q * kPanel;
        const int cols = static_cast<int>(std::min<int64_t>(kPanel, n - j0));
        float* d = dst + (q - first) * k * kPanel;
        if (trans) {
            kernel.pack_columns(b + j0 * ldb, ldb, cols, k, d);
            continue;
        }
        for (int64_t p = 0; p < k; ++p) {
            const float* src = b + p * ldb + j0;
            float* out = d + p * kPanel;
            std::memcpy(out, src, static_cast<size_t>(cols) * sizeof(float));
            std::fill(out + cols, out + kPanel, 0.0f);
        }
    }
}

// One product C = op(A) · op(B) (+ C when accumulating) with op(B) already in panels.
struct Product {
    LeftOperand a;
    int64_t m, n, k;
    const float* panels;  // panel q at panels + q·k·kPanel
    float* c;
    int64_t ldc;
    bool accumulate;
    const GemmEpilogue* epilogue;  // null for none
    SgemmKernelInfo kernel;
};

// The activation, then (when there is one) the residual, on a finished block of C: the
// rows of one panel, whose stores have retired by then.
void finish_block(const GemmEpilogue& e, float* c, int64_t ldc, int64_t row0, int64_t rows,
                  int64_t col0, int64_t cols) {
    for (int64_t r = 0; r < rows; ++r) {
        float* row = c + r * ldc;
        unary_rows_inplace(row, cols, *e.activation);
        if (e.residual != nullptr) {
            const float* res = e.residual + (row0 + r) * e.ld_residual + col0;
            for (int64_t j = 0; j < cols; ++j) row[j] += res[j];
        }
    }
}

// Rows [i0, i0 + mc) by columns [j0, j0 + nc) of C, on the calling thread. `packed`, when
// set, holds all of op(A) already packed (micro-panel q at packed + q·mr·k); otherwise the
// tile packs its own rows, one pass at a time.
void run_tile(const Product& P, int64_t i0, int64_t mc, int64_t j0, int64_t nc, bool rows_done,
              const float* packed) {
    const int mr = P.kernel.mr;
    const int64_t depth = pass_depth(P.k);
    std::optional<Scratch> block;
    if (packed == nullptr) block.emplace(static_cast<size_t>(round_up(mc, mr) * depth));
    const GemmEpilogue* e = P.epilogue;
    const bool activation = e != nullptr && e->activation.has_value();
    // The kernels add the residual as they store, unless the activation comes first.
    const float* residual = e != nullptr && !activation ? e->residual : nullptr;
    int64_t p0 = 0;
    for (;;) {
        const int64_t kc = std::min(depth, P.k - p0);
        const bool last = p0 + kc >= P.k;
        // Micro-panel q of this tile's rows for this pass is at a + q·a_step.
        const float* a;
        int64_t a_step;
        if (packed != nullptr) {
            a = packed + (i0 / mr) * mr * P.k + p0 * mr;
            a_step = mr * P.k;
        } else {
            pack_left(P.a, P.kernel, i0, mc, p0, kc, block->data());
            a = block->data();
            a_step = mr * kc;
        }
        for (int64_t j = j0; j < j0 + nc; j += kPanel) {
            const float* b = P.panels + (j / kPanel) * P.k * kPanel + p0 * kPanel;
            SgemmTile tile{nullptr,
                           P.ldc,
                           0,
                           static_cast<int>(std::min<int64_t>(kPanel, j0 + nc - j)),
                           P.accumulate || p0 > 0,
                           nullptr,
                           nullptr,
                           0};
            if (last && e != nullptr && e->bias != nullptr) tile.bias = e->bias + j;
            for (int64_t ir = 0; ir < mc; ir += mr) {
                tile.rows = static_cast<int>(std::min<int64_t>(mr, mc - ir));
                tile.c = P.c + (i0 + ir) * P.ldc + j;
                if (last && residual != nullptr) {
                    tile.residual = residual + (i0 + ir) * e->ld_residual + j;
                    tile.ld_residual = e->ld_residual;
                }
                P.kernel.kernel(kc, a + (ir / mr) * a_step, b, tile);
            }
            if (last && activation)
                finish_block(*e, P.c + i0 * P.ldc + j, P.ldc, i0, mc, j, tile.cols);
        }
        p0 += kc;
        if (last) break;
    }
    if (rows_done) P.epilogue->rows_done(i0, mc);
}

void run_product(const Product& P) {
    const int mr = P.kernel.mr;
    const int threads = in_parallel_part() ? 1 : compute_threads();
    const bool rows_fn = P.epilogue != nullptr && static_cast<bool>(P.epilogue->rows_done);
    int64_t mc = std::min(kBlockPanels * mr, round_up(P.m, mr));
    if (threads <= 1 || P.m * P.n * P.k < kParallelMacs) {
        for (int64_t i = 0; i < P.m; i += mc)
            run_tile(P, i, std::min(mc, P.m - i), 0, P.n, rows_fn, nullptr);
        return;
    }
    // Tiles of C: split the columns (in whole panels) and then the rows until there are a
    // few tiles per thread, so that a thread the system delays leaves little behind.
    const int64_t want = 3LL * threads;
    int64_t nc = round_up(P.n, kPanel);
    auto tiles = [&] { return ((P.m + mc - 1) / mc) * ((P.n + nc - 1) / nc); };
    // Whole rows for rows_done, unless that leaves too few tiles to keep the threads busy:
    // then the product runs split freely and rows_done follows over blocks of rows.
    const bool whole_rows = rows_fn && (P.m + mr - 1) / mr >= 2LL * threads;
    while (tiles() < want) {
        if (!whole_rows && nc > 4 * kPanel && nc >= mc) {
            nc = round_up(nc / 2, kPanel);
        } else if (mc > mr) {
            mc = std::max<int64_t>(mr, round_up(mc / 2, mr));
        } else if (!whole_rows && nc > kPanel) {
            nc = round_up(nc / 2, kPanel);
        } else {
            break;
        }
    }
    const int64_t cols = (P.n + nc - 1) / nc;
    // When the columns are split, several tiles need the same rows of A: pack all of it
    // once, in parallel, instead of once per tile.
    std::optional<Scratch> packed;
    if (cols > 1) {
        const int64_t panels = (P.m + mr - 1) / mr;
        packed.emplace(static_cast<size_t>(panels * mr * P.k));
        float* dst = packed->data();
        parallel_for(panels, 1, [&](int64_t first, int64_t last) {
            for (int64_t q = first; q < last; ++q)
                pack_left(P.a, P.kernel, q * mr, std::min<int64_t>(mr, P.m - q * mr), 0, P.k,
                          dst + q * mr * P.k);
        });
    }
    const float* shared = packed ? packed->data() : nullptr;
    parallel_for(tiles(), 1, [&](int64_t begin, int64_t end) {
        for (int64_t t = begin; t < end; ++t) {
            const int64_t i = t / cols * mc, j = t % cols * nc;
            run_tile(P, i, std::min(mc, P.m - i), j, std::min(nc, P.n - j), whole_rows, shared);
        }
    });
    if (rows_fn && !whole_rows) {
        parallel_for(P.m, 16, [&](int64_t begin, int64_t end) {
            P.epilogue->rows_done(begin, end - begin);
        });
    }
}

}  // namespace

const char* sgemm_kernel_name() {
    return float_kernel_level() == KernelLevel::Avx512 ? "avx512 14x32" : "avx2 6x16";
}

void sgemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
           int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
    if (m <= 0 || n <= 0) return;
    if (beta != 0.0f && beta != 1.0f) {
        for (int64_t i = 0; i < m; ++i)
            for (int64_t j = 0; j < n; ++j) c[i * ldc + j] *= beta;
    }
    if (k <= 0 || alpha == 0.0f) {
        if (beta == 0.0f)
            for (int64_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
        return;
    }
    const int64_t panels = (n + kPanel - 1) / kPanel;
    Scratch packed(static_cast<size_t>(panels * k * kPanel));
    float* dst = packed.data();
    const SgemmKernelInfo kernel = kernel_info(float_kernel_level());
    if (in_parallel_part() || compute_threads() <= 1 || m * n * k < kParallelMacs) {
        pack_right(kernel, b, ldb, trans_b, k, n, 0, panels, dst);
    } else {
        parallel_for(panels, 1, [&](int64_t first, int64_t last) {
            pack_right(kernel, b, ldb, trans_b, k, n, first, last, dst + first * k * kPanel);
        });
    }
    const Product P{{a, lda, trans_a, alpha}, m, n, k, dst, c, ldc, beta != 0.0f, nullptr, kernel};
    run_product(P);
}

// Rows of the matrix to pack that lie one after another in memory, `ldw` apart.
struct PackedMatrix::RowRun {
    const float* w;
    int64_t rows, ldw;
};

PackedMatrix PackedMatrix::pack_runs(std::span<const RowRun> runs, int64_t k, WeightArena* arena) {
    PackedMatrix m;
    int64_t n = 0;
    for (const RowRun& r : runs) n += r.rows;
    m.n_ = n;
    m.k_ = k;
    const int64_t panels = (n + kPanel - 1) / kPanel;
    Shape shape{panels, std::max<int64_t>(k, 1), kPanel};
    if (arena != nullptr) {
        const auto bytes = static_cast<size_t>(panels * shape[1] * kPanel) * sizeof(float);
        m.panels_ = Tensor::empty_over(arena->allocate(bytes), DType::F32, std::move(shape));
    } else {
        m.panels_ = Tensor::empty(DType::F32, std::move(shape));
    }
    float* dst = m.panels_.mutable_f32();
    const SgemmKernelInfo kernel = kernel_info(float_kernel_level());
    if (runs.size() == 1) {
        parallel_for(panels, 1, [&](int64_t first, int64_t last) {
            pack_right(kernel, runs[0].w, runs[0].ldw, true, k, n, first, last,
                       dst + first * k * kPanel);
        });
        return m;
    }
    // A panel inside one run is packed from its rows where they are; one that straddles two
    // runs (a run not a whole number of panels) from a copy of its rows.
    parallel_for(panels, 1, [&](int64_t first, int64_t last) {
        std::vector<float> gathered;
        for (int64_t q = first; q < last; ++q) {
            const int64_t j0 = q * kPanel;
            const int cols = static_cast<int>(std::min<int64_t>(kPanel, n - j0));
            size_t i = 0;
            int64_t start = 0;
            while (start + runs[i].rows <= j0) start += runs[i++].rows;
            float* d = dst + q * k * kPanel;
            if (j0 + cols <= start + runs[i].rows) {
                kernel.pack_columns(runs[i].w + (j0 - start) * runs[i].ldw, runs[i].ldw, cols, k,
                                    d);
                continue;
            }
            gathered.resize(static_cast<size_t>(cols * k));
            for (int c = 0; c < cols; ++c) {
                while (start + runs[i].rows <= j0 + c) start += runs[i++].rows;
                const float* row = runs[i].w + (j0 + c - start) * runs[i].ldw;
                std::copy(row, row + k, gathered.begin() + c * k);
            }
            kernel.pack_columns(gathered.data(), k, cols, k, d);
        }
    });
    return m;
}

PackedMatrix PackedMatrix::pack_rows(const float* w, int64_t n, int64_t k, int64_t ldw,
                                     WeightArena* arena) {
    const RowRun run{w, n, ldw};
    return pack_runs(std::span<const RowRun>(&run, 1), k, arena);
}

Result<PackedMatrix> PackedMatrix::pack(const Tensor& w, WeightArena* arena) {
    return pack_stacked(std::span<const Tensor>(&w, 1), arena);
}

Result<PackedMatrix> PackedMatrix::pack_stacked(std::span<const Tensor> parts, WeightArena* arena) {
    if (parts.empty()) return make_error("packing weights: no matrix given");
    std::vector<Tensor> widened;
    widened.reserve(parts.size());
    std::vector<RowRun> runs;
    runs.reserve(parts.size());
    for (const Tensor& w : parts) {
        if (w.rank() != 2)
            return make_error("packing weights of shape {}: need [n, k]", shape_string(w.shape()));
        if (w.dtype() != DType::F32 && w.dtype() != DType::F16 && w.dtype() != DType::BF16)
            return make_error("packing weights of type {}: need F32, F16 or BF16",
                              dtype_name(w.dtype()));
        if (w.dim(1) != parts[0].dim(1))
            return make_error("packing weights of shapes {} and {}: widths differ",
                              shape_string(parts[0].shape()), shape_string(w.shape()));
        // F32 weights are read where they are (a view of the model file); the others are
        // widened into a copy first.
        widened.push_back(w.to_f32());
        runs.push_back({widened.back().f32(), w.dim(0), w.dim(1)});
    }
    return pack_runs(runs, parts[0].dim(1), arena);
}

const float* PackedMatrix::panel(int64_t p) const {
    return panels_.f32() + p * k_ * kPanel;
}

void gemm(const float* a, int64_t lda, int64_t m, const PackedMatrix& w, float* c, int64_t ldc,
          const GemmEpilogue& epilogue) {
    if (m <= 0 || w.n() <= 0) return;
    const Product P{{a, lda, false, 1.0f},
                    m,
                    w.n(),
                    w.k(),
                    w.panel(0),
                    c,
                    ldc,
                    epilogue.accumulate,
                    &epilogue,
                    kernel_info(float_kernel_level())};
    run_product(P);
}

}  // namespace vantorel::ml
