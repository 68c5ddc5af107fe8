#include "ml/tensor/attention.h"

#include <immintrin.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "ml/tensor/blas.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tensor/ops.h"
#include "ml/tensor/scratch.h"

namespace vantorel::ml {

namespace {

// Query heads × cached positions × head dimension below which one query's attention runs on
// the calling thread: about 64K multiply-adds over keys and values, a microsecond or two,
// what handing the heads to the pool and waiting for them costs.
constexpr int64_t kInlineCacheValues = 1 << 15;

// Where one (batch, head) pair reads and writes: row-major blocks with their row strides.
struct HeadView {
    const float* q;
    int64_t ldq;
    const float* k;
    int64_t ldk;
    const float* v;
    int64_t ldv;
    float* out;
    int64_t ldo;
    const float* pad;  // lk key flags (0 = hidden), or null
};

// softmax(q·kᵀ · scale + mask) · v for one head; `scores` holds lq × lk floats.
void attend(const HeadView& h, int64_t lq, int64_t lk, int64_t d, int64_t dv, bool causal,
            int64_t causal_offset, float scale, float* scores) {
    sgemm(false, true, lq, lk, d, scale, h.q, h.ldq, h.k, h.ldk, 0.0f, scores, lk);
    if (h.pad != nullptr || causal) {
        const float neg_inf = -std::numeric_limits<float>::infinity();
        for (int64_t i = 0; i < lq; ++i) {
            float* row = scores + i * lk;
            if (h.pad != nullptr)
                for (int64_t j = 0; j < lk; ++j)
                    if (h.pad[j] == 0.0f) row[j] = neg_inf;
            if (causal)
                for (int64_t j = std::max<int64_t>(0, i + causal_offset + 1); j < lk; ++j)
                    row[j] = neg_inf;
        }
    }
    softmax_rows_inplace(scores, lq, lk);
    sgemm(false, false, lq, dv, lk, 1.0f, scores, lk, h.v, h.ldv, 0.0f, h.out, h.ldo);
}

// Runs `view(pair)` for every (batch, head) pair over the compute pool, the scores in a
// buffer of the thread running the part.
template <typename ViewFn>
void attend_all(int64_t pairs, int64_t lq, int64_t lk, int64_t d, int64_t dv, bool causal,
                int64_t causal_offset, float scale, const ViewFn& view) {
    parallel_for(pairs, 1, [&](int64_t begin, int64_t end) {
        Scratch scores(static_cast<size_t>(lq * lk));
        for (int64_t p = begin; p < end; ++p) {
            HeadView h = view(p);
            // A padding mask that hides no key changes nothing.
            if (h.pad != nullptr && std::find(h.pad, h.pad + lk, 0.0f) == h.pad + lk)
                h.pad = nullptr;
            attend(h, lq, lk, d, dv, causal, causal_offset, scale, scores.data());
        }
    });
}

// A score buffer of at least `n` floats, kept by the calling thread for its next heads. A
// decoding step asks for one more score each time; the buffer grows with room to spare (and
// starts at a whole context's worth of short prompts), so steps do not reallocate it.
float* score_buffer(int64_t n) {
    thread_local std::vector<float> scores;
    const auto want = static_cast<size_t>(n);
    if (scores.size() < want) scores.resize(std::max({want, 2 * scores.size(), size_t{4096}}));
    return scores.data();
}

inline float hsum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

float dot(const float* a, const float* b, int64_t n) {
    __m256 acc = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
    float s = hsum(acc);
    for (; i < n; ++i) s += a[i] * b[i];
    return s;
}

// One query against t keys and values (rows of d floats): scores, softmax, weighted sum.
// Four keys at a time share each load of the query; their four sums are reduced together.
void attend_one(const float* q, const float* k, const float* v, int64_t t, int64_t d, float scale,
                float* scores, float* out) {
    const int64_t d8 = d / 8 * 8;
    int64_t j = 0;
    for (; j + 4 <= t; j += 4) {
        const float* k0 = k + j * d;
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int64_t i = 0; i < d8; i += 8) {
            const __m256 qv = _mm256_loadu_ps(q + i);
            a0 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k0 + i), a0);
            a1 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k0 + d + i), a1);
            a2 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k0 + 2 * d + i), a2);
            a3 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k0 + 3 * d + i), a3);
        }
        const __m256 s = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
        __m128 four = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
        for (int64_t i = d8; i < d; ++i)
            four = _mm_add_ps(
                four, _mm_mul_ps(_mm_set1_ps(q[i]),
                                 _mm_setr_ps(k0[i], k0[d + i], k0[2 * d + i], k0[3 * d + i])));
        _mm_storeu_ps(scores + j, _mm_mul_ps(four, _mm_set1_ps(scale)));
    }
    for (; j < t; ++j) scores[j] = dot(q, k + j * d, d) * scale;
    softmax_rows_inplace(scores, 1, t);
    // The weighted sum of the values, up to 64 outputs at a time held in registers over every
    // key (a sum kept in memory would wait on its own store at each key). Each output takes
    // the same multiply-adds in the same order as below, from zero.
    constexpr int64_t kHeld = 8;
    if (d % 8 == 0) {
        for (int64_t c = 0; c < d; c += 8 * kHeld) {
            const int64_t held = std::min<int64_t>(kHeld, (d - c) / 8);
            __m256 acc[kHeld];
            for (int64_t u = 0; u < kHeld; ++u) acc[u] = _mm256_setzero_ps();
            for (j = 0; j < t; ++j) {
                const __m256 p = _mm256_set1_ps(scores[j]);
                const float* vj = v + j * d + c;
#pragma GCC unroll 8
                for (int64_t u = 0; u < kHeld; ++u)
                    if (u < held) acc[u] = _mm256_fmadd_ps(p, _mm256_loadu_ps(vj + 8 * u), acc[u]);
            }
            for (int64_t u = 0; u < held; ++u) _mm256_storeu_ps(out + c + 8 * u, acc[u]);
        }
        return;
    }
    std::fill(out, out + d, 0.0f);
    for (j = 0; j < t; ++j) {
        const __m256 p = _mm256_set1_ps(scores[j]);
        const float* vj = v + j * d;
        int64_t i = 0;
        for (; i < d8; i += 8)
            _mm256_storeu_ps(out + i,
                             _mm256_fmadd_ps(p, _mm256_loadu_ps(vj + i), _mm256_loadu_ps(out + i)));
        for (; i < d; ++i) out[i] += scores[j] * vj[i];
    }
}

}  // namespace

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
    float* po = out.mutable_f32();
    attend_all(b * h, lq, lk, d, dv, mask.causal, mask.causal_offset, scale, [&](int64_t p) {
        const int64_t bi = p / h, hi = p % h, kv = hi / group;
        return HeadView{q.f32() + p * lq * d,
                        d,
                        k.f32() + (bi * hkv + kv) * lk * d,
                        d,
                        v.f32() + (bi * hkv + kv) * lk * dv,
                        dv,
                        po + p * lq * dv,
                        dv,
                        mask.key_padding.empty() ? nullptr : &mask.key_padding[bi * lk]};
    });
    return out;
}

