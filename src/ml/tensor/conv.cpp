/*
 * Convolution is turned into one matrix product per image. After the shape checks, conv2d lays
 * every kernel-sized patch of the image out as a column of `col`, one row per kernel tap. It then
 * multiplies the weights, seen as an O by C*KH*KW matrix, by that buffer, which is allocated once
 * and refilled for each image.
 */
#include "ml/tensor/conv.h"

#include <vector>

#include "ml/tensor/blas.h"

namespace vantorel::ml {

Result<Tensor> conv2d(const Tensor& x_in, const Tensor& w_in, const Tensor* bias, Conv2dParams p) {
    if (x_in.dtype() != DType::F32 || x_in.rank() != 4 || w_in.rank() != 4)
        return make_error(
            "conv2d needs f32 [N, C, H, W] input and [O, C, KH, KW] weights, got {} "
            "and {}",
            shape_string(x_in.shape()), shape_string(w_in.shape()));
    const int64_t n = x_in.dim(0), c = x_in.dim(1), h = x_in.dim(2), wd = x_in.dim(3);
    const int64_t o = w_in.dim(0), kh = w_in.dim(2), kw = w_in.dim(3);
    if (w_in.dim(1) != c)
        return make_error("conv2d: {} input channels, weights expect {}", c, w_in.dim(1));
    if (p.stride < 1 || p.padding < 0) return make_error("conv2d: invalid stride or padding");
    if (h + 2 * p.padding < kh || wd + 2 * p.padding < kw)
        return make_error("conv2d: kernel larger than the padded input");
    if (bias && bias->numel() != o) return make_error("conv2d: bias does not match {} outputs", o);
    // Both differences are non-negative after the check above, so the division rounds down and
    // each size is at least 1. With h = 5, kh = 3, padding 1 and stride 2, oh is (5 + 2 - 3) / 2 +
    // 1 = 3.
    const int64_t oh = (h + 2 * p.padding - kh) / p.stride + 1;
    const int64_t ow = (wd + 2 * p.padding - kw) / p.stride + 1;
    // The loops below index raw pointers with plain row-major arithmetic, which needs the values
    // packed without gaps.
    const Tensor x = x_in.contiguous();
    const Tensor w = w_in.to_f32();
    const Tensor b = bias ? bias->to_f32() : Tensor();
    Tensor out = Tensor::empty(DType::F32, {n, o, oh, ow});
    const int64_t patch = c * kh * kw, cols = oh * ow;
    std::vector<float> col(static_cast<size_t>(patch * cols));
    for (int64_t img = 0; img < n; ++img) {
        const float* src = x.f32() + img * c * h * wd;
        // col[(ci, ki, kj), (y, x)] = input value under that kernel tap (0 outside).
        for (int64_t ci = 0; ci < c; ++ci)
            for (int64_t ki = 0; ki < kh; ++ki)
                for (int64_t kj = 0; kj < kw; ++kj) {
                    float* row = col.data() + ((ci * kh + ki) * kw + kj) * cols;
                    for (int64_t y = 0; y < oh; ++y) {
                        // With padding 1 and stride 2, output row 0 and tap 0 give iy = -1, a
                        // padding row that reads as 0; output row 1 gives iy = 1.
                        const int64_t iy = y * p.stride - p.padding + ki;
                        for (int64_t xx = 0; xx < ow; ++xx) {
                            const int64_t ix = xx * p.stride - p.padding + kj;
                            row[y * ow + xx] = (iy >= 0 && iy < h && ix >= 0 && ix < wd)
                                                   ? src[(ci * h + iy) * wd + ix]
                                                   : 0.0f;
                        }
                    }
                }
        float* dst = out.mutable_f32() + img * o * cols;
        // Each output row is first filled with its channel's bias, and beta 1 makes sgemm add the
        // product to it. Without a bias, beta 0 makes the product alone the result.
        if (bias) {
            for (int64_t oc = 0; oc < o; ++oc)
                for (int64_t i = 0; i < cols; ++i) dst[oc * cols + i] = b.f32()[oc];
        }
        sgemm(false, false, o, cols, patch, 1.0f, w.f32(), patch, col.data(), cols,
              bias ? 1.0f : 0.0f, dst, cols);
    }
    return out;
}

}  // namespace vantorel::ml
