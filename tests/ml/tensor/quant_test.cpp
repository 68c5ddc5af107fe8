// The quantised formats: the decoder against an independent NumPy dequantiser, quantise →
// dequantise round trips, and the fused dot-product kernels (scalar and AVX2) against the
// dequantised product.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "fixture_arrays.h"
#include "ml/tensor/linear.h"
#include "ml/tensor/quant.h"
#include "ml/tensor/quant_kernels.h"
#include "test_util.h"

namespace vantorel::ml {
namespace {

using testing::all_close;

// The block formats that store weights as they come. The kernels' rearranged layouts, Q4_KG and
// Q5_0G, are left out and have their own test below, and F16 and BF16 join the lists only where a
// test names them.
const DType kQuantTypes[] = {DType::Q4_0, DType::Q4_1, DType::Q5_0, DType::Q5_1, DType::Q8_0,
                             DType::Q2_K, DType::Q3_K, DType::Q4_K, DType::Q5_K, DType::Q6_K};

// Normally distributed values with standard deviation `scale`. A fixed seed makes every call with
// the same arguments repeat its values, so a failing case can be run again. Different seeds keep
// the weights and the activations of a test unrelated.
std::vector<float> quant_random_values(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// Encodes x as one run of blocks, so x.size() must be a whole number of the type's blocks. Tests
// that pass n rows of k values can still address row i at i * row_bytes, because with k itself a
// whole number of blocks no block straddles two rows.
std::vector<uint8_t> quantize(DType t, const std::vector<float>& x) {
    std::vector<uint8_t> q(dtype_bytes(t, static_cast<int64_t>(x.size())).value());
    quantize_row(t, x.data(), q.data(), static_cast<int64_t>(x.size()));
    return q;
}

// The bytes carry no count, so n must be the number of values that were quantised into q; nothing
// here checks it against q.size().
std::vector<float> dequantize(DType t, const std::vector<uint8_t>& q, size_t n) {
    std::vector<float> out(n);
    dequantize_row(t, q.data(), out.data(), static_cast<int64_t>(n));
    return out;
}

TEST(QuantTest, DecoderMatchesNumpyDequantisation) {
    testing::FixtureArrays fx(std::string(VANTOREL_TEST_DATA_DIR) + "/quant.bin");
    for (DType t : kQuantTypes) {
        const std::string name(dtype_name(t));
        const auto& blocks = fx.get(name + ".blocks").u8;
        const auto& want = fx.f32(name + ".values");
        // The decoder is told to produce want.size() values and trusts that q holds them, so the
        // block count times the values per block has to agree first. ASSERT ends the test here
        // rather than letting the decode below read past the blocks.
        ASSERT_EQ(blocks.size() / dtype_info(t).block_bytes * dtype_info(t).block_size,
                  want.size());
        EXPECT_TRUE(all_close(dequantize(t, blocks, want.size()), want, 0.0f)) << name;
    }
}

TEST(QuantTest, QuantiseDequantiseRoundTripsWithinEachFormatsPrecision) {
    // Relative RMS error bounds by bits per value (a little above what the quantisers reach).
    const struct {
        DType type;
        double max_rel_rms;
    } cases[] = {{DType::Q2_K, 0.45}, {DType::Q3_K, 0.25}, {DType::Q4_0, 0.15},
                 {DType::Q4_1, 0.12}, {DType::Q4_K, 0.12}, {DType::Q5_0, 0.07},
                 {DType::Q5_1, 0.06}, {DType::Q5_K, 0.06}, {DType::Q6_K, 0.035},
                 {DType::Q8_0, 0.01}, {DType::F16, 1e-3},  {DType::BF16, 5e-3}};
    // 1024 values are four blocks of 256 for the K formats and 32 blocks of 32 for the others, so
    // one input suits each case.
    const auto x = quant_random_values(1024, 7);
    // The error is sqrt(sum of squared errors / sum of squared values); the count cancels out.
    // With unit variance the energy is near 1024, so Q8_0's bound of 0.01 allows a summed squared
    // error of about 0.1.
    double energy = 0;
    for (float v : x) energy += double(v) * v;
    for (const auto& c : cases) {
        const auto y = dequantize(c.type, quantize(c.type, x), x.size());
        double err = 0;
        for (size_t i = 0; i < x.size(); ++i) err += (double(y[i]) - x[i]) * (double(y[i]) - x[i]);
        EXPECT_LT(std::sqrt(err / energy), c.max_rel_rms) << dtype_name(c.type);
    }
    // All-zero and constant blocks stay finite.
    for (DType t : kQuantTypes) {
        // A block without any spread is where a scale derived from the block's range or peak can
        // become a division by zero. The zero block must come back exactly, and comparing with
        // 0.0f also fails on NaN. The flat block is only asked to be finite, not to be close to
        // 0.25.
        const std::vector<float> zero(256, 0.0f), flat(256, 0.25f);
        for (float v : dequantize(t, quantize(t, zero), 256)) ASSERT_EQ(v, 0.0f) << dtype_name(t);
        for (float v : dequantize(t, quantize(t, flat), 256)) ASSERT_TRUE(std::isfinite(v));
    }
}

// Every weight type through the scalar kernel against the dequantised product, and through
// the kernels of `level` against the scalar ones.
void check_kernels(KernelLevel level) {
    // 768 values: three K-blocks; 96: an odd number of 32-blocks, the two-block steps' tail.
    for (int64_t k : {int64_t{96}, int64_t{512}, int64_t{768}}) {
        // One activation row serves all types at this length, so the types differ only in how
        // their weights are stored.
        const auto x = quant_random_values(static_cast<size_t>(k), 11);
        QuantizedActivations act;
        act.prepare(x.data(), 1, k);
        for (DType t : {DType::F32, DType::F16, DType::BF16, DType::Q4_0, DType::Q4_1, DType::Q5_0,
                        DType::Q5_1, DType::Q8_0, DType::Q2_K, DType::Q3_K, DType::Q4_K,
                        DType::Q5_K, DType::Q6_K}) {
            // 96 % 256 is 96, so the K formats skip the shortest length and are covered at 512 and
            // 768 only.
            if (k % dtype_info(t).block_size != 0) continue;
            for (uint32_t seed = 1; seed <= 4; ++seed) {
                const auto w = quant_random_values(static_cast<size_t>(k), 100 + seed, 0.5f);
                const auto wq = quantize(t, w);
                // The reference uses the decoded weights, not the original ones. That removes the
                // weight format's own error from the comparison and leaves the activations'
                // quantisation and the summation.
                const auto wd = dequantize(t, wq, static_cast<size_t>(k));
                // The tolerances scale with the sum of the terms' magnitudes because the product
                // itself can cancel. Terms of 3 and -2.9 give exact = 0.1 but norm = 5.9, so norm
                // / 100 allows 0.059, where one percent of the product would allow only 0.001.
                double exact = 0, norm = 0;
                for (size_t i = 0; i < static_cast<size_t>(k); ++i) {
                    exact += double(wd[i]) * x[i];
                    norm += std::fabs(double(wd[i]) * x[i]);
                }
                const float scalar = vec_dot(t, KernelLevel::Scalar, k, wq.data(), act.row(0));
                const float simd = vec_dot(t, level, k, wq.data(), act.row(0));
                // The 8-bit activations cost about 1/254 of each term's size.
                const double act_tol = is_quantized(t) ? norm / 100 : norm * 1e-6;
                EXPECT_NEAR(scalar, exact, act_tol + 1e-4) << dtype_name(t) << " seed " << seed;
                // Same integer sums in another order: agreement to float rounding.
                EXPECT_NEAR(simd, scalar, norm * 1e-5 + 1e-5)
                    << dtype_name(t) << " k " << k << " seed " << seed;
            }
        }
    }
}

TEST(QuantTest, Avx2ActivationQuantisationGivesTheScalarBytes) {
    // GTEST_SKIP returns from the test, so no AVX2 instruction is reached on a CPU without it.
    if (!kernel_level_supported(KernelLevel::Avx2)) GTEST_SKIP() << "no AVX2/FMA on this CPU";
    const int64_t n = 32 * 12;
    auto x = quant_random_values(static_cast<size_t>(n), 21, 3.0f);
    // Clears blocks 1 and 2 (values 32 to 95). The next line then puts one value back at index 70,
    // in block 2, so block 1 stays entirely zero and block 2 has a single nonzero value.
    std::fill(x.begin() + 32, x.begin() + 96, 0.0f);  // an all-zero block: scale 0
    x[70] = 1e-30f;                                   // a block of one tiny value
    for (int64_t i = 96; i < 128; ++i)                // whole steps of the block's scale
        x[static_cast<size_t>(i)] = static_cast<float>(i % 9 - 4) * 0.25f;
    // One byte per value, one float per 32 values and one 16-bit number per 16 values: 384, 12 and
    // 24 entries. The vectors are compared whole, so a single differing element fails the test.
    std::vector<int8_t> q0(n), q1(n);
    std::vector<float> d0(n / 32), d1(n / 32);
    std::vector<int16_t> s0(n / 16), s1(n / 16);
    quantize_activation_row(x.data(), n, q0.data(), d0.data(), s0.data(), KernelLevel::Scalar);
    quantize_activation_row(x.data(), n, q1.data(), d1.data(), s1.data(), KernelLevel::Avx2);
    EXPECT_EQ(q0, q1);
    EXPECT_EQ(d0, d1);
    EXPECT_EQ(s0, s1);
    EXPECT_EQ(d0[1], 0.0f);
    // The only nonzero value of its block takes the full 127 steps however small it is. A step is
    // then about 1e-30 / 127 = 7.9e-33, which a float still holds at full precision.
    EXPECT_EQ(q0[70], 127);
}

TEST(QuantTest, Avx2KernelsMatchTheScalarOnes) {
    if (!kernel_level_supported(KernelLevel::Avx2)) GTEST_SKIP() << "no AVX2/FMA on this CPU";
    check_kernels(KernelLevel::Avx2);
}

TEST(QuantTest, Avx512KernelsMatchTheScalarOnes) {
    if (!kernel_level_supported(KernelLevel::Avx512))
        GTEST_SKIP() << "no AVX-512 F/BW/VL/VNNI on this CPU";
    check_kernels(KernelLevel::Avx512);
    // Q4_K reads interleaved activations; a view without them takes the AVX2 kernel.
    const int64_t k = 512;
    const auto x = quant_random_values(static_cast<size_t>(k), 12);
    QuantizedActivations act;
    act.prepare(x.data(), 1, k);
    // A copy of the view, so clearing its pointer below leaves act unchanged. Its pointers still
    // lead into act's memory, which must outlive it.
    ActivationView plain = act.row(0);
    // On a CPU with this level, prepare must have built the interleaved form; the check also
    // guards the reads through q_k4 on the next line.
    ASSERT_NE(plain.q_k4, nullptr);
    // Sorting both copies compares which bytes are present, not where they stand. The order itself
    // is covered by check_kernels, whose Q4_K products would come out wrong with misplaced bytes.
    std::vector<int8_t> sorted_q(plain.q, plain.q + k), sorted_k4(plain.q_k4, plain.q_k4 + k);
    std::sort(sorted_q.begin(), sorted_q.end());
    std::sort(sorted_k4.begin(), sorted_k4.end());
    EXPECT_EQ(sorted_q, sorted_k4);  // a rearrangement of the same bytes
    plain.q_k4 = nullptr;
    const auto wq = quantize(DType::Q4_K, quant_random_values(static_cast<size_t>(k), 13, 0.5f));
    // Exact equality, not a tolerance: with q_k4 missing, both calls must end in the same kernel
    // on the same data.
    EXPECT_EQ(vec_dot(DType::Q4_K, KernelLevel::Avx512, k, wq.data(), plain),
              vec_dot(DType::Q4_K, KernelLevel::Avx2, k, wq.data(), plain));
}

TEST(QuantTest, ManyActivationRowsGiveTheSameBitsAsOneAtATime) {
    // 96 values end in an odd 32-block (the two-block steps' tail); 768 are three K-blocks.
    for (int64_t k : {int64_t{96}, int64_t{768}}) {
        // Seven activation rows leave a remainder after the batches of kDotRows, and five weight
        // rows leave room for a tile that starts at row 1.
        const int64_t n = 5, rows = 7;
        const auto w = quant_random_values(static_cast<size_t>(n * k), 31, 0.3f);
        const auto x = quant_random_values(static_cast<size_t>(rows * k), 32);
        QuantizedActivations act;
        act.prepare(x.data(), rows, k);
        for (DType t : {DType::Q4_0, DType::Q5_0, DType::Q8_0, DType::Q4_K, DType::Q6_K}) {
            if (k % dtype_info(t).block_size != 0) continue;
            const auto wq = quantize(t, w);
            // Each level's kDotRows-row kernel against its own one-row kernel.
            for (KernelLevel level : {KernelLevel::Avx2, KernelLevel::Avx512}) {
                if (!kernel_level_supported(level)) continue;
                const DotRowsKernel many = dot_rows_kernel(t, level);
                const DotKernel one = dot_kernel(t, level);
                // These five types must have a several-row kernel at both levels, so a null here
                // is a failure and not a reason to skip.
                ASSERT_NE(many, nullptr) << dtype_name(t);
                for (int64_t m = 0; m + kDotRows <= rows; ++m) {
                    float four[kDotRows];
                    // Weight row 0 against kDotRows consecutive activation rows. The start m
                    // slides by one, so most activation rows are seen at several positions in the
                    // batch. The bits must match because a row's result may not depend on which
                    // rows it was grouped with.
                    many(k, wq.data(), act.views() + m, four);
                    for (int r = 0; r < kDotRows; ++r)
                        ASSERT_EQ(four[r], one(k, wq.data(), act.row(m + r)))
                            << dtype_name(t) << " k " << k << " level " << int(level);
                }
                // And the tiles of several weight rows, where the level has them.
                const DotTileKernel tile = dot_tile_kernel(t, level);
                if (tile == nullptr || n < kTileWeights) continue;
                const size_t row_bytes = dtype_bytes(t, k).value();
                float out[kTileWeights * kDotRows];
                // The tile takes a pointer to its first weight row and the distance between rows.
                // Results are ordered by weight row, then activation row: out[i * kDotRows + r]
                // belongs to weight row 1 + i and activation row 1 + r.
                tile(k, wq.data() + row_bytes, row_bytes, act.views() + 1, out);
                for (int i = 0; i < kTileWeights; ++i)
                    for (int r = 0; r < kDotRows; ++r)
                        ASSERT_EQ(out[i * kDotRows + r],
                                  one(k, wq.data() + (1 + i) * row_bytes, act.row(1 + r)))
                            << dtype_name(t) << " tile k " << k;
            }
            // And the whole product: rows in fours and the rest one at a time.
            std::vector<float> together(static_cast<size_t>(rows * n)), alone(together.size());
            // One call over all seven rows uses both the batched and the single-row path, while
            // the calls below see one row each. Output is n values per activation row, hence the
            // offset m * n.
            linear_rows(t, wq.data(), n, k, x.data(), rows, nullptr, together.data());
            for (int64_t m = 0; m < rows; ++m)
                linear_rows(t, wq.data(), n, k, x.data() + m * k, 1, nullptr, alone.data() + m * n);
            EXPECT_EQ(together, alone) << dtype_name(t) << " k " << k;
        }
    }
}

// `n` rows of k values stored as `from` rewritten as `to`, one of the kernels' layouts (or
// back from it).
std::vector<uint8_t> relaid(DType from, DType to, const std::vector<uint8_t>& rows, int64_t n,
                            int64_t k) {
    // Both layouts take as many bytes as the stored form, so the output has the input's size and
    // the same row_bytes steps through source and destination. Rows are converted one by one, so
    // no group of blocks spans two rows.
    std::vector<uint8_t> out(rows.size());
    const size_t row_bytes = dtype_bytes(from, k).value();
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t* src = rows.data() + static_cast<size_t>(i) * row_bytes;
        uint8_t* dst = out.data() + static_cast<size_t>(i) * row_bytes;
        // Transposing the nibbles is its own inverse, so Q4_K uses one function in both
        // directions, while Q5_0 needs one for each. The last branch takes whatever remains, so
        // callers may pass only these two pairs of types.
        if (from == DType::Q4_K || from == DType::Q4_KG)
            transpose_q4_k_nibbles(src, k, dst);
        else if (to == DType::Q5_0G)
            regroup_q5_0_row(src, k, dst);
        else
            ungroup_q5_0_row(src, k, dst);
    }
    return out;
}

TEST(QuantTest, RearrangedLayoutsGiveTheStoredRowsProductsBitForBit) {
    const struct {
        DType stored, layout;
        int64_t blocks;
    } cases[] = {
        // Q5_0 rows of 1 to 5 blocks (no whole group, one, one and a tail), odd tails after
        // groups, and the 0.5B model's 28 blocks.
        {DType::Q5_0, DType::Q5_0G, 1},  {DType::Q5_0, DType::Q5_0G, 2},
        {DType::Q5_0, DType::Q5_0G, 3},  {DType::Q5_0, DType::Q5_0G, 4},
        {DType::Q5_0, DType::Q5_0G, 5},  {DType::Q5_0, DType::Q5_0G, 6},
        {DType::Q5_0, DType::Q5_0G, 7},  {DType::Q5_0, DType::Q5_0G, 8},
        {DType::Q5_0, DType::Q5_0G, 9},  {DType::Q5_0, DType::Q5_0G, 11},
        {DType::Q5_0, DType::Q5_0G, 28}, {DType::Q5_0, DType::Q5_0G, 29},
        {DType::Q4_K, DType::Q4_KG, 1},  {DType::Q4_K, DType::Q4_KG, 2},
        {DType::Q4_K, DType::Q4_KG, 3},
    };
    for (const auto& c : cases) {
        // k follows from the block count: 28 blocks of Q5_0 are 896 values, 3 blocks of Q4_K are
        // 768. With 7 activation rows, a batch that starts at row 3 below still ends inside them.
        const int64_t k = dtype_info(c.stored).block_size * c.blocks, n = 5, rows = 7;
        const std::string what =
            std::string(dtype_name(c.layout)) + ", " + std::to_string(c.blocks) + " blocks";
        const auto x = quant_random_values(static_cast<size_t>(rows * k), 41);
        auto w = quant_random_values(static_cast<size_t>(n * k), 42, 0.3f);
        w[5] = 0.0f, w[static_cast<size_t>(k) - 1] = 1e-3f;  // Q5_0's fifth bits both ways
        const std::vector<uint8_t> stored = quantize(c.stored, w);
        const size_t row_bytes = dtype_bytes(c.stored, k).value();
        // Everything below addresses stored and rearranged rows with the same row_bytes, so the
        // two types must agree on a row's size.
        ASSERT_EQ(dtype_bytes(c.layout, k), row_bytes);
        const std::vector<uint8_t> laid = relaid(c.stored, c.layout, stored, n, k);
        ASSERT_EQ(relaid(c.layout, c.stored, laid, n, k), stored) << what;
        // A plain copy would pass the round trip above, so the bytes must also differ. Q5_0 rows
        // shorter than kQ5GroupBlocks have no whole group to rearrange and are exempt.
        if (c.layout == DType::Q4_KG || c.blocks >= kQ5GroupBlocks) {
            ASSERT_NE(laid, stored) << what;
        }
        // kernel_layout may choose another layout for the stored type; where it chooses this one,
        // the conversion of all n rows at once must equal the row-by-row one.
        if (kernel_layout(c.stored) == c.layout) {
            std::vector<uint8_t> loaded(stored.size());
            to_kernel_layout(c.stored, stored.data(), n, k, loaded.data());
            EXPECT_EQ(loaded, laid) << what;
        }
        // The same values, row by row and through a tensor of several rows.
        std::vector<uint8_t> requantized(row_bytes);
        // Quantising straight into the layout covers the first row only, so it is compared with
        // the first row_bytes of laid.
        quantize_row(c.layout, w.data(), requantized.data(), k);
        EXPECT_TRUE(std::equal(requantized.begin(), requantized.end(), laid.begin())) << what;
        auto owner = std::make_shared<std::vector<uint8_t>>(laid);
        auto plain = std::make_shared<std::vector<uint8_t>>(stored);
        const Tensor got = Tensor::view_of(owner, owner->data(), c.layout, {n, k}).to_f32();
        const Tensor want = Tensor::view_of(plain, plain->data(), c.stored, {n, k}).to_f32();
        // Decoding n rows must restart the groups at each row. Treating the buffer as one long row
        // would form groups across row ends whenever the block count is not a multiple of
        // kQ5GroupBlocks.
        EXPECT_TRUE(std::equal(got.f32(), got.f32() + n * k, want.f32())) << what;

        QuantizedActivations act;
        act.prepare(x.data(), rows, k);
        for (KernelLevel level : {KernelLevel::Scalar, KernelLevel::Avx2, KernelLevel::Avx512}) {
            if (!kernel_level_supported(level)) continue;
            const std::string where = what + ", level " + std::to_string(static_cast<int>(level));
            const DotKernel one = dot_kernel(c.layout, level), ref = dot_kernel(c.stored, level);
            ASSERT_NE(one, nullptr) << where;
            for (int64_t i = 0; i < n; ++i)
                for (int64_t m = 0; m < rows; ++m) {
                    const size_t at = static_cast<size_t>(i) * row_bytes;
                    // A copy, so that clearing its pointers further down does not reach act's own
                    // views, which the batched kernels read afterwards.
                    ActivationView v = act.row(m);
                    ASSERT_EQ(one(k, laid.data() + at, v), ref(k, stored.data() + at, v)) << where;
                    // A view without the AVX-512 kernels' forms.
                    v.offset8 = nullptr, v.d8 = nullptr, v.q_k4 = nullptr;
                    // Without those forms, both layouts must still reach equal bits at every
                    // level, including AVX-512.
                    ASSERT_EQ(one(k, laid.data() + at, v), ref(k, stored.data() + at, v)) << where;
                }
            const DotRowsKernel many = dot_rows_kernel(c.layout, level);
            // The layout must offer a batched kernel exactly where the stored type does, and the
            // tile check below asks the same. Which kernels exist may vary with the type and
            // level, so null is allowed on both sides together.
            ASSERT_EQ(many == nullptr, dot_rows_kernel(c.stored, level) == nullptr) << where;
            if (many != nullptr) {
                float got4[kDotRows], want4[kDotRows];
                // Starting at weight row 1 and activation row 2 checks that the kernel works from
                // the middle of the buffers too.
                many(k, laid.data() + row_bytes, act.views() + 2, got4);
                dot_rows_kernel(c.stored, level)(k, stored.data() + row_bytes, act.views() + 2,
                                                 want4);
                for (int r = 0; r < kDotRows; ++r) ASSERT_EQ(got4[r], want4[r]) << where;
            }
            const DotTileKernel tile = dot_tile_kernel(c.layout, level);
            ASSERT_EQ(tile == nullptr, dot_tile_kernel(c.stored, level) == nullptr) << where;
            if (tile != nullptr) {
                float got16[kTileWeights * kDotRows], want16[kTileWeights * kDotRows];
                tile(k, laid.data() + row_bytes, row_bytes, act.views() + 3, got16);
                dot_tile_kernel(c.stored, level)(k, stored.data() + row_bytes, row_bytes,
                                                 act.views() + 3, want16);
                for (int i = 0; i < kTileWeights * kDotRows; ++i)
                    ASSERT_EQ(got16[i], want16[i]) << where;
            }
        }
        // Whole products, one activation row and several.
        for (int64_t m : {int64_t{1}, rows}) {
            // A single row cannot fill a batch, while seven rows use batches and a remainder, so
            // the two sizes take different paths through linear_rows.
            std::vector<float> got_out(static_cast<size_t>(m * n)), want_out(got_out.size());
            linear_rows(c.layout, laid.data(), n, k, x.data(), m, nullptr, got_out.data());
            linear_rows(c.stored, stored.data(), n, k, x.data(), m, nullptr, want_out.data());
            EXPECT_EQ(got_out, want_out) << what << ", " << m << " rows";
        }
    }
}

TEST(QuantTest, QuantisedLinearMatchesDequantisedLinearForMatricesAndVectors) {
    const int64_t n = 40, k = 256;
    const auto w = quant_random_values(static_cast<size_t>(n * k), 3, 0.2f);
    const auto x = quant_random_values(static_cast<size_t>(5 * k), 4);
    const auto bias = quant_random_values(static_cast<size_t>(n), 5);
    const Tensor xt = Tensor::from_f32({5, k}, x);
    const Tensor bt = Tensor::from_f32({n}, bias);
    for (DType t : {DType::Q4_0, DType::Q8_0, DType::Q4_K, DType::Q6_K, DType::Q5_K}) {
        const auto wq = quantize(t, w);
        auto owner = std::make_shared<std::vector<uint8_t>>(wq);
        const Tensor wt = Tensor::view_of(owner, owner->data(), t, {n, k});
        auto got = linear(xt, wt, &bt);
        ASSERT_TRUE(got.ok()) << got.error().message();
        // The same decoded weights go through the float path, so the tolerance below has to cover
        // the 8-bit activations but not the loss from quantising w.
        auto want = linear(xt, wt.to_f32(), &bt);
        ASSERT_TRUE(want.ok());
        EXPECT_TRUE(all_close(testing::values(*got), testing::values(*want), 0.05f, 0.02f))
            << dtype_name(t);
    }
    // Rows of 896 values are whole Q8_0 blocks but not whole Q4_K blocks: refused, not read
    // past their end.
    auto owner = std::make_shared<std::vector<uint8_t>>(dtype_bytes(DType::Q4_K, 2048).value());
    // 896 is three and a half blocks of 256, yet two such rows hold 1792 values, exactly seven
    // blocks. A check of the total alone would accept this tensor, so the row length itself has to
    // be tested. The buffer holds 2048 values' worth of blocks, more than the shape needs.
    const Tensor partial = Tensor::view_of(owner, owner->data(), DType::Q4_K, {2, 896});
    auto r = linear(Tensor::zeros(DType::F32, {1, 896}), partial);
    ASSERT_FALSE(r.ok());
    // Looking for the reason in the message keeps an unrelated error, such as a shape mismatch,
    // from passing as the expected refusal.
    EXPECT_NE(r.error().message().find("not a whole number of q4_k blocks"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::ml