void packed_self_attention_rows(const float* qkv, int64_t ld_qkv, int64_t batch, int64_t len,
                                int64_t heads, int64_t d, const float* key_padding, bool causal,
                                float scale, float* out, int64_t ld_out) {
    const int64_t width = heads * d;
    attend_all(batch * heads, len, len, d, d, causal, 0, scale, [&](int64_t p) {
        const int64_t bi = p / heads, hi = p % heads;
        const float* rows = qkv + bi * len * ld_qkv + hi * d;
        return HeadView{rows,
                        ld_qkv,
                        rows + width,
                        ld_qkv,
                        rows + 2 * width,
                        ld_qkv,
                        out + bi * len * ld_out + hi * d,
                        ld_out,
                        key_padding == nullptr ? nullptr : key_padding + bi * len};
    });
}

Result<Tensor> packed_self_attention(const Tensor& qkv, int64_t batch, int64_t heads,
                                     std::span<const float> key_padding, float scale) {
    if (qkv.dtype() != DType::F32 || qkv.rank() != 2 || batch <= 0 || heads <= 0 ||
        qkv.dim(0) % batch != 0 || qkv.dim(1) % (3 * heads) != 0)
        return make_error("packed self-attention of {} {} for {} sequences and {} heads",
                          dtype_name(qkv.dtype()), shape_string(qkv.shape()), batch, heads);
    const int64_t len = qkv.dim(0) / batch, width = qkv.dim(1) / 3, d = width / heads;
    if (!key_padding.empty() && static_cast<int64_t>(key_padding.size()) != batch * len)
        return make_error("packed self-attention: padding mask of {} values for {} keys",
                          key_padding.size(), batch * len);
    const Tensor x = qkv.contiguous();
    Tensor out = Tensor::empty(DType::F32, {batch * len, width});
    packed_self_attention_rows(x.f32(), 3 * width, batch, len, heads, d,
                               key_padding.empty() ? nullptr : key_padding.data(), false, scale,
                               out.mutable_f32(), width);
    return out;
}

Status cached_attention(const float* q, int64_t q_stride, int64_t len, int64_t heads,
                        const KvCache& cache, float scale, float* out, int64_t out_stride) {
    const int64_t hkv = cache.heads(), d = cache.head_dim(), total = cache.size();
    if (hkv <= 0 || heads <= 0 || heads % hkv != 0)
        return make_error("attention: {} query heads do not group over {} key/value heads", heads,
                          hkv);
    if (len <= 0 || len > total)
        return make_error("attention of {} new positions over a cache of {}", len, total);
    const int64_t group = heads / hkv, offset = total - len;
    if (len == 1) {
        const auto part = [&](int64_t begin, int64_t end) {
            float* scores = score_buffer(total);
            for (int64_t h = begin; h < end; ++h)
                attend_one(q + h * d, cache.keys(h / group), cache.values(h / group), total, d,
                           scale, scores, out + h * d);
        };
        // A short cache is read faster by one thread than it takes to hand the heads out.
        if (heads * total * d <= kInlineCacheValues)
            part(0, heads);
        else
            parallel_for(heads, 1, std::cref(part));
        return ok_status();
    }
    attend_all(heads, len, total, d, d, true, offset, scale, [&](int64_t h) {
        return HeadView{
            q + h * d,  q_stride, cache.keys(h / group), d, cache.values(h / group), d, out + h * d,
            out_stride, nullptr};
    });
    return ok_status();
}

}  // namespace vantorel::ml
