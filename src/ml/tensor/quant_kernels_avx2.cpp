// AVX2/FMA versions of the kernels in quant_kernels.h: every format unpacks its bits in
// registers and multiplies them with the 8-bit activations as unsigned × signed bytes; a
// format's offset or min becomes a term on the activations' group sums.
#include <immintrin.h>

#include <cstring>

#include "ml/tensor/half.h"
#include "ml/tensor/quant.h"
#include "ml/tensor/quant_kernels.h"
#include "ml/tensor/quant_kernels_x86.h"

namespace vantorel::ml {

namespace {

// The kernels below with a row template take R activation rows against one weight row:
// the weights are unpacked once, and each row's sums run exactly as with R = 1, the one-row
// kernel, so the results do not depend on how many rows are multiplied at once.

template <int R>
void dot_q8_0(int64_t n, const uint8_t* w, const ActivationView* a, float* out) {
    // A block is 34 bytes: a half-precision scale and 32 signed values. Each activation row keeps
    // eight float lanes that are added together only at the end.
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int64_t b = 0; b < n / 32; ++b, w += 34) {
        const __m256i q = load256(w + 2);
        // The byte product wants an unsigned left operand, so the weight's sign moves to the
        // activation: |q| times (a with the sign of q) equals q·a. For q = -3 and a = 5 that is 3
        // · -5 = -15. A weight of -128 becomes 0x80, which reads as 128 unsigned, so it is right
        // too.
        const __m256i mag = _mm256_sign_epi8(q, q);
        const float d = f16_at(w);
        for (int r = 0; r < R; ++r) {
            // Negates the activation where the weight is negative and clears it where the weight
            // is 0. Activations lie in -127..127, so the negation can't overflow.
            const __m256i p = dot_u8s8(mag, _mm256_sign_epi8(load256(a[r].q + 32 * b), q));
            // The integer sums turn into floats block by block, because every block pair has its
            // own product of scales.
            acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(d * a[r].d[b]), _mm256_cvtepi32_ps(p), acc[r]);
        }
    }
    for (int r = 0; r < R; ++r) out[r] = hsum(acc[r]);
}

template <int R>
void dot_q4_0(int64_t n, const uint8_t* w, const ActivationView* a, float* out) {
    // A block is 18 bytes: a half-precision scale, then 16 bytes whose low nibbles are values 0 to
    // 15 and whose high nibbles are values 16 to 31.
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m256i eight = _mm256_set1_epi8(8);
    for (int64_t b = 0; b < n / 32; ++b, w += 18) {
        const __m128i qs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2));
        const __m128i lo = _mm_and_si128(qs, mask);
        // There is no shift on single bytes, so 16-bit lanes are shifted and the mask removes the
        // bits that came in from the neighbouring byte.
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(qs, 4), mask);
        // Brings the stored 0..15 to -8..7. The result is signed, so the products need the same
        // move of the sign as in dot_q8_0.
        const __m256i q = _mm256_sub_epi8(_mm256_set_m128i(hi, lo), eight);
        const __m256i mag = _mm256_sign_epi8(q, q);
        const float d = f16_at(w);
        for (int r = 0; r < R; ++r) {
            const __m256i p = dot_u8s8(mag, _mm256_sign_epi8(load256(a[r].q + 32 * b), q));
            acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(d * a[r].d[b]), _mm256_cvtepi32_ps(p), acc[r]);
        }
    }
    for (int r = 0; r < R; ++r) out[r] = hsum(acc[r]);
}

float dot_q4_1(int64_t n, const uint8_t* w, const ActivationView& a) {
    // A block is 20 bytes: scale, min and 16 bytes of nibbles, with value = scale·u + min. The
    // nibbles stay unsigned and need no sign handling; the min is the same for the whole block, so
    // its share is the min times the block's activation sum.
    __m256 acc = _mm256_setzero_ps();
    float bias = 0;
    for (int64_t b = 0; b < n / 32; ++b, w += 20) {
        acc = block32(nibbles_32(w + 4), a, b, f16_at(w), acc);
        bias += f16_at(w + 2) * block_sum(a, b);
    }
    return hsum(acc) + bias;
}

