#include "ml/tensor/linear.h"

#include <algorithm>
#include <vector>

#include "ml/tensor/blas.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tensor/quant_kernels.h"

namespace vantorel::ml {

namespace {

// Below this many activation rows, half-precision weights go through the fused kernels;
// above it they are widened once and multiplied by sgemm.
constexpr int64_t kHalfSgemmRows = 16;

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
    if (needs_quantized_activations(type)) act.prepare(x, rows, k, type);
    const size_t row_bytes = dtype_bytes(type, k).value_or(0);
    const KernelLevel level = best_kernel_level();
    const DotKernel kernel = dot_kernel(type, level);
    if (kernel == nullptr) {  // callers check vec_dot_supported(); never leave garbage
        std::fill(out, out + rows * n_out, 0.0f);
        return;
    }
    const auto* base = static_cast<const uint8_t*>(w);
    // A few KB of weights at least per grain, so that tiny products stay on one thread, but
    // fine enough that the parts of a decoding step's products divide evenly over the cores.
    const int64_t grain =
        std::max<int64_t>(1, 4096 / std::max<int64_t>(1, static_cast<int64_t>(row_bytes) * rows));
    std::vector<ActivationView> views(static_cast<size_t>(rows));
    for (int64_t m = 0; m < rows; ++m) {
        if (needs_quantized_activations(type))
            views[static_cast<size_t>(m)] = act.row(m);
        else
            views[static_cast<size_t>(m)].x = x + m * k;
    }
    // Many activation rows: each weight row, unpacked once, meets kDotRows of them at a time.
    const DotRowsKernel rows_kernel = rows >= kDotRows ? dot_rows_kernel(type, level) : nullptr;
    // One activation row: the product streams its weights from memory once, best as one
    // contiguous range per thread.
    const int parts_per_thread = rows == 1 ? 1 : 4;
    parallel_for(
        n_out, grain,
        [&](int64_t begin, int64_t end) {
            float four[kDotRows];
            for (int64_t n = begin; n < end; ++n) {
                const uint8_t* wrow = base + static_cast<size_t>(n) * row_bytes;
                const float b = bias ? bias[n] : 0.0f;
                int64_t m = 0;
                if (rows_kernel != nullptr) {
                    for (; m + kDotRows <= rows; m += kDotRows) {
                        rows_kernel(k, wrow, views.data() + m, four);
                        for (int r = 0; r < kDotRows; ++r) out[(m + r) * n_out + n] = four[r] + b;
                    }
                }
                for (; m < rows; ++m)
                    out[m * n_out + n] = kernel(k, wrow, views[static_cast<size_t>(m)]) + b;
            }
        },
        parts_per_thread);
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
    const float* b = bias ? bias_f32.f32() : nullptr;

    Tensor w_f32;
    if (wc.dtype() == DType::F32) {
        w_f32 = wc;
    } else if ((wc.dtype() == DType::F16 || wc.dtype() == DType::BF16) && rows >= kHalfSgemmRows) {
        w_f32 = wc.to_f32();
    }
    if (w_f32.defined()) {
        float* o = out.mutable_f32();
        if (b != nullptr) {
            parallel_for(rows, 64, [&](int64_t begin, int64_t end) {
                for (int64_t m = begin; m < end; ++m) std::copy(b, b + n_out, o + m * n_out);
            });
        }
        sgemm(false, true, rows, n_out, k, 1.0f, x.f32(), k, w_f32.f32(), k, b ? 1.0f : 0.0f, o,
              n_out);
        return out;
    }
    linear_rows(wc.dtype(), wc.raw(), n_out, k, x.f32(), rows, b, out.mutable_f32());
    return out;
}

}  // namespace vantorel::ml
