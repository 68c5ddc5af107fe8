// The block-quantised formats of GGUF files: decoding blocks, dequantising rows and
// quantising rows (for tests, fixtures and the 8-bit activations of the integer kernels).
//
// Every format is decoded into one form: 8-bit integers q[i] with a scale and a bias per
// group of 16 values, value[i] = scale[i / 16] * q[i] + bias[i / 16]. The arithmetic is done
// in the order the formats define, so dequantised values are bit-exact. Pure functions;
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ml/tensor/dtype.h"

namespace vantorel::ml {

struct DecodedBlock {
    int n = 0;  // values in the block: 32 or 256
    int8_t q[256];
    float scale[16];  // per group of 16 values
    float bias[16];
};

// The eight 6-bit scales and mins of a Q4_K or Q5_K block from its 12 packed bytes.
void unpack_k4_scales(const uint8_t* packed, uint8_t sc[8], uint8_t m[8]);

// The sixteen 6-bit scales of a Q3_K block from its 12 packed bytes, as stored (0..63; the
// bias of 32 is not removed).
void unpack_q3k_scales(const uint8_t* packed, uint8_t out[16]);

// Decodes one block of a quantised type (not Q8_K, which is an activation-only format, nor
// Q5_0G, whose blocks are spread over their group).
void decode_block(DType type, const uint8_t* block, DecodedBlock& out);

// Converts n values of any dtype (plain or quantised) starting at `src` to 32-bit floats.
// n must be a whole number of blocks for quantised types; for Q5_0G, whose layout follows
// its rows, n is one row.
void dequantize_row(DType type, const void* src, float* dst, int64_t n);

// Writes n values in `type` (F32, F16, BF16 or any quantised type; n is one row for Q5_0G).
// The quantisers pick scales from each block's range; they aim for valid, reasonably close
// blocks, not for the lowest possible error.
void quantize_row(DType type, const float* src, void* dst, int64_t n);

// Q5_0G, one row of Q5_0 blocks regrouped so that the kernels unpack four blocks (128
// values) with a few wide loads: each whole group of four blocks takes 88 bytes, 64 of
// nibbles (byte t holds value t of the group in its low nibble and value 64 + t in its high
// one), the four blocks' 32-bit masks of fifth bits, then their four f16 scales, all as
// stored; the row's last n / 32 % 4 blocks stay as stored. Every block keeps its bits and
// its scale, so each block's sums, and every product, are those of the stored blocks.
inline constexpr int64_t kQ5GroupBlocks = 4;
inline constexpr size_t kQ5GroupBytes = 88;
// n values (a whole number of 32-blocks, one row) from Q5_0 to Q5_0G, and back.
void regroup_q5_0_row(const uint8_t* q5_0, int64_t n, uint8_t* q5_0g);
void ungroup_q5_0_row(const uint8_t* q5_0g, int64_t n, uint8_t* q5_0);

// Q4_KG, Q4_K blocks whose 128 nibble bytes, sixteen qwords, are transposed as a 4 × 4 matrix
// of qwords (qword 4i + j to 4j + i): the kernel's two 64-byte loads then hold the nibbles of
// the activations' interleaved order (interleave_q4_k_activations) with no shuffle. The
// transposition is its own inverse: this one function takes n values (whole 256-blocks) of
// Q4_K to Q4_KG and back.
void transpose_q4_k_nibbles(const uint8_t* from, int64_t n, uint8_t* to);

}  // namespace vantorel::ml