// Q5_0 and Q5_1: the fifth bits come from a 32-bit mask, bit i for value i.
inline __m256i q5_values(const uint8_t* qh, const uint8_t* qs) {
    // Each mask bit becomes a byte in which only 0x10 is kept, worth 16. A nibble of 5 whose bit
    // is set gives 21.
    const __m256i high = _mm256_and_si256(bytes_from_bits(load_u32(qh)), _mm256_set1_epi8(0x10));
    return _mm256_or_si256(nibbles_32(qs), high);
}

// Q5_0, and Q5_0G (kGrouped) with each block of a group unpacked from the group's nibbles:
// the same values and the same sums block by block, so both give the same bits.
template <int R, bool kGrouped = false>
void dot_q5_0(int64_t n, const uint8_t* w, const ActivationView* a, float* out) {
    // The five-bit values are multiplied as unsigned 0..31 although they stand for u - 16. Since
    // Σ(u - 16)·x = Σu·x - 16·Σx, offset gathers the scaled activation sums and the 16 is taken
    // off once at the end.
    __m256 acc[R];
    float offset[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps(), offset[r] = 0;
    // Both loops below add their blocks through this one step, so grouped and plain rows
    // accumulate in the same order.
    const auto add = [&](int64_t b, float d, __m256i u) {
        for (int r = 0; r < R; ++r) {
            acc[r] = block32(u, a[r], b, d, acc[r]);
            offset[r] += d * block_sum(a[r], b);
        }
    };
    const int64_t blocks = n / 32;
    int64_t b = 0;
    if constexpr (kGrouped)
        for (; b + kQ5GroupBlocks <= blocks; b += kQ5GroupBlocks, w += kQ5GroupBytes)
            for (int j = 0; j < 4; ++j) {
                // A group holds 64 bytes of nibbles, four 32-bit masks from byte 64 and four
                // scales from byte 80. Blocks 0 and 1 are the low nibbles of the first and second
                // 32 bytes, blocks 2 and 3 the high ones: j = 3 reads from w + 32 and shifts by 4.
                const __m256i nibbles =
                    _mm256_and_si256(_mm256_srli_epi16(load256(w + 32 * (j % 2)), 4 * (j / 2)),
                                     _mm256_set1_epi8(0x0F));
                const __m256i high = _mm256_and_si256(bytes_from_bits(load_u32(w + 64 + 4 * j)),
                                                      _mm256_set1_epi8(0x10));
                add(b + j, f16_at(w + 80 + 2 * j), _mm256_or_si256(nibbles, high));
            }
    // Takes every block of a plain row, and in a grouped row those after the last full group: with
    // 160 values, b starts here at 4 and one block remains.
    for (; b < blocks; ++b, w += 22) add(b, f16_at(w), q5_values(w + 2, w + 6));
    for (int r = 0; r < R; ++r) out[r] = hsum(acc[r]) - 16.0f * offset[r];
}

float dot_q5_1(int64_t n, const uint8_t* w, const ActivationView& a) {
    // A block is 24 bytes: scale, min, the 32-bit mask of fifth bits and 16 bytes of nibbles. The
    // min enters as in dot_q4_1, so no 16 has to come off.
    __m256 acc = _mm256_setzero_ps();
    float bias = 0;
    for (int64_t b = 0; b < n / 32; ++b, w += 24) {
        acc = block32(q5_values(w + 4, w + 8), a, b, f16_at(w), acc);
        bias += f16_at(w + 2) * block_sum(a, b);
    }
    return hsum(acc) + bias;
}

// Q2_K: 2-bit values, four to a byte; the 32 bytes of each half-block hold 4 chunks of 32
// values (one per bit pair), each chunk two groups of 16 with 4-bit scale and min.
float dot_q2_k(int64_t n, const uint8_t* w, const ActivationView& a) {
    // A block is 84 bytes: 16 bytes with a group's scale in the low nibble and its min in the high
    // one, 64 bytes of values, then d and dmin. A value is d·scale·u - dmin·min, and the two parts
    // are summed apart.
    __m256 acc = _mm256_setzero_ps(), mins = _mm256_setzero_ps();
    const __m256i m3 = _mm256_set1_epi8(3);
    for (int64_t b = 0; b < n / 256; ++b, w += 84) {
        const uint8_t* sc = w;
        const float d = f16_at(w + 80), dmin = f16_at(w + 82);
        const int8_t* aq = a.q + 256 * b;
        const float* ad = a.d + 8 * b;
        __m256 sum = _mm256_setzero_ps();
        for (int h = 0; h < 2; ++h) {
            const __m256i q = load256(w + 16 + 32 * h);
            for (int s = 0; s < 4; ++s) {
                // With h = 1 and s = 2, g is 12: the chunk covers values 192 to 223, which is
                // activation block 6.
                const int g = 8 * h + 2 * s;
                const __m256i u = _mm256_and_si256(_mm256_srli_epi16(q, 2 * s), m3);
                // The chunk's first 16 values take the scale of group g and the last 16 that of g
                // + 1, while all 32 share one activation scale.
                const __m256i p =
                    dot_scaled(u, load256(aq + 32 * (4 * h + s)), sc[g] & 0xF, sc[g + 1] & 0xF);
                sum = _mm256_fmadd_ps(_mm256_set1_ps(ad[4 * h + s]), _mm256_cvtepi32_ps(p), sum);
            }
        }
        // d is common to the block, so it is applied once to the block's sum and not to each
        // chunk.
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), sum, acc);
        const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sc));
        // Takes the mins from the high nibbles and widens them to 16 bits, to be paired with the
        // 16-bit activation sums.
        const __m256i m =
            _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(packed, 4), _mm_set1_epi8(0x0F)));
        mins = _mm256_fmadd_ps(_mm256_set1_ps(dmin), group_terms(m, a.bsum + 16 * b, ad), mins);
    }
    return hsum(acc) - hsum(mins);
}

