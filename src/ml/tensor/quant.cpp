/*
 * Converts tensor values between 32-bit floats and packed storage. dequantize_row and quantize_row
 * handle the plain types value by value and walk the other types block by block. On reading,
 * decode_block picks the format's decoder, which fills a DecodedBlock whose integers are then
 * scaled and biased. On writing, a per-format quantiser derives scales from the block's range and
 * packs the codes. Q5_0G and Q4_KG go through a temporary copy in the Q5_0 or Q4_K layout, so they
 * need no bit code of their own. Each decoder and its quantiser hard-code the same byte offsets
 * and must change together.
 */
#include "ml/tensor/quant.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ml/tensor/half.h"

namespace vantorel::ml {

namespace {

// Fields inside a block have no guaranteed alignment, so they are copied out with memcpy rather
// than read through a cast pointer. The bytes are taken in host order.
uint16_t load_u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
float load_f16(const uint8_t* p) {
    return f16_to_f32(load_u16(p));
}
void store_f16(uint8_t* p, float f) {
    const uint16_t h = f32_to_f16(f);
    std::memcpy(p, &h, 2);
}

// Packs eight scales and eight mins of 6 bits into 12 bytes. The first four of each keep their six
// bits in bytes 0-3 and 4-7; the top two bits of the last four fill the spare bits there, and
// their low nibbles share bytes 8-11. With sc[4] = 45, 2 goes to bits 6-7 of q[0] and 13 to the
// low nibble of q[8]. Inputs must be at most 63.
void pack_scale_min_k4(const uint8_t sc[8], const uint8_t m[8], uint8_t* q) {
    for (int j = 0; j < 4; ++j) {
        q[j] = static_cast<uint8_t>((sc[j] & 63) | ((sc[j + 4] >> 4) << 6));
        q[j + 4] = static_cast<uint8_t>((m[j] & 63) | ((m[j + 4] >> 4) << 6));
        q[j + 8] = static_cast<uint8_t>((sc[j + 4] & 0xF) | ((m[j + 4] & 0xF) << 4));
    }
}

// Splits each 6-bit scale into a low nibble in bytes 0-7 and two high bits in bytes 8-11. For i =
// 13 and a value of 45, 13 goes to the high nibble of s[5] and 2 to bits 6-7 of s[9].
// unpack_q3k_scales is the inverse.
void pack_q3k_scales(const uint8_t in[16], uint8_t* s) {
    // The loop ORs several scales into each byte, so the bytes have to start at zero.
    std::memset(s, 0, 12);
    for (int i = 0; i < 16; ++i) {
        const uint8_t v = in[i] & 63;
        if (i < 8)
            s[i] |= v & 0xF;
        else
            s[i - 8] |= static_cast<uint8_t>((v & 0xF) << 4);
        s[8 + i % 4] |= static_cast<uint8_t>((v >> 4) << (2 * (i / 4)));
    }
}

// lrintf follows the current rounding mode; under the default one, halves go to the even integer,
// so 2.5 gives 2.
int nearest_int(float f) {
    return static_cast<int>(std::lrintf(f));
}

// The layout is an f16 scale and then 16 bytes, where byte j holds value j in its low nibble and
// value j + 16 in its high one. Subtracting 8 turns the codes 0..15 into -8..7.
void decode_q4_0(const uint8_t* b, DecodedBlock& o) {
    const float d = load_f16(b);
    const uint8_t* qs = b + 2;
    for (int j = 0; j < 16; ++j) {
        o.q[j] = static_cast<int8_t>((qs[j] & 0xF) - 8);
        o.q[j + 16] = static_cast<int8_t>((qs[j] >> 4) - 8);
    }
    o.scale[0] = o.scale[1] = d;
    o.bias[0] = o.bias[1] = 0.0f;
}

// Unlike Q4_0, the codes stay unsigned and the block's minimum, stored as a second f16, becomes
// the bias.
void decode_q4_1(const uint8_t* b, DecodedBlock& o) {
    const float d = load_f16(b), m = load_f16(b + 2);
    const uint8_t* qs = b + 4;
    for (int j = 0; j < 16; ++j) {
        o.q[j] = static_cast<int8_t>(qs[j] & 0xF);
        o.q[j + 16] = static_cast<int8_t>(qs[j] >> 4);
    }
    o.scale[0] = o.scale[1] = d;
    o.bias[0] = o.bias[1] = m;
}

// Joins each nibble with its fifth bit, which is bit j of the 32-bit mask for value j. The offset
// is 16 for the signed Q5_0 codes and 0 for Q5_1. Scales and biases are left for decode_block to
// fill in.
void decode_q5(const uint8_t* qhp, const uint8_t* qs, int offset, DecodedBlock& o) {
    uint32_t qh;
    std::memcpy(&qh, qhp, 4);
    for (int j = 0; j < 16; ++j) {
        const int h0 = ((qh >> j) << 4) & 0x10;
        // Shifting by j + 12 instead of j + 16 brings mask bit j + 16 straight to bit 4, where it
        // adds 16 to the nibble.
        const int h1 = (qh >> (j + 12)) & 0x10;
        o.q[j] = static_cast<int8_t>(((qs[j] & 0xF) | h0) - offset);
        o.q[j + 16] = static_cast<int8_t>(((qs[j] >> 4) | h1) - offset);
    }
}

// The layout is 16 scale bytes, 64 code bytes, then the f16 factors d and dmin. Each 32-byte run
// of codes holds 128 values in four 2-bit planes of 32 values. Value 37, for example, is in bits
// 2-3 of q[5] and belongs to group 2.
void decode_q2_k(const uint8_t* b, DecodedBlock& o) {
    const uint8_t* scales = b;
    const uint8_t* q = b + 16;
    const float d = load_f16(b + 80), dmin = load_f16(b + 82);
    int is = 0, out = 0;
    for (int n = 0; n < 256; n += 128) {
        for (int shift = 0; shift < 8; shift += 2) {
            for (int half = 0; half < 2; ++half) {
                const uint8_t sc = scales[is];
                o.scale[is] = d * static_cast<float>(sc & 0xF);
                // Mins are stored as magnitudes, so the bias is their negation and can't be above
                // zero.
                o.bias[is] = -(dmin * static_cast<float>(sc >> 4));
                ++is;
                for (int l = 0; l < 16; ++l)
                    o.q[out++] = static_cast<int8_t>((q[l + 16 * half] >> shift) & 3);
            }
        }
        q += 32;
    }
}

// The layout is 32 bytes of high bits, 64 bytes of low bit pairs, 12 bytes of packed scales and an
// f16 factor at offset 108.
void decode_q3_k(const uint8_t* b, DecodedBlock& o) {
    const uint8_t* hm = b;
    const uint8_t* q = b + 32;
    uint8_t sc[16];
    unpack_q3k_scales(b + 96, sc);
    const float d = load_f16(b + 108);
    int is = 0, out = 0;
    // The mask moves one bit per 32 values and is not reset for the second half, because hm is not
    // advanced: its 32 bytes serve all 256 values, one bit position per run of 32.
    uint8_t m = 1;
    for (int n = 0; n < 256; n += 128) {
        for (int shift = 0; shift < 8; shift += 2) {
            for (int half = 0; half < 2; ++half) {
                // Scales are stored with 32 added, so 32 means zero and smaller values mean a
                // negative scale.
                o.scale[is] = d * static_cast<float>(static_cast<int>(sc[is]) - 32);
                o.bias[is] = 0.0f;
                ++is;
                for (int l = 0; l < 16; ++l) {
                    const int k = l + 16 * half;
                    // A clear high bit subtracts 4, giving the range -4..3. Low bits 1 with a
                    // clear high bit decode to -3; low bits 2 with a set one decode to 2.
                    o.q[out++] = static_cast<int8_t>(((q[k] >> shift) & 3) - ((hm[k] & m) ? 0 : 4));
                }
            }
            m = static_cast<uint8_t>(m << 1);
        }
        q += 32;
    }
}

// Q4_K and Q5_K share the factors, the packed scales and the nibble layout. Q5_K inserts 32 bytes
// of fifth bits at offset 16, which moves its nibbles to offset 48.
void decode_q45_k(const uint8_t* b, bool five, DecodedBlock& o) {
    const float d = load_f16(b), dmin = load_f16(b + 2);
    const uint8_t* scales = b + 4;
    const uint8_t* qh = five ? b + 16 : nullptr;
    const uint8_t* ql = five ? b + 48 : b + 16;
    uint8_t sc[8], m[8];
    unpack_k4_scales(scales, sc, m);
    int out = 0;
    for (int j = 0; j < 4; ++j) {
        for (int part = 0; part < 2; ++part) {
            const float dl = d * static_cast<float>(sc[2 * j + part]);
            const float ml = -(dmin * static_cast<float>(m[2 * j + part]));
            // These formats have one scale per 32 values while DecodedBlock has one per 16, so
            // each scale and bias is written twice.
            const int g = 2 * (2 * j + part);
            o.scale[g] = o.scale[g + 1] = dl;
            o.bias[g] = o.bias[g + 1] = ml;
            const uint8_t hbit = static_cast<uint8_t>(1u << (2 * j + part));
            for (int l = 0; l < 32; ++l) {
                int v = part == 0 ? (ql[l] & 0xF) : (ql[l] >> 4);
                // qh stays at its start for the whole block: byte l holds the fifth bit of value l
                // of all eight groups, one bit per group.
                if (five && (qh[l] & hbit)) v += 16;
                o.q[out++] = static_cast<int8_t>(v);
            }
        }
        ql += 32;
    }
}

// The layout is 128 bytes of low nibbles, 64 bytes of high bit pairs, 16 signed scales and an f16
// factor at offset 208.
void decode_q6_k(const uint8_t* b, DecodedBlock& o) {
    const uint8_t* ql = b;
    const uint8_t* qh = b + 128;
    const int8_t* sc = reinterpret_cast<const int8_t*>(b + 192);
    const float d = load_f16(b + 208);
    for (int g = 0; g < 16; ++g) {
        o.scale[g] = d * static_cast<float>(sc[g]);
        o.bias[g] = 0.0f;
    }
    for (int n = 0; n < 2; ++n) {
        int8_t* y = o.q + 128 * n;
        for (int l = 0; l < 32; ++l) {
            // Each qh byte serves four values that lie 32 apart. Value 70, for example, takes the
            // high nibble of ql[6] and bits 4-5 of qh[6]. Subtracting 32 gives -32..31.
            y[l] = static_cast<int8_t>(((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32);
            y[l + 32] = static_cast<int8_t>(((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32);
            y[l + 64] = static_cast<int8_t>(((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32);
            y[l + 96] = static_cast<int8_t>(((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32);
        }
        ql += 64;
        qh += 32;
    }
}

// The scale here is a full 32-bit float, not an f16, so the codes start at offset 4. One scale
// covers the block and is repeated for all 16 groups.
void decode_q8_k(const uint8_t* b, DecodedBlock& o) {
    float d;
    std::memcpy(&d, b, 4);
    std::memcpy(o.q, b + 4, 256);
    for (int g = 0; g < 16; ++g) {
        o.scale[g] = d;
        o.bias[g] = 0.0f;
    }
}

// ---- quantisers --------------------------------------------------------------------------

void quantize_q4_0(const float* x, uint8_t* b) {
    // max keeps the sign of the value with the largest magnitude, while amax is used only for
    // comparing.
    float amax = 0, max = 0;
    for (int j = 0; j < 32; ++j)
        if (std::fabs(x[j]) > amax) amax = std::fabs(x[j]), max = x[j];
    // Dividing by -8 maps the value of largest magnitude to -8, the end of the range with the
    // extra step. With max = -4, d is 0.5 and -4 gets code 0, while +4 would get 16 and is capped
    // at 15.
    const float d = max / -8;
    // An all-zero block has no inverse; with id = 0 every code becomes 8, which decodes to zero.
    const float id = d != 0 ? 1.0f / d : 0.0f;
    store_f16(b, d);
    for (int j = 0; j < 16; ++j) {
        // Adding 8.5 and truncating both shifts the code to 0..15 and rounds it to nearest, since
        // the sum is not negative.
        const int x0 = std::min(15, static_cast<int>(x[j] * id + 8.5f));
        const int x1 = std::min(15, static_cast<int>(x[j + 16] * id + 8.5f));
        b[2 + j] = static_cast<uint8_t>(x0 | (x1 << 4));
    }
}

// n must be at least 1, as x[0] seeds both results.
void min_max(const float* x, int n, float& mn, float& mx) {
    mn = x[0];
    mx = x[0];
    for (int j = 1; j < n; ++j) mn = std::min(mn, x[j]), mx = std::max(mx, x[j]);
}

void quantize_q4_1(const float* x, uint8_t* b) {
    float mn, mx;
    min_max(x, 32, mn, mx);
    // The range is split into 15 steps from the minimum. For values from -1 to 2, d is 0.2 and 0
    // gets code 5, which decodes to 5 · 0.2 - 1 = 0. In a constant block d is 0, and every value
    // decodes to the stored minimum.
    const float d = (mx - mn) / 15;
    const float id = d != 0 ? 1.0f / d : 0.0f;
    store_f16(b, d);
    store_f16(b + 2, mn);
    for (int j = 0; j < 16; ++j) {
        const int x0 = std::min(15, static_cast<int>((x[j] - mn) * id + 0.5f));
        const int x1 = std::min(15, static_cast<int>((x[j + 16] - mn) * id + 0.5f));
        b[4 + j] = static_cast<uint8_t>(x0 | (x1 << 4));
    }
}

// The inverse of decode_q5 before its offset: codes must be 0..31. A code of 21 leaves 5 in the
// nibble and sets its mask bit.
void pack_q5(const int v[32], uint8_t* qhp, uint8_t* qs) {
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
        qs[j] = static_cast<uint8_t>((v[j] & 0xF) | ((v[j + 16] & 0xF) << 4));
        qh |= static_cast<uint32_t>((v[j] & 0x10) >> 4) << j;
        qh |= static_cast<uint32_t>((v[j + 16] & 0x10) >> 4) << (j + 16);
    }
    std::memcpy(qhp, &qh, 4);
}

void quantize_q5_0(const float* x, uint8_t* b) {
    float amax = 0, max = 0;
    for (int j = 0; j < 32; ++j)
        if (std::fabs(x[j]) > amax) amax = std::fabs(x[j]), max = x[j];
    // Same scheme as Q4_0 with twice the levels: the value of largest magnitude goes to -16, and
    // the opposite end is capped at code 31.
    const float d = max / -16;
    const float id = d != 0 ? 1.0f / d : 0.0f;
    store_f16(b, d);
    int v[32];
    for (int j = 0; j < 32; ++j) v[j] = std::min(31, static_cast<int>(x[j] * id + 16.5f));
    pack_q5(v, b + 2, b + 6);
}

void quantize_q5_1(const float* x, uint8_t* b) {
    float mn, mx;
    min_max(x, 32, mn, mx);
    const float d = (mx - mn) / 31;
    const float id = d != 0 ? 1.0f / d : 0.0f;
    store_f16(b, d);
    store_f16(b + 2, mn);
    int v[32];
    for (int j = 0; j < 32; ++j) v[j] = std::min(31, static_cast<int>((x[j] - mn) * id + 0.5f));
    pack_q5(v, b + 4, b + 8);
}

void quantize_q8_0(const float* x, uint8_t* b) {
    float amax = 0;
    for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[j]));
    // Dividing by 127 keeps the codes within -127..127, so the conversion to int8_t does not wrap.
    const float d = amax / 127;
    const float id = d != 0 ? 1.0f / d : 0.0f;
    store_f16(b, d);
    for (int j = 0; j < 32; ++j)
        b[2 + j] = static_cast<uint8_t>(static_cast<int8_t>(nearest_int(x[j] * id)));
}

int clamp_int(int v, int lo, int hi) {
    return std::min(hi, std::max(lo, v));
}

// Q2_K: value = d*sc_lo*q - dmin*sc_hi, q in 0..3, groups of 16.
void quantize_q2_k(const float* x, uint8_t* b) {
    float s[16], ml[16], smax = 0, mmax = 0;
    for (int g = 0; g < 16; ++g) {
        float mn, mx;
        min_max(x + 16 * g, 16, mn, mx);
        // The format can only subtract a min, so a group whose values are all positive is treated
        // as starting at 0.
        mn = std::min(mn, 0.0f);
        s[g] = (mx - mn) / 3;
        ml[g] = -mn;
        smax = std::max(smax, s[g]);
        mmax = std::max(mmax, ml[g]);
    }
    store_f16(b + 80, smax / 15);
    store_f16(b + 82, mmax / 15);
    // The factors are read back after rounding to f16, so the codes below are chosen against the
    // values a decoder will see.
    const float d = load_f16(b + 80), dmin = load_f16(b + 82);
    uint8_t* q = b + 16;
    std::memset(q, 0, 64);
    for (int g = 0; g < 16; ++g) {
        // d is zero when every group's range is zero or too small for an f16; the guard avoids the
        // division and stores scale 0.
        const int lo = d > 0 ? clamp_int(nearest_int(s[g] / d), 0, 15) : 0;
        const int hi = dmin > 0 ? clamp_int(nearest_int(ml[g] / dmin), 0, 15) : 0;
        b[g] = static_cast<uint8_t>(lo | (hi << 4));
        const float dl = d * static_cast<float>(lo), mg = dmin * static_cast<float>(hi);
        // Group g covers values 16g..16g+15: half (g / 8), shift 2 * ((g % 8) / 2), sub (g % 2).
        const int half = g / 8, shift = 2 * ((g % 8) / 2), sub = g % 2;
        for (int l = 0; l < 16; ++l) {
            // Uses the quantised scale and min, not the exact ones, so the code makes up for part
            // of their rounding. A group whose scale rounded to 0 gets code 0 throughout and
            // decodes to -mg.
            const int v = dl > 0 ? clamp_int(nearest_int((x[16 * g + l] + mg) / dl), 0, 3) : 0;
            q[32 * half + 16 * sub + l] |= static_cast<uint8_t>(v << shift);
        }
    }
}

// Q3_K: value = d*(sc-32)*q, q in -4..3, groups of 16.
void quantize_q3_k(const float* x, uint8_t* b) {
    float s[16], smax = 0;
    for (int g = 0; g < 16; ++g) {
        float amax = 0;
        for (int l = 0; l < 16; ++l) amax = std::max(amax, std::fabs(x[16 * g + l]));
        // Dividing by 4 lets a value of -amax reach code -4; +amax is clamped to 3.
        s[g] = amax / 4;
        smax = std::max(smax, s[g]);
    }
    store_f16(b + 108, smax / 31);
    const float d = load_f16(b + 108);
    uint8_t sc[16];
    // Clears the high bits and the low pairs together, as both are filled by OR.
    std::memset(b, 0, 96);
    uint8_t* hm = b;
    uint8_t* q = b + 32;
    for (int g = 0; g < 16; ++g) {
        // Scales come from magnitudes, so only 0..31 is produced, which is stored as 32..63.
        const int si = d > 0 ? clamp_int(nearest_int(s[g] / d), 0, 31) : 0;
        sc[g] = static_cast<uint8_t>(si + 32);
        const float dl = d * static_cast<float>(si);
        const int half = g / 8, pair = (g % 8) / 2, sub = g % 2;
        for (int l = 0; l < 16; ++l) {
            // Adding 4 gives 0..7: the low two bits go to q and the third to hm, the form
            // decode_q3_k undoes.
            const int v = (dl > 0 ? clamp_int(nearest_int(x[16 * g + l] / dl), -4, 3) : 0) + 4;
            const int k = 16 * sub + l;
            q[32 * half + k] |= static_cast<uint8_t>((v & 3) << (2 * pair));
            // k leaves out the half, which selects the bit instead. Group 11 has half 1, pair 1
            // and sub 1, so its value l uses bits 2-3 of q[48 + l] and bit 5 of hm[16 + l].
            if (v >> 2) hm[k] |= static_cast<uint8_t>(1u << (4 * half + pair));
        }
    }
    pack_q3k_scales(sc, b + 96);
}

// Q4_K / Q5_K: value = d*sc*q - dmin*m, groups of 32, q in 0..15 (0..31).
void quantize_q45_k(const float* x, uint8_t* b, bool five) {
    const int levels = five ? 31 : 15;
    float s[8], mg[8], smax = 0, mmax = 0;
    for (int g = 0; g < 8; ++g) {
        float mn, mx;
        min_max(x + 32 * g, 32, mn, mx);
        // Mins are stored as unsigned magnitudes to be subtracted, so a positive minimum is
        // replaced by 0.
        mn = std::min(mn, 0.0f);
        s[g] = (mx - mn) / static_cast<float>(levels);
        mg[g] = -mn;
        smax = std::max(smax, s[g]);
        mmax = std::max(mmax, mg[g]);
    }
    store_f16(b, smax / 63);
    store_f16(b + 2, mmax / 63);
    // Rounding to f16 can shift the factors or turn tiny ones into zero, so the stored values are
    // used from here on.
    const float d = load_f16(b), dmin = load_f16(b + 2);
    uint8_t sc[8], m[8];
    for (int g = 0; g < 8; ++g) {
        sc[g] = static_cast<uint8_t>(d > 0 ? clamp_int(nearest_int(s[g] / d), 0, 63) : 0);
        m[g] = static_cast<uint8_t>(dmin > 0 ? clamp_int(nearest_int(mg[g] / dmin), 0, 63) : 0);
    }
    pack_scale_min_k4(sc, m, b + 4);
    uint8_t* qh = five ? b + 16 : nullptr;
    uint8_t* ql = five ? b + 48 : b + 16;
    std::memset(ql, 0, 128);
    if (five) std::memset(qh, 0, 32);
    for (int g = 0; g < 8; ++g) {
        const float dl = d * static_cast<float>(sc[g]), ml = dmin * static_cast<float>(m[g]);
        // Two groups share each 32-byte chunk: even groups take the low nibbles and odd ones the
        // high nibbles. Group 5, for example, fills the high nibbles of chunk 2.
        const int chunk = g / 2, part = g % 2;
        for (int l = 0; l < 32; ++l) {
            const int v = dl > 0 ? clamp_int(nearest_int((x[32 * g + l] + ml) / dl), 0, levels) : 0;
            ql[32 * chunk + l] |= static_cast<uint8_t>((v & 0xF) << (4 * part));
            if (five && (v & 0x10)) qh[l] |= static_cast<uint8_t>(1u << g);
        }
    }
}

// Q6_K: value = d*sc*q, q in -32..31, groups of 16.
void quantize_q6_k(const float* x, uint8_t* b) {
    float s[16], smax = 0;
    for (int g = 0; g < 16; ++g) {
        float amax = 0;
        for (int l = 0; l < 16; ++l) amax = std::max(amax, std::fabs(x[16 * g + l]));
        // Maps -amax to code -32, while +amax is clamped to 31.
        s[g] = amax / 32;
        smax = std::max(smax, s[g]);
    }
    store_f16(b + 208, smax / 127);
    const float d = load_f16(b + 208);
    int8_t* sc = reinterpret_cast<int8_t*>(b + 192);
    int v[256];
    for (int g = 0; g < 16; ++g) {
        // The stored byte is signed, but the quantiser only writes 0..127; the sign of a value is
        // carried by its code.
        const int si = d > 0 ? clamp_int(nearest_int(s[g] / d), 0, 127) : 0;
        sc[g] = static_cast<int8_t>(si);
        const float dl = d * static_cast<float>(si);
        for (int l = 0; l < 16; ++l)
            v[16 * g + l] = (dl > 0 ? clamp_int(nearest_int(x[16 * g + l] / dl), -32, 31) : 0) + 32;
    }
    uint8_t* ql = b;
    uint8_t* qh = b + 128;
    // v holds codes moved to 0..63, so the shifts below work on non-negative numbers. Each half of
    // 128 values becomes 64 bytes of nibbles and 32 bytes of high pairs.
    for (int n = 0; n < 2; ++n) {
        const int* y = v + 128 * n;
        for (int l = 0; l < 32; ++l) {
            ql[64 * n + l] = static_cast<uint8_t>((y[l] & 0xF) | ((y[l + 64] & 0xF) << 4));
            ql[64 * n + l + 32] =
                static_cast<uint8_t>((y[l + 32] & 0xF) | ((y[l + 96] & 0xF) << 4));
            qh[32 * n + l] =
                static_cast<uint8_t>((y[l] >> 4) | ((y[l + 32] >> 4) << 2) |
                                     ((y[l + 64] >> 4) << 4) | ((y[l + 96] >> 4) << 6));
        }
    }
}

// Besides the scale and the codes, the block stores the sum of each run of 16 codes from offset
// 260 on, after 4 bytes of scale and 256 of codes. decode_q8_k does not read these sums.
void quantize_q8_k(const float* x, uint8_t* b) {
    float amax = 0;
    for (int j = 0; j < 256; ++j) amax = std::max(amax, std::fabs(x[j]));
    const float d = amax / 127;
    const float id = d != 0 ? 1.0f / d : 0.0f;
    std::memcpy(b, &d, 4);
    int8_t* q = reinterpret_cast<int8_t*>(b + 4);
    for (int j = 0; j < 256; ++j) q[j] = static_cast<int8_t>(nearest_int(x[j] * id));
    for (int g = 0; g < 16; ++g) {
        // Sixteen codes of magnitude at most 127 sum to at most 2032, well within 16 bits.
        int16_t sum = 0;
        for (int l = 0; l < 16; ++l) sum = static_cast<int16_t>(sum + q[16 * g + l]);
        std::memcpy(b + 260 + 2 * g, &sum, 2);
    }
}

}  // namespace

// Scales 4..7 are rebuilt from a nibble in bytes 8-11 and the two top bits of bytes 0-3. A nibble
// of 13 with top bits 2 gives 13 + 2 · 16 = 45. The mins use the high nibbles and bytes 4-7 in the
// same way.
void unpack_k4_scales(const uint8_t* q, uint8_t sc[8], uint8_t m[8]) {
    for (int j = 0; j < 4; ++j) {
        sc[j] = q[j] & 63;
        m[j] = q[j + 4] & 63;
        sc[j + 4] = static_cast<uint8_t>((q[j + 8] & 0xF) | ((q[j] >> 6) << 4));
        m[j + 4] = static_cast<uint8_t>((q[j + 8] >> 4) | ((q[j + 4] >> 6) << 4));
    }
}

void unpack_q3k_scales(const uint8_t* s, uint8_t out[16]) {
    for (int i = 0; i < 16; ++i) {
        const uint8_t low = i < 8 ? (s[i] & 0xF) : (s[i - 8] >> 4);
        // Bytes 8-11 each hold the high bits of four scales that lie 4 apart: byte 9 serves scales
        // 1, 5, 9 and 13.
        const uint8_t high = (s[8 + i % 4] >> (2 * (i / 4))) & 3;
        out[i] = static_cast<uint8_t>(low | (high << 4));
    }
}

// Four stored blocks of 22 bytes (scale, mask, nibbles) also make 88 bytes, so a row keeps its
// size. The buffers must not overlap, because masks and scales are written before later blocks are
// read.
void regroup_q5_0_row(const uint8_t* src, int64_t n, uint8_t* dst) {
    const int64_t blocks = n / 32;
    for (int64_t g = 0; g + kQ5GroupBlocks <= blocks; g += kQ5GroupBlocks) {
        uint8_t nibble[128];  // of value v of the group
        for (int j = 0; j < 4; ++j, src += 22) {
            for (int i = 0; i < 16; ++i) {
                nibble[32 * j + i] = src[6 + i] & 0x0F;
                nibble[32 * j + 16 + i] = src[6 + i] >> 4;
            }
            std::memcpy(dst + 64 + 4 * j, src + 2, 4);
            std::memcpy(dst + 80 + 2 * j, src, 2);
        }
        for (int t = 0; t < 64; ++t) dst[t] = static_cast<uint8_t>(nibble[t] | nibble[64 + t] << 4);
        dst += kQ5GroupBytes;
    }
    // Both pointers have moved past the whole groups, so this copies the 0 to 3 blocks left over.
    std::memcpy(dst, src, static_cast<size_t>(22 * (blocks % kQ5GroupBlocks)));
}

void ungroup_q5_0_row(const uint8_t* src, int64_t n, uint8_t* dst) {
    const int64_t blocks = n / 32;
    for (int64_t g = 0; g + kQ5GroupBlocks <= blocks; g += kQ5GroupBlocks) {
        // Finds value v of the group: value 100, which is value 4 of block 3, is in the high
        // nibble of byte 36.
        const auto nibble = [&](int v) { return (src[v % 64] >> (4 * (v / 64))) & 0x0F; };
        for (int j = 0; j < 4; ++j, dst += 22) {
            std::memcpy(dst, src + 80 + 2 * j, 2);
            std::memcpy(dst + 2, src + 64 + 4 * j, 4);
            for (int i = 0; i < 16; ++i)
                dst[6 + i] =
                    static_cast<uint8_t>(nibble(32 * j + i) | nibble(32 * j + 16 + i) << 4);
        }
        src += kQ5GroupBytes;
    }
    std::memcpy(dst, src, static_cast<size_t>(22 * (blocks % kQ5GroupBlocks)));
}

// Only the nibbles move; the 16 bytes of factors and scales at the start of each 144-byte block
// are copied as they are. Qword 6 goes to place 9, and a second pass takes 9 back to 6. The two
// buffers must not overlap.
void transpose_q4_k_nibbles(const uint8_t* from, int64_t n, uint8_t* to) {
    for (int64_t b = 0; b < n / 256; ++b, from += 144, to += 144) {
        std::memcpy(to, from, 16);
        for (int q = 0; q < 16; ++q)
            std::memcpy(to + 16 + 8 * (q % 4 * 4 + q / 4), from + 16 + 8 * q, 8);
    }
}

// Only the first n / 16 entries of scale and bias are written, so for a 32-value block just two of
// them are valid.
void decode_block(DType type, const uint8_t* b, DecodedBlock& o) {
    o.n = static_cast<int>(dtype_info(type).block_size);
    switch (type) {
        case DType::Q4_0:
            decode_q4_0(b, o);
            break;
        case DType::Q4_1:
            decode_q4_1(b, o);
            break;
        case DType::Q5_0:
            decode_q5(b + 2, b + 6, 16, o);
            o.scale[0] = o.scale[1] = load_f16(b);
            o.bias[0] = o.bias[1] = 0.0f;
            break;
        case DType::Q5_1:
            decode_q5(b + 4, b + 8, 0, o);
            o.scale[0] = o.scale[1] = load_f16(b);
            o.bias[0] = o.bias[1] = load_f16(b + 2);
            break;
        case DType::Q8_0:
            std::memcpy(o.q, b + 2, 32);
            o.scale[0] = o.scale[1] = load_f16(b);
            o.bias[0] = o.bias[1] = 0.0f;
            break;
        case DType::Q2_K:
            decode_q2_k(b, o);
            break;
        case DType::Q3_K:
            decode_q3_k(b, o);
            break;
        case DType::Q4_K:
            decode_q45_k(b, false, o);
            break;
        case DType::Q4_KG: {
            // The transposition undoes itself, so applying it to the stored block yields the Q4_K
            // layout that the decoder expects.
            uint8_t stored[144];
            transpose_q4_k_nibbles(b, 256, stored);
            decode_q45_k(stored, false, o);
            break;
        }
        case DType::Q5_K:
            decode_q45_k(b, true, o);
            break;
        case DType::Q6_K:
            decode_q6_k(b, o);
            break;
        case DType::Q8_K:
            decode_q8_k(b, o);
            break;
        // A type with no decoder here reports zero values, which makes the loop in dequantize_row
        // write nothing for it.
        default:
            o.n = 0;
            break;
    }
}

void dequantize_row(DType type, const void* src, float* dst, int64_t n) {
    const auto* p = static_cast<const uint8_t*>(src);
    switch (type) {
        case DType::F32:
            std::memcpy(dst, src, static_cast<size_t>(n) * 4);
            return;
        case DType::F16:
            for (int64_t i = 0; i < n; ++i) dst[i] = f16_to_f32(load_u16(p + 2 * i));
            return;
        case DType::BF16:
            for (int64_t i = 0; i < n; ++i) dst[i] = bf16_to_f32(load_u16(p + 2 * i));
            return;
        case DType::F64:
            for (int64_t i = 0; i < n; ++i) {
                double v;
                std::memcpy(&v, p + 8 * i, 8);
                dst[i] = static_cast<float>(v);
            }
            return;
        case DType::I64:
            for (int64_t i = 0; i < n; ++i) {
                int64_t v;
                std::memcpy(&v, p + 8 * i, 8);
                // Integers beyond 2^24 in magnitude may be rounded, since a 32-bit float has 24
                // bits of precision.
                dst[i] = static_cast<float>(v);
            }
            return;
        case DType::I32:
            for (int64_t i = 0; i < n; ++i) {
                int32_t v;
                std::memcpy(&v, p + 4 * i, 4);
                dst[i] = static_cast<float>(v);
            }
            return;
        case DType::I16:
            // The bits are read as unsigned and then cast to restore the sign: 0xFFFF becomes -1.
            for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<int16_t>(load_u16(p + 2 * i));
            return;
        case DType::I8:
            for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<int8_t>(p[i]);
            return;
        case DType::U8:
            for (int64_t i = 0; i < n; ++i) dst[i] = p[i];
            return;
        // Groups are counted from the start of the row, so src has to be the row's start. With n =
        // 224, one group of 128 is regrouped back and the other 96 values are read as three plain
        // Q5_0 blocks.
        case DType::Q5_0G: {  // a group at a time through its stored blocks
            int64_t i = 0;
            for (; i + 128 <= n; i += 128, p += kQ5GroupBytes) {
                uint8_t stored[kQ5GroupBytes];
                ungroup_q5_0_row(p, 128, stored);
                dequantize_row(DType::Q5_0, stored, dst + i, 128);
            }
            dequantize_row(DType::Q5_0, p, dst + i, n - i);
            return;
        }
        default:
            break;
    }
    const DTypeInfo& info = dtype_info(type);
    DecodedBlock blk;
    // Each pass decodes and writes a whole block, so an n that ends inside a block would make it
    // read and write past the end.
    for (int64_t i = 0; i < n; i += info.block_size, p += info.block_bytes) {
        decode_block(type, p, blk);
        for (int j = 0; j < blk.n; ++j)
            dst[i + j] = blk.scale[j / 16] * static_cast<float>(blk.q[j]) + blk.bias[j / 16];
    }
}

void quantize_row(DType type, const float* src, void* dst, int64_t n) {
    auto* p = static_cast<uint8_t*>(dst);
    switch (type) {
        case DType::F32:
            std::memcpy(dst, src, static_cast<size_t>(n) * 4);
            return;
        case DType::F16:
            for (int64_t i = 0; i < n; ++i) store_f16(p + 2 * i, src[i]);
            return;
        case DType::BF16:
            for (int64_t i = 0; i < n; ++i) {
                const uint16_t h = f32_to_bf16(src[i]);
                std::memcpy(p + 2 * i, &h, 2);
            }
            return;
        // Mirrors the reading side: whole groups are quantised as Q5_0 into a temporary and then
        // regrouped, and the remaining blocks are written directly as Q5_0.
        case DType::Q5_0G: {
            int64_t i = 0;
            for (; i + 128 <= n; i += 128, p += kQ5GroupBytes) {
                uint8_t stored[kQ5GroupBytes];
                quantize_row(DType::Q5_0, src + i, stored, 128);
                regroup_q5_0_row(stored, 128, p);
            }
            quantize_row(DType::Q5_0, src + i, p, n - i);
            return;
        }
        default:
            break;
    }
    const DTypeInfo& info = dtype_info(type);
    for (int64_t i = 0; i < n; i += info.block_size, p += info.block_bytes) {
        const float* x = src + i;
        switch (type) {
            case DType::Q4_0:
                quantize_q4_0(x, p);
                break;
            case DType::Q4_1:
                quantize_q4_1(x, p);
                break;
            case DType::Q5_0:
                quantize_q5_0(x, p);
                break;
            case DType::Q5_1:
                quantize_q5_1(x, p);
                break;
            case DType::Q8_0:
                quantize_q8_0(x, p);
                break;
            case DType::Q2_K:
                quantize_q2_k(x, p);
                break;
            case DType::Q3_K:
                quantize_q3_k(x, p);
                break;
            case DType::Q4_K:
                quantize_q45_k(x, p, false);
                break;
            case DType::Q4_KG: {
                // The block is built in a temporary because transpose_q4_k_nibbles can't work in
                // place.
                uint8_t stored[144];
                quantize_q45_k(x, stored, false);
                transpose_q4_k_nibbles(stored, 256, p);
                break;
            }
            case DType::Q5_K:
                quantize_q45_k(x, p, true);
                break;
            case DType::Q6_K:
                quantize_q6_k(x, p);
                break;
            case DType::Q8_K:
                quantize_q8_k(x, p);
                break;
            // Types that have no quantiser, such as the integer ones, end the call here with dst
            // unwritten.
            default:
                return;
        }
    }
}

}  // namespace vantorel::ml
