// 2-d convolution (the patch embedding of vision encoders) as im2col followed by one sgemm
// per image. Inputs are read only. Safe from any thread.
#pragma once

#include "core/result.h"
#include "ml/tensor/tensor.h"

namespace vantorel::ml {

struct Conv2dParams {
    int64_t stride = 1;
    int64_t padding = 0;  // zeros on every side
};

// x [N, C, H, W] (F32), w [O, C, KH, KW] (any float dtype), bias [O] optional; the result is
// [N, O, (H + 2p - KH) / s + 1, (W + 2p - KW) / s + 1].
Result<Tensor> conv2d(const Tensor& x, const Tensor& w, const Tensor* bias, Conv2dParams p);

}  // namespace vantorel::ml