// Q3_K: 2 low bits as in Q2_K plus a high bit from a 32-byte mask (bit 4h+s of byte l for
// value l of chunk s of half h); a clear high bit means 4 less. Values are taken as
// u = low + 4·high in 0..7 and the 4 comes off through the group sums.
float dot_q3_k(int64_t n, const uint8_t* w, const ActivationView& a) {
    // A block is 110 bytes: the 32-byte mask of high bits, 64 bytes of low bits, 12 bytes of
    // packed scales and d. It has no mins; the second accumulator serves the offset of 4.
    __m256 acc = _mm256_setzero_ps(), offs = _mm256_setzero_ps();
    const __m256i m3 = _mm256_set1_epi8(3), four = _mm256_set1_epi8(4);
    for (int64_t b = 0; b < n / 256; ++b, w += 110) {
        uint8_t raw[16];
        unpack_q3k_scales(w + 96, raw);
        int16_t sc[16];
        // Scales are stored 32 too high and become signed here, so a raw 20 means -12. The offset
        // sum below must use these same signed scales.
        for (int g = 0; g < 16; ++g) sc[g] = static_cast<int16_t>(raw[g] - 32);
        const float d = f16_at(w + 108);
        const __m256i hm = load256(w);
        const int8_t* aq = a.q + 256 * b;
        const float* ad = a.d + 8 * b;
        __m256 sum = _mm256_setzero_ps();
        for (int h = 0; h < 2; ++h) {
            const __m256i q = load256(w + 32 + 32 * h);
            for (int s = 0; s < 4; ++s) {
                const int g = 8 * h + 2 * s;
                const __m256i bit = _mm256_set1_epi8(static_cast<char>(1 << (4 * h + s)));
                // The comparison fills a byte with ones where the bit is set, and the final mask
                // turns that into 4. For h = 1 and s = 3 the tested bit is 128.
                const __m256i high =
                    _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(hm, bit), bit), four);
                // Low bits fill bits 0 and 1 and the high bit is bit 2, so OR acts as addition.
                // Low bits 1 with a clear high bit give u = 1, which stands for -3 once the 4 is
                // off.
                const __m256i u =
                    _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q, 2 * s), m3), high);
                const __m256i p = dot_scaled(u, load256(aq + 32 * (4 * h + s)), sc[g], sc[g + 1]);
                sum = _mm256_fmadd_ps(_mm256_set1_ps(ad[4 * h + s]), _mm256_cvtepi32_ps(p), sum);
            }
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), sum, acc);
        const __m256i scv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sc));
        offs = _mm256_fmadd_ps(_mm256_set1_ps(d), group_terms(scv, a.bsum + 16 * b, ad), offs);
    }
    // Both sums already carry d and the group scales, so only the constant 4 is left to apply.
    return hsum(acc) - 4.0f * hsum(offs);
}

