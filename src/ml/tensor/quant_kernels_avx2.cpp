// AVX2/FMA versions of the kernels in quant_kernels.h. Q4_0, Q8_0, Q4_K and Q6_K (the
// formats of the 4-bit model files) have kernels that unpack their bits in registers; the
// other quantised formats are decoded block by block with the scalar decoder and then
// multiplied in registers.
#include <immintrin.h>

#include <cstring>

#include "ml/tensor/half.h"
#include "ml/tensor/quant.h"
#include "ml/tensor/quant_kernels.h"

namespace vantorel::ml {

namespace {

inline float hsum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Eight int32 lanes, lane k = Σ u[4k..4k+3] * s[4k..4k+3] (u unsigned, s signed bytes).
inline __m256i dot_u8s8(__m256i u, __m256i s) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1));
}

// The same for two signed byte vectors.
inline __m256i dot_s8s8(__m256i a, __m256i b) {
    return dot_u8s8(_mm256_sign_epi8(a, a), _mm256_sign_epi8(b, a));
}

inline float f16_at(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return f16_to_f32(h);
}

inline __m256i load256(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

float dot_q8_0(int64_t n, const uint8_t* w, const ActivationView& a) {
    __m256 acc = _mm256_setzero_ps();
    for (int64_t b = 0; b < n / 32; ++b, w += 34) {
        const __m256i p = dot_s8s8(load256(w + 2), load256(a.q + 32 * b));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(f16_at(w) * a.d[b]), _mm256_cvtepi32_ps(p), acc);
    }
    return hsum(acc);
}

float dot_q4_0(int64_t n, const uint8_t* w, const ActivationView& a) {
    __m256 acc = _mm256_setzero_ps();
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m256i eight = _mm256_set1_epi8(8);
    for (int64_t b = 0; b < n / 32; ++b, w += 18) {
        const __m128i qs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2));
        const __m128i lo = _mm_and_si128(qs, mask);
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(qs, 4), mask);
        const __m256i q = _mm256_sub_epi8(_mm256_set_m128i(hi, lo), eight);
        const __m256i p = dot_s8s8(q, load256(a.q + 32 * b));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(f16_at(w) * a.d[b]), _mm256_cvtepi32_ps(p), acc);
    }
    return hsum(acc);
}

void scales_k4(const uint8_t* q, uint8_t sc[8], uint8_t m[8]) {
    for (int j = 0; j < 4; ++j) {
        sc[j] = q[j] & 63;
        m[j] = q[j + 4] & 63;
        sc[j + 4] = static_cast<uint8_t>((q[j + 8] & 0xF) | ((q[j] >> 6) << 4));
        m[j + 4] = static_cast<uint8_t>((q[j + 8] >> 4) | ((q[j + 4] >> 6) << 4));
    }
}

float dot_q4_k(int64_t n, const uint8_t* w, const ActivationView& a) {
    __m256 acc = _mm256_setzero_ps();
    float mins = 0;
    const __m256i mask = _mm256_set1_epi8(0x0F);
    for (int64_t b = 0; b < n / 256; ++b, w += 144) {
        const float d = f16_at(w), dmin = f16_at(w + 2);
        uint8_t sc[8], m[8];
        scales_k4(w + 4, sc, m);
        const uint8_t* ql = w + 16;
        const int8_t* aq = a.q + 256 * b;
        const float* ad = a.d + 8 * b;
        const int16_t* bs = a.bsum + 16 * b;
        for (int j = 0; j < 4; ++j) {
            const __m256i q = load256(ql + 32 * j);
            const __m256i lo = _mm256_and_si256(q, mask);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), mask);
            const __m256i p0 = dot_u8s8(lo, load256(aq + 64 * j));
            const __m256i p1 = dot_u8s8(hi, load256(aq + 64 * j + 32));
            const int g0 = 2 * j, g1 = 2 * j + 1;
            acc = _mm256_fmadd_ps(_mm256_set1_ps(d * sc[g0] * ad[g0]), _mm256_cvtepi32_ps(p0), acc);
            acc = _mm256_fmadd_ps(_mm256_set1_ps(d * sc[g1] * ad[g1]), _mm256_cvtepi32_ps(p1), acc);
            mins += dmin * (m[g0] * ad[g0] * static_cast<float>(bs[2 * g0] + bs[2 * g0 + 1]) +
                            m[g1] * ad[g1] * static_cast<float>(bs[2 * g1] + bs[2 * g1 + 1]));
        }
    }
    return hsum(acc) - mins;
}

