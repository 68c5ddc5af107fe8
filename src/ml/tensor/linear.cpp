#include "ml/tensor/linear.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <vector>

#include "ml/tensor/blas.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tensor/quant.h"
#include "ml/tensor/quant_kernels.h"

namespace vantorel::ml {

namespace {

// Below this many activation rows, half-precision weights go through the fused kernels;
// above it they are widened once and multiplied by sgemm.
constexpr int64_t kHalfSgemmRows = 16;
// Weight bytes one thread keeps in its cache while the activation rows pass over them.
constexpr int64_t kWeightBlockBytes = 128 << 10;

}  // namespace

Result<Tensor> matmul(const Tensor& a_in, const Tensor& b_in, bool trans_b) {
    if (a_in.dtype() != DType::F32 || b_in.dtype() != DType::F32)
        return make_error("matmul needs f32 tensors, got {} and {}", dtype_name(a_in.dtype()),
                          dtype_name(b_in.dtype()));
    if (a_in.rank() < 2 || a_in.rank() != b_in.rank())
        return make_error("matmul of {} and {}", shape_string(a_in.shape()),
                          shape_string(b_in.shape()));
    const Tensor a = a_in.contiguous(), b = b_in.contiguous();
    const int r = a.rank();
    int64_t batch = 1;
    for (int i = 0; i < r - 2; ++i) {
        if (a.dim(i) != b.dim(i))
            return make_error("matmul batch dimensions differ: {} and {}", shape_string(a.shape()),
                              shape_string(b.shape()));
        batch *= a.dim(i);
    }
    const int64_t m = a.dim(-2), k = a.dim(-1);
    const int64_t n = trans_b ? b.dim(-2) : b.dim(-1);
    const int64_t kb = trans_b ? b.dim(-1) : b.dim(-2);
    if (k != kb)
        return make_error("matmul inner dimensions differ: {} and {}{}", shape_string(a.shape()),
                          shape_string(b.shape()), trans_b ? " (transposed)" : "");
    Shape out_shape(a.shape().begin(), a.shape().end() - 2);
    out_shape.push_back(m);
    out_shape.push_back(n);
    Tensor out = Tensor::empty(DType::F32, out_shape);
    for (int64_t i = 0; i < batch; ++i)
        sgemm(false, trans_b, m, n, k, 1.0f, a.f32() + i * m * k, k, b.f32() + i * k * n,
              trans_b ? k : n, 0.0f, out.mutable_f32() + i * m * n, n);
    return out;
}

void linear_rows(DType type, const void* w, int64_t n_out, int64_t k, const float* x, int64_t rows,
                 const float* bias, float* out) {
    const LinearPart part{type, w, n_out, bias, out, n_out, false};
    linear_rows_grouped(std::span<const LinearPart>(&part, 1), k, x, rows);
}

namespace {

// How one part of a grouped product is multiplied and which chunks of the shared index space
// are its rows.
struct PartPlan {
    const uint8_t* w = nullptr;
    size_t row_bytes = 0;
    DotKernel kernel = nullptr;
    DotRowsKernel rows_kernel = nullptr;
    DotTileKernel tile_kernel = nullptr;
    int64_t chunk_rows = 1;
    int64_t first_chunk = 0;
};

// F32 weights, and half-precision weights against many rows, go through sgemm.
bool via_sgemm(DType type, int64_t rows) {
    return type == DType::F32 ||
           ((type == DType::F16 || type == DType::BF16) && rows >= kHalfSgemmRows);
}

// One part through sgemm: half-precision weights widened once into a buffer of the thread.
void sgemm_part(const LinearPart& part, int64_t k, const float* x, int64_t rows) {
    const int64_t n_out = part.n_out, ldc = part.out_stride > 0 ? part.out_stride : n_out;
    const float* w = static_cast<const float*>(part.w);
    thread_local std::vector<float> widened;
    if (part.type != DType::F32) {
        widened.resize(static_cast<size_t>(n_out * k));
        dequantize_row(part.type, part.w, widened.data(), n_out * k);
        w = widened.data();
    }
    float beta = part.accumulate ? 1.0f : 0.0f;
    if (part.bias != nullptr) {
        const auto fill = [&](int64_t begin, int64_t end) {
            for (int64_t m = begin; m < end; ++m) {
                float* o = part.out + m * ldc;
                for (int64_t n = 0; n < n_out; ++n)
                    o[n] = part.accumulate ? o[n] + part.bias[n] : part.bias[n];
            }
        };
        parallel_for(rows, 64, std::cref(fill));
        beta = 1.0f;
    }
    sgemm(false, true, rows, n_out, k, 1.0f, x, k, w, k, beta, part.out, ldc);
}

// Weight rows [n0, n1) of one part against every activation row.
void multiply_rows(const LinearPart& part, const PartPlan& plan, const ActivationView* views,
                   int64_t k, int64_t rows, int64_t n0, int64_t n1) {
    const int64_t stride = part.out_stride > 0 ? part.out_stride : part.n_out;
    float* out = part.out;
    const auto store = [&](int64_t m, int64_t n, float v) {
        float& o = out[m * stride + n];
        o = part.accumulate ? o + v : v;
    };
    const auto bias = [&](int64_t n) { return part.bias ? part.bias[n] : 0.0f; };
    const auto weights = [&](int64_t n) {
        return plan.w + static_cast<size_t>(n) * plan.row_bytes;
    };
    if (plan.rows_kernel == nullptr) {
        for (int64_t n = n0; n < n1; ++n)
            for (int64_t m = 0; m < rows; ++m)
                store(m, n, plan.kernel(k, weights(n), views[m]) + bias(n));
        return;
    }
    // Blocks of weight rows that stay in the core's cache while every group of kDotRows
    // activation rows (in the first-level cache) passes over them.
    const int64_t block =
        std::max<int64_t>(1, kWeightBlockBytes / static_cast<int64_t>(plan.row_bytes));
    float four[kDotRows], tile[kTileWeights * kDotRows];
    for (int64_t nb = n0; nb < n1; nb += block) {
        const int64_t ne = std::min(n1, nb + block);
        int64_t m = 0;
        for (; m + kDotRows <= rows; m += kDotRows) {
            int64_t n = nb;
            if (plan.tile_kernel != nullptr)
                for (; n + kTileWeights <= ne; n += kTileWeights) {
                    plan.tile_kernel(k, weights(n), plan.row_bytes, views + m, tile);
                    for (int i = 0; i < kTileWeights; ++i)
                        for (int r = 0; r < kDotRows; ++r)
                            store(m + r, n + i, tile[i * kDotRows + r] + bias(n + i));
                }
            for (; n < ne; ++n) {
                plan.rows_kernel(k, weights(n), views + m, four);
                for (int r = 0; r < kDotRows; ++r) store(m + r, n, four[r] + bias(n));
            }
        }
        for (; m < rows; ++m)
            for (int64_t n = nb; n < ne; ++n)
                store(m, n, plan.kernel(k, weights(n), views[m]) + bias(n));
    }
}

// One thread's share of a product's chunks, [front, back) in one word (front in the low
// half), so that its owner, taking from the front, and a thread that has run out of its own,
// taking from the back, each claim with one compare-and-swap.
struct alignas(64) ChunkShare {
    std::atomic<uint64_t> span{0};
};
constexpr int kMaxShares = 64;
// Chunks an owner claims at a time: adjacent claims continue one memory stream.
constexpr uint32_t kOwnerStep = 4;

uint64_t share_span(uint32_t front, uint32_t back) {
    return uint64_t{back} << 32 | front;
}

// Claims up to `want` chunks from the front of `s` (or, with `from_back`, the back half of
// what is left) into [b, e); false when the share is empty.
bool claim_chunks(ChunkShare& s, bool from_back, uint32_t want, int64_t& b, int64_t& e) {
    uint64_t v = s.span.load(std::memory_order_relaxed);
    for (;;) {
        const auto front = static_cast<uint32_t>(v), back = static_cast<uint32_t>(v >> 32);
        if (front >= back) return false;
        const uint32_t left = back - front;
        const uint64_t next = from_back ? share_span(front, back - (left + 1) / 2)
                                        : share_span(front + std::min(want, left), back);
        if (s.span.compare_exchange_weak(v, next, std::memory_order_relaxed)) {
            b = from_back ? back - (left + 1) / 2 : front;
            e = from_back ? back : front + std::min(want, left);
            return true;
        }
    }
}

// run(begin, end) over chunks [0, chunks) of a product that streams its weights from memory:
// one contiguous share per thread, walked forward (each core keeps one memory stream), and a
// thread whose share is done takes the back half of the largest share left, so that a thread
// that starts late or runs slow holds the others up by little more than one chunk.
void run_in_shares(int64_t chunks, const std::function<void(int64_t, int64_t)>& run) {
    const int64_t shares = std::min<int64_t>({compute_threads(), kMaxShares, chunks});
    if (shares <= 1 || chunks >= (int64_t{1} << 31)) {
        parallel_for(chunks, 1, run, 1);
        return;
    }
    std::array<ChunkShare, kMaxShares> share;
    for (int64_t i = 0; i < shares; ++i)
        share[static_cast<size_t>(i)].span.store(
            share_span(static_cast<uint32_t>(chunks * i / shares),
                       static_cast<uint32_t>(chunks * (i + 1) / shares)),
            std::memory_order_relaxed);
    const auto part = [&](int64_t first, int64_t last) {
        int64_t b = 0, e = 0;
        for (int64_t i = first; i < last; ++i)
            while (claim_chunks(share[static_cast<size_t>(i)], false, kOwnerStep, b, e)) run(b, e);
        for (;;) {
            size_t largest = 0;
            uint32_t most = 0;
            for (size_t i = 0; i < static_cast<size_t>(shares); ++i) {
                const uint64_t v = share[i].span.load(std::memory_order_relaxed);
                const auto front = static_cast<uint32_t>(v), back = static_cast<uint32_t>(v >> 32);
                if (back > front && back - front > most) most = back - front, largest = i;
            }
            if (most == 0) return;
            if (claim_chunks(share[largest], true, 0, b, e)) run(b, e);
        }
    };
    parallel_for(shares, 1, std::cref(part), 1);
}

}  // namespace

void linear_rows_grouped(std::span<const LinearPart> parts, int64_t k, const float* x,
                         int64_t rows) {
    if (parts.empty() || rows <= 0) return;
    parts = parts.first(std::min(parts.size(), kMaxLinearParts));
    // The 8-bit activations live in a buffer of the calling thread, reused by its next
    // product (a decoding step makes hundreds); it keeps the size of the largest batch the
    // thread has multiplied (a few MB after a prompt pass). A nested call gets its own.
    thread_local QuantizedActivations scratch;
    thread_local bool scratch_busy = false;
    QuantizedActivations local;
    const bool use_scratch = !scratch_busy;
    QuantizedActivations& act = use_scratch ? scratch : local;
    if (use_scratch) scratch_busy = true;
    struct Release {
        bool active;
        ~Release() {
            if (active) scratch_busy = false;
        }
    } release{use_scratch};
    std::array<DType, kMaxLinearParts> types{};
    size_t fused = 0;
    for (const LinearPart& part : parts)
        if (!via_sgemm(part.type, rows)) types[fused++] = part.type;
    if (fused > 0) act.prepare(x, rows, k, std::span<const DType>(types.data(), fused));
    const ActivationView* views = act.views();

    const KernelLevel level = best_kernel_level();
    // Each part's rows are cut into chunks of a few KB of weights, so that tiny products stay
    // on one thread, and the chunks of all parts, equal in bytes, divide evenly over the cores.
    std::array<PartPlan, kMaxLinearParts + 1> plan{};
    int64_t chunks = 0;
    for (size_t p = 0; p < parts.size(); ++p) {
        const LinearPart& part = parts[p];
        PartPlan& pp = plan[p];
        pp.w = static_cast<const uint8_t*>(part.w);
        pp.row_bytes = dtype_bytes(part.type, k).value_or(0);
        pp.kernel = dot_kernel(part.type, level);
        pp.first_chunk = chunks;
        if (via_sgemm(part.type, rows)) continue;  // multiplied after the fused parts
        if (pp.kernel == nullptr) {  // callers check vec_dot_supported(); never leave garbage
            const int64_t stride = part.out_stride > 0 ? part.out_stride : part.n_out;
            for (int64_t m = 0; m < rows && !part.accumulate; ++m)
                std::fill(part.out + m * stride, part.out + m * stride + part.n_out, 0.0f);
            continue;
        }
        pp.rows_kernel = rows >= kDotRows ? dot_rows_kernel(part.type, level) : nullptr;
        pp.tile_kernel = pp.rows_kernel ? dot_tile_kernel(part.type, level) : nullptr;
        pp.chunk_rows = std::max<int64_t>(
            1, 4096 / std::max<int64_t>(1, static_cast<int64_t>(pp.row_bytes) * rows));
        chunks += (part.n_out + pp.chunk_rows - 1) / pp.chunk_rows;
    }
    plan[parts.size()].first_chunk = chunks;
    const auto run = [&](int64_t begin, int64_t end) {
        size_t p = 0;
        while (begin < end) {
            while (plan[p + 1].first_chunk <= begin) ++p;
            const PartPlan& pp = plan[p];
            const int64_t stop = std::min(end, plan[p + 1].first_chunk);
            const int64_t n0 = (begin - pp.first_chunk) * pp.chunk_rows;
            const int64_t n1 = std::min(parts[p].n_out, (stop - pp.first_chunk) * pp.chunk_rows);
            multiply_rows(parts[p], pp, views, k, rows, n0, n1);
            begin = stop;
        }
    };
    // One activation row: the product streams its weights from memory once, best as one
    // contiguous range per thread, which threads that finish first take over from the back.
    if (rows == 1)
        run_in_shares(chunks, std::cref(run));
    else
        parallel_for(chunks, 1, std::cref(run), 4);
    for (const LinearPart& part : parts)
        if (via_sgemm(part.type, rows)) sgemm_part(part, k, x, rows);
}

Result<Tensor> linear(const Tensor& x_in, const Tensor& w, const Tensor* bias) {
    if (x_in.dtype() != DType::F32)
        return make_error("linear input must be f32, got {}", dtype_name(x_in.dtype()));
    if (w.rank() != 2 || x_in.rank() < 1)
        return make_error("linear of {} with weight {}", shape_string(x_in.shape()),
                          shape_string(w.shape()));
    const int64_t n_out = w.dim(0), k = w.dim(1);
    if (x_in.dim(-1) != k)
        return make_error("linear: input {} does not match weight {}", shape_string(x_in.shape()),
                          shape_string(w.shape()));
    if (!vec_dot_supported(w.dtype()))
        return make_error("linear: weights of type {} are not supported", dtype_name(w.dtype()));
    if (is_quantized(w.dtype()) && (k % dtype_info(w.dtype()).block_size != 0 || k % 32 != 0))
        return make_error("linear: row length {} is not a whole number of {} blocks", k,
                          dtype_name(w.dtype()));
    Tensor bias_f32;
    if (bias != nullptr) {
        if (bias->numel() != n_out)
            return make_error("linear: bias {} does not match {} outputs",
                              shape_string(bias->shape()), n_out);
        bias_f32 = bias->to_f32();
    }
    const Tensor x = x_in.contiguous();
    const int64_t rows = x.numel() / std::max<int64_t>(k, 1);
    Shape out_shape = x.shape();
    out_shape.back() = n_out;
    Tensor out = Tensor::empty(DType::F32, out_shape);
    const Tensor wc = w.contiguous();
    linear_rows(wc.dtype(), wc.raw(), n_out, k, x.f32(), rows, bias ? bias_f32.f32() : nullptr,
                out.mutable_f32());
    return out;
}

}  // namespace vantorel::ml