// Q4_K and Q5_K: 64-value chunks of 32 bytes (low nibbles: group 2j, high: group 2j+1),
// Q5_K's fifth bits in 32 bytes (bit g of byte l for value l of group g); value =
// d·sc[g]·u − dmin·m[g]. Q4_KG (kTransposed) has each block's nibbles put back first.
template <bool kFive, int R, bool kTransposed = false>
void dot_q45_k(int64_t n, const uint8_t* w, const ActivationView* a, float* out) {
    // A block starts with d, dmin and 12 bytes of packed scales and mins, 16 bytes in all. 128
    // bytes of nibbles follow, after the 32 bytes of fifth bits in Q5_K, which makes 144 or 176.
    constexpr int64_t kBytes = kFive ? 176 : 144;
    __m256 acc[R], mins[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps(), mins[r] = _mm256_setzero_ps();
    const __m256i mask = _mm256_set1_epi8(0x0F), h16 = _mm256_set1_epi8(0x10);
    for (int64_t b = 0; b < n / 256; ++b, w += kBytes) {
        const float d = f16_at(w), dmin = f16_at(w + 2);
        const K4Scales ks = k4_scales(w + 4);
        const uint8_t* ql = w + (kFive ? 48 : 16);
        uint8_t stored[144];
        if constexpr (kTransposed) {
            // The same call that produces the Q4_KG layout also undoes it. Only the nibbles are
            // read from the copy; d, dmin and the packed scales come from w itself.
            transpose_q4_k_nibbles(w, 256, stored);
            ql = stored + 16;
        }
        const __m256i qh = kFive ? load256(w + 16) : _mm256_setzero_si256();
        __m256 sum[R];
        for (int r = 0; r < R; ++r) sum[r] = _mm256_setzero_ps();
        for (int j = 0; j < 4; ++j) {
            const __m256i q = load256(ql + 32 * j);
            __m256i lo = _mm256_and_si256(q, mask);
            __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), mask);
            if constexpr (kFive) {
                // Each pass uses two mask bits, one per group: j = 3 tests 64 for group 6 and 128
                // for group 7.
                const __m256i b0 = _mm256_set1_epi8(static_cast<char>(1 << (2 * j)));
                const __m256i b1 = _mm256_set1_epi8(static_cast<char>(2 << (2 * j)));
                lo = _mm256_or_si256(
                    lo, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, b0), b0), h16));
                hi = _mm256_or_si256(
                    hi, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, b1), b1), h16));
            }
            const int g0 = 2 * j, g1 = g0 + 1;
            for (int r = 0; r < R; ++r) {
                const int8_t* aq = a[r].q + 256 * b;
                const float* ad = a[r].d + 8 * b;
                // A group here has 32 values, a whole activation block, so both halves get the
                // same scale and the activation scale index equals the group index.
                const __m256i p0 = dot_scaled(lo, load256(aq + 64 * j), ks.scale(g0), ks.scale(g0));
                const __m256i p1 =
                    dot_scaled(hi, load256(aq + 64 * j + 32), ks.scale(g1), ks.scale(g1));
                // The even group is added before the odd one for every row. That order must stay
                // the same for any R, or the four-row results would differ in their last bits from
                // the one-row ones.
                sum[r] = _mm256_fmadd_ps(_mm256_set1_ps(ad[g0]), _mm256_cvtepi32_ps(p0), sum[r]);
                sum[r] = _mm256_fmadd_ps(_mm256_set1_ps(ad[g1]), _mm256_cvtepi32_ps(p1), sum[r]);
            }
        }
        // Each 32-value group's min applies to both of its 16-value activation sums.
        const __m256i mv = k4_pairs(ks.m);
        for (int r = 0; r < R; ++r) {
            acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(d), sum[r], acc[r]);
            mins[r] = _mm256_fmadd_ps(_mm256_set1_ps(dmin),
                                      group_terms(mv, a[r].bsum + 16 * b, a[r].d + 8 * b), mins[r]);
        }
    }
    // The mins were summed as positive terms, so they are subtracted here.
    for (int r = 0; r < R; ++r) out[r] = hsum(acc[r]) - hsum(mins[r]);
}