float dot_q6_k(int64_t n, const uint8_t* w, const ActivationView& a) {
    __m256 acc = _mm256_setzero_ps();
    float corr = 0;
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i m30 = _mm256_set1_epi8(0x30);
    for (int64_t b = 0; b < n / 256; ++b, w += 210) {
        const int8_t* sc = reinterpret_cast<const int8_t*>(w + 192);
        const float d = f16_at(w + 208);
        for (int h = 0; h < 2; ++h) {
            const __m256i ql0 = load256(w + 64 * h);
            const __m256i ql1 = load256(w + 64 * h + 32);
            const __m256i qh = load256(w + 128 + 32 * h);
            __m256i q[4];
            q[0] = _mm256_or_si256(_mm256_and_si256(ql0, m4),
                                   _mm256_and_si256(_mm256_slli_epi16(qh, 4), m30));
            q[1] = _mm256_or_si256(_mm256_and_si256(ql1, m4),
                                   _mm256_and_si256(_mm256_slli_epi16(qh, 2), m30));
            q[2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), m4),
                                   _mm256_and_si256(qh, m30));
            q[3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), m4),
                                   _mm256_and_si256(_mm256_srli_epi16(qh, 2), m30));
            for (int c = 0; c < 4; ++c) {
                const int64_t base = 256 * b + 128 * h + 32 * c;  // first value of the chunk
                const int g0 = 8 * h + 2 * c, g1 = g0 + 1;
                const float da = a.d[base / 32];
                const __m256i p = dot_u8s8(q[c], load256(a.q + base));
                const __m256 s =
                    _mm256_set_m128(_mm_set1_ps(d * sc[g1] * da), _mm_set1_ps(d * sc[g0] * da));
                acc = _mm256_fmadd_ps(s, _mm256_cvtepi32_ps(p), acc);
                corr += 32.0f * d * da *
                        (sc[g0] * static_cast<float>(a.bsum[base / 16]) +
                         sc[g1] * static_cast<float>(a.bsum[base / 16 + 1]));
            }
        }
    }
    return hsum(acc) - corr;
}

// Any other quantised format: scalar decode, vector products.
float dot_decoded(DType type, int64_t n, const uint8_t* w, const ActivationView& a) {
    const DTypeInfo& info = dtype_info(type);
    DecodedBlock blk;
    __m256 acc = _mm256_setzero_ps();
    float bias = 0;
    for (int64_t i = 0; i < n; i += info.block_size, w += info.block_bytes) {
        decode_block(type, w, blk);
        for (int c = 0; c < blk.n / 32; ++c) {
            const int64_t base = i + 32 * c;
            const float da = a.d[base / 32];
            const __m256i p = dot_s8s8(load256(blk.q + 32 * c), load256(a.q + base));
            const int g0 = 2 * c, g1 = g0 + 1;
            const __m256 s =
                _mm256_set_m128(_mm_set1_ps(blk.scale[g1] * da), _mm_set1_ps(blk.scale[g0] * da));
            acc = _mm256_fmadd_ps(s, _mm256_cvtepi32_ps(p), acc);
            bias += da * (blk.bias[g0] * static_cast<float>(a.bsum[base / 16]) +
                          blk.bias[g1] * static_cast<float>(a.bsum[base / 16 + 1]));
        }
    }
    return hsum(acc) + bias;
}

float dot_float(DType type, int64_t n, const uint8_t* w, const float* x) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    int64_t i = 0;
    auto load = [&](int64_t k) -> __m256 {
        if (type == DType::F32) return _mm256_loadu_ps(reinterpret_cast<const float*>(w) + k);
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * k));
        if (type == DType::F16) return _mm256_cvtph_ps(h);
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    };
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(load(i), _mm256_loadu_ps(x + i), acc0);
        acc1 = _mm256_fmadd_ps(load(i + 8), _mm256_loadu_ps(x + i + 8), acc1);
    }
    for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(load(i), _mm256_loadu_ps(x + i), acc0);
    float sum = hsum(_mm256_add_ps(acc0, acc1));
    if (i < n) {
        float tail[8];
        const size_t es = dtype_info(type).block_bytes;
        dequantize_row(type, w + static_cast<size_t>(i) * es, tail, n - i);
        for (int64_t j = 0; j < n - i; ++j) sum += tail[j] * x[i + j];
    }
    return sum;
}

}  // namespace

float vec_dot_avx2(DType type, int64_t n, const uint8_t* w, const ActivationView& act) {
    switch (type) {
        case DType::Q8_0:
            return dot_q8_0(n, w, act);
        case DType::Q4_0:
            return dot_q4_0(n, w, act);
        case DType::Q4_K:
            return dot_q4_k(n, w, act);
        case DType::Q6_K:
            return dot_q6_k(n, w, act);
        case DType::F32:
        case DType::F16:
        case DType::BF16:
            return dot_float(type, n, w, act.x);
        default:
            return dot_decoded(type, n, w, act);
    }
}

}  // namespace vantorel::ml
