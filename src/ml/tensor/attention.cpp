#include "ml/tensor/attention.h"

#include <limits>
#include <vector>

#include "ml/tensor/blas.h"
#include "ml/tensor/ops.h"

namespace vantorel::ml {

Result<Tensor> attention(const Tensor& q_in, const Tensor& k_in, const Tensor& v_in,
                         const AttentionMask& mask, float scale) {
    for (const Tensor* t : {&q_in, &k_in, &v_in})
        if (t->dtype() != DType::F32 || t->rank() != 4)
            return make_error("attention needs f32 [B, H, L, D] tensors, got {} {}",
                              dtype_name(t->dtype()), shape_string(t->shape()));
    const int64_t b = q_in.dim(0), h = q_in.dim(1), lq = q_in.dim(2), d = q_in.dim(3);
    const int64_t hkv = k_in.dim(1), lk = k_in.dim(2), dv = v_in.dim(3);
    if (k_in.dim(0) != b || v_in.dim(0) != b || k_in.dim(3) != d || v_in.dim(1) != hkv ||
        v_in.dim(2) != lk)
        return make_error("attention shapes do not fit: q {} k {} v {}", shape_string(q_in.shape()),
                          shape_string(k_in.shape()), shape_string(v_in.shape()));
    if (hkv == 0 || h % hkv != 0)
        return make_error("attention: {} query heads do not group over {} key/value heads", h, hkv);
    if (!mask.key_padding.empty() && static_cast<int64_t>(mask.key_padding.size()) != b * lk)
        return make_error("attention: padding mask of {} values for {} keys",
                          mask.key_padding.size(), b * lk);
    const Tensor q = q_in.contiguous(), k = k_in.contiguous(), v = v_in.contiguous();
    Tensor out = Tensor::empty(DType::F32, {b, h, lq, dv});
    const int64_t group = h / hkv;
    const float neg_inf = -std::numeric_limits<float>::infinity();
    std::vector<float> scores(static_cast<size_t>(lq * lk));
    for (int64_t bi = 0; bi < b; ++bi) {
        for (int64_t hi = 0; hi < h; ++hi) {
            const int64_t kv = hi / group;
            const float* qp = q.f32() + (bi * h + hi) * lq * d;
            const float* kp = k.f32() + (bi * hkv + kv) * lk * d;
            const float* vp = v.f32() + (bi * hkv + kv) * lk * dv;
            sgemm(false, true, lq, lk, d, scale, qp, d, kp, d, 0.0f, scores.data(), lk);
            if (!mask.key_padding.empty() || mask.causal) {
                const float* pad = mask.key_padding.empty()
                                       ? nullptr
                                       : &mask.key_padding[static_cast<size_t>(bi * lk)];
                for (int64_t i = 0; i < lq; ++i)
                    for (int64_t j = 0; j < lk; ++j) {
                        const bool hidden =
                            (pad && pad[j] == 0.0f) || (mask.causal && j > i + mask.causal_offset);
                        if (hidden) scores[static_cast<size_t>(i * lk + j)] = neg_inf;
                    }
            }
            softmax_rows_inplace(scores.data(), lq, lk);
            sgemm(false, false, lq, dv, lk, 1.0f, scores.data(), lk, vp, dv, 0.0f,
                  out.mutable_f32() + (bi * h + hi) * lq * dv, dv);
        }
    }
    return out;
}

}  // namespace vantorel::ml