template <int R>
void dot_q6_k(int64_t n, const uint8_t* w, const ActivationView* a, float* out) {
    // A block is 210 bytes: 128 bytes of low nibbles, 64 bytes of upper bit pairs, 16 signed
    // scales and d.
    __m256 acc[R], corr[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps(), corr[r] = _mm256_setzero_ps();
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i m30 = _mm256_set1_epi8(0x30);
    for (int64_t b = 0; b < n / 256; ++b, w += 210) {
        const int8_t* sc = reinterpret_cast<const int8_t*>(w + 192);
        const float d = f16_at(w + 208);
        __m256 sum[R];
        for (int r = 0; r < R; ++r) sum[r] = _mm256_setzero_ps();
        for (int h = 0; h < 2; ++h) {
            const __m256i ql0 = load256(w + 64 * h);
            const __m256i ql1 = load256(w + 64 * h + 32);
            const __m256i qh = load256(w + 128 + 32 * h);
            __m256i q[4];
            // One byte of qh holds the upper two bits of four values that lie 32 apart. Its four
            // pairs go to q[0] through q[3] in turn, and each is shifted to bits 4 and 5: left by
            // 4, left by 2, not at all, and right by 2. The 0x30 mask drops the other pairs and
            // what crossed over from the next byte.
            q[0] = _mm256_or_si256(_mm256_and_si256(ql0, m4),
                                   _mm256_and_si256(_mm256_slli_epi16(qh, 4), m30));
            q[1] = _mm256_or_si256(_mm256_and_si256(ql1, m4),
                                   _mm256_and_si256(_mm256_slli_epi16(qh, 2), m30));
            q[2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), m4),
                                   _mm256_and_si256(qh, m30));
            q[3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), m4),
                                   _mm256_and_si256(_mm256_srli_epi16(qh, 2), m30));
            for (int c = 0; c < 4; ++c) {
                const int g = 8 * h + 2 * c;  // groups g, g + 1: values 16g .. 16g + 31
                for (int r = 0; r < R; ++r) {
                    const __m256i p =
                        dot_scaled(q[c], load256(a[r].q + 256 * b + 16 * g), sc[g], sc[g + 1]);
                    // Two groups of 16 make one activation block, hence g / 2: h = 1 and c = 1
                    // give g = 10, values 160 to 191 and activation block 5.
                    sum[r] = _mm256_fmadd_ps(_mm256_set1_ps(a[r].d[8 * b + g / 2]),
                                             _mm256_cvtepi32_ps(p), sum[r]);
                }
            }
        }
        // Values are stored as u = q + 32: the 32 comes off through the group sums.
        const __m256i scv =
            _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sc)));
        for (int r = 0; r < R; ++r) {
            acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(d), sum[r], acc[r]);
            corr[r] = _mm256_fmadd_ps(
                _mm256_set1_ps(d), group_terms(scv, a[r].bsum + 16 * b, a[r].d + 8 * b), corr[r]);
        }
    }
    for (int r = 0; r < R; ++r) out[r] = hsum(acc[r]) - 32.0f * hsum(corr[r]);
}

