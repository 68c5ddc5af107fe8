// Register-level helpers shared by the x86 kernel files (quant_kernels_avx2.cpp,
// quant_kernels_avx512.cpp). Everything here has internal linkage: each file compiles its
// own copy for its own instruction set, so no AVX-512 code can stand in for an AVX2 caller.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "ml/tensor/quant_kernels.h"

namespace vantorel::ml {
namespace {

inline float hsum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

inline int hsum_epi32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 1));
    return _mm_cvtsi128_si32(s);
}

// Eight int32 lanes, lane k = Σ u[4k..4k+3] * s[4k..4k+3] (u unsigned, s signed bytes).
inline __m256i dot_u8s8(__m256i u, __m256i s) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1));
}

// The same for two signed byte vectors.
inline __m256i dot_s8s8(__m256i a, __m256i b) {
    return dot_u8s8(_mm256_sign_epi8(a, a), _mm256_sign_epi8(b, a));
}

// The F16C conversion: exact, like f16_to_f32, without its branches.
inline float f16_at(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return _cvtsh_ss(h);
}

inline __m256i load256(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// 32 bytes, byte i = 0xFF where bit i of `bits` is set.
inline __m256i bytes_from_bits(uint32_t bits) {
    const __m256i shuf = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202,
                                           0x0101010101010101, 0x0000000000000000);
    __m256i b = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)), shuf);
    b = _mm256_or_si256(b, _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe));
    return _mm256_cmpeq_epi8(b, _mm256_set1_epi64x(-1));
}

// The 32 nibbles of 16 packed bytes in value order: low nibbles, then high nibbles.
inline __m256i nibbles_32(const uint8_t* p) {
    const __m128i qs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i mask = _mm_set1_epi8(0x0F);
    return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(qs, 4), mask), _mm_and_si128(qs, mask));
}

inline uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The eight 6-bit scales and mins of a Q4_K/Q5_K block (as unpack_k4_scales), one per byte
// of two 64-bit words. Kept in registers: byte stores followed by a vector load of the same
// bytes would stall on store forwarding once per block.
struct K4Scales {
    uint64_t sc, m;
    int scale(int g) const { return static_cast<int>((sc >> (8 * g)) & 0xFF); }
};

inline K4Scales k4_scales(const uint8_t* packed) {
    const uint32_t q0 = load_u32(packed), q1 = load_u32(packed + 4), q2 = load_u32(packed + 8);
    const uint32_t sc_lo = q0 & 0x3F3F3F3F, m_lo = q1 & 0x3F3F3F3F;
    const uint32_t sc_hi = (q2 & 0x0F0F0F0F) | (((q0 >> 6) & 0x03030303) << 4);
    const uint32_t m_hi = ((q2 >> 4) & 0x0F0F0F0F) | (((q1 >> 6) & 0x03030303) << 4);
    return {sc_lo | (uint64_t{sc_hi} << 32), m_lo | (uint64_t{m_hi} << 32)};
}

// Sixteen int16: each of the eight bytes of `m` twice (a 32-value group's weight for both
// of its 16-value activation sums).
inline __m256i k4_pairs(uint64_t m) {
    const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(m));
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(v, v));
}

// Eight int32 lanes of Σ u·s over a 32-value chunk, the low 16 values weighted by `lo` and
// the high 16 by `hi` (small integer group scales).
inline __m256i dot_scaled(__m256i u, __m256i s, int lo, int hi) {
    const __m256i w = _mm256_set_m128i(_mm_set1_epi16(static_cast<int16_t>(hi)),
                                       _mm_set1_epi16(static_cast<int16_t>(lo)));
    return _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), w);
}

// Lane i = d[i] · (c[2i]·bsum[2i] + c[2i+1]·bsum[2i+1]) over the sixteen 16-value groups
// of 256 activations: `c` holds sixteen int16 group weights (a format's mins or scales),
// `bsum` the activations' group sums and `d` their eight block scales.
inline __m256 group_terms(__m256i c, const int16_t* bsum, const float* d) {
    const __m256i s = _mm256_madd_epi16(c, load256(bsum));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(s), _mm256_loadu_ps(d));
}

// One 32-block of a format stored as value = d · (u − offset) or d · u + m (u unsigned):
// adds d·da·Σ u·a to acc and returns the block's term on the activation sum.
inline __m256 block32(__m256i u, const ActivationView& a, int64_t b, float d, __m256 acc) {
    const __m256i p = dot_u8s8(u, load256(a.q + 32 * b));
    return _mm256_fmadd_ps(_mm256_set1_ps(d * a.d[b]), _mm256_cvtepi32_ps(p), acc);
}

inline float block_sum(const ActivationView& a, int64_t b) {
    return a.d[b] * static_cast<float>(a.bsum[2 * b] + a.bsum[2 * b + 1]);
}

}  // namespace
}  // namespace vantorel::ml