float dot_float(DType type, int64_t n, const uint8_t* w, const float* x) {
    // Two accumulators let one multiply-add start before the previous one has finished; they are
    // joined after the vector loops.
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    int64_t i = 0;
    // Returns eight weights starting at value k as floats. F16 is converted by the processor,
    // while a BF16 value is the upper half of a 32-bit float, so widening it and shifting left by
    // 16 is the whole conversion.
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
    // Runs at most once, as fewer than 16 values are left.
    for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(load(i), _mm256_loadu_ps(x + i), acc0);
    float sum = hsum(_mm256_add_ps(acc0, acc1));
    // Fewer than 8 values remain, and a vector load could read past the end of the row, so they
    // are decoded into a small buffer and added one by one. For n = 30 the steps are 16, 8 and 6.
    if (i < n) {
        float tail[8];
        const size_t es = dtype_info(type).block_bytes;
        dequantize_row(type, w + static_cast<size_t>(i) * es, tail, n - i);
        for (int64_t j = 0; j < n - i; ++j) sum += tail[j] * x[i + j];
    }
    return sum;
}

}  // namespace

void quantize_activation_row_avx2(const float* x, int64_t n, int8_t* q, float* d, int16_t* bsum) {
    // Negative zero has only the sign bit set, so and-not with it gives the absolute value.
    const __m256 sign = _mm256_set1_ps(-0.0f);
    // packs work within 128-bit lanes; this puts the 32 bytes back in value order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int64_t b = 0; b < n / 32; ++b) {
        const float* xb = x + 32 * b;
        const __m256 v0 = _mm256_loadu_ps(xb), v1 = _mm256_loadu_ps(xb + 8);
        const __m256 v2 = _mm256_loadu_ps(xb + 16), v3 = _mm256_loadu_ps(xb + 24);
        __m256 m =
            _mm256_max_ps(_mm256_max_ps(_mm256_andnot_ps(sign, v0), _mm256_andnot_ps(sign, v1)),
                          _mm256_max_ps(_mm256_andnot_ps(sign, v2), _mm256_andnot_ps(sign, v3)));
        // Folds the eight maxima to four, then two, then one.
        __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
        m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
        m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
        // The same scalar steps as the reference, so both give the same bytes.
        const float scale = _mm_cvtss_f32(m4) / 127;
        // A zero block gets inverse 0 and so zero bytes, as in the scalar version.
        const float inv = scale != 0 ? 1.0f / scale : 0.0f;
        d[b] = scale;
        const __m256 vi = _mm256_set1_ps(inv);
        // Rounds by the current mode, ties to even by default, just as lrintf does in the scalar
        // version.
        const __m256i i0 = _mm256_cvtps_epi32(_mm256_mul_ps(v0, vi));
        const __m256i i1 = _mm256_cvtps_epi32(_mm256_mul_ps(v1, vi));
        const __m256i i2 = _mm256_cvtps_epi32(_mm256_mul_ps(v2, vi));
        const __m256i i3 = _mm256_cvtps_epi32(_mm256_mul_ps(v3, vi));
        // Both packs saturate, which changes nothing for values within -127..127.
        const __m256i bytes = _mm256_permutevar8x32_epi32(
            _mm256_packs_epi16(_mm256_packs_epi32(i0, i1), _mm256_packs_epi32(i2, i3)), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 32 * b), bytes);
        // Summed from the 32-bit integers, before packing. i0 and i1 are the first 16 values and
        // i2 and i3 the last 16, the same halves that the scalar version sums.
        bsum[2 * b] = static_cast<int16_t>(hsum_epi32(_mm256_add_epi32(i0, i1)));
        bsum[2 * b + 1] = static_cast<int16_t>(hsum_epi32(_mm256_add_epi32(i2, i3)));
    }
}

namespace {

// Gives dot_float the DotKernel signature for one type and reads only the floats of the view, so
// rows that were not quantised work as well.
template <DType T>
float dot_float_of(int64_t n, const uint8_t* w, const ActivationView& act) {
    return dot_float(T, n, w, act.x);
}

// The one-row kernel of a row template.
template <void (*Rows)(int64_t, const uint8_t*, const ActivationView*, float*)>
float one_row(int64_t n, const uint8_t* w, const ActivationView& act) {
    // With R = 1 the row template reads one view and writes one result, so the addresses of single
    // objects serve as its arrays.
    float out;
    Rows(n, w, &act, &out);
    return out;
}

}  // namespace

// The formats with a row template are wrapped by one_row; the others already have the kernel's
// signature. The entries must cover every type that vec_dot_supported accepts, since dot_kernel
// hands out what it finds here.
DotKernel dot_kernel_avx2(DType type) {
    switch (type) {
        case DType::Q8_0:
            return one_row<dot_q8_0<1>>;
        case DType::Q4_0:
            return one_row<dot_q4_0<1>>;
        case DType::Q4_1:
            return dot_q4_1;
        case DType::Q5_0:
            return one_row<dot_q5_0<1>>;
        case DType::Q5_0G:
            return one_row<dot_q5_0<1, true>>;
        case DType::Q5_1:
            return dot_q5_1;
        case DType::Q2_K:
            return dot_q2_k;
        case DType::Q3_K:
            return dot_q3_k;
        case DType::Q4_K:
            return one_row<dot_q45_k<false, 1>>;
        case DType::Q4_KG:
            return one_row<dot_q45_k<false, 1, true>>;
        case DType::Q5_K:
            return one_row<dot_q45_k<true, 1>>;
        case DType::Q6_K:
            return one_row<dot_q6_k<1>>;
        case DType::F32:
            return dot_float_of<DType::F32>;
        case DType::F16:
            return dot_float_of<DType::F16>;
        case DType::BF16:
            return dot_float_of<DType::BF16>;
        default:
            return nullptr;  // vec_dot_supported() rules the other types out
    }
}

// For types not listed the caller gets null and has to multiply row by row. The entries use the
// same templates as the one-row kernels, which is what keeps the results equal.
DotRowsKernel dot_rows_kernel_avx2(DType type) {
    switch (type) {
        case DType::Q8_0:
            return dot_q8_0<kDotRows>;
        case DType::Q4_0:
            return dot_q4_0<kDotRows>;
        case DType::Q5_0:
            return dot_q5_0<kDotRows>;
        case DType::Q5_0G:
            return dot_q5_0<kDotRows, true>;
        case DType::Q4_K:
            return dot_q45_k<false, kDotRows>;
        case DType::Q4_KG:
            return dot_q45_k<false, kDotRows, true>;
        case DType::Q6_K:
            return dot_q6_k<kDotRows>;
        default:
            return nullptr;
    }
}

// The kernel is called without a null check, so type must be one that dot_kernel_avx2 has an entry
// for.
float vec_dot_avx2(DType type, int64_t n, const uint8_t* w, const ActivationView& act) {
    return dot_kernel_avx2(type)(n, w, act);
}

}  // namespace vantorel::ml
