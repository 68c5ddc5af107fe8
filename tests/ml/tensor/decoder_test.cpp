// The decoder pieces: the key/value cache, attention of new positions against it (the causal
// rule with cached positions, grouped heads, one query and several) against a direct
// double-precision sum with written-out masks, grouped products against one product at a
// time, and rotary embedding on rows of side-by-side heads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "ml/tensor/attention.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tensor/kv_cache.h"
#include "ml/tensor/linear.h"
#include "ml/tensor/ops.h"
#include "ml/tensor/quant.h"
#include "test_util.h"

namespace vantorel::ml {
namespace {

using testing::all_close;

std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

TEST(KvCacheTest, AppendsStridedRowsPerHeadAndKeepsThemAcrossGrowth) {
    const int64_t heads = 2, dim = 3, stride = 10;  // rows carry other values after the heads
    KvCache cache(heads, dim, 200);
    std::vector<float> all;
    for (int step = 0; step < 70; ++step) {  // 1 + 2 + ... positions: grows past 64 and 128
        const int64_t len = 1 + step % 3;
        std::vector<float> k(static_cast<size_t>(len * stride)), v(k.size());
        for (size_t i = 0; i < k.size(); ++i) {
            k[i] = static_cast<float>(all.size() + i);
            v[i] = -k[i];
        }
        if (cache.size() + len > 200) {
            const int64_t before = cache.size();
            EXPECT_FALSE(cache.append(k.data(), stride, v.data(), stride, len).ok());
            EXPECT_EQ(cache.size(), before);
            break;
        }
        ASSERT_TRUE(cache.append(k.data(), stride, v.data(), stride, len).ok());
        all.insert(all.end(), k.begin(), k.end());
    }
    ASSERT_GT(cache.size(), 128);
    EXPECT_LE(cache.capacity(), 200);
    for (int64_t p = 0; p < cache.size(); ++p)
        for (int64_t h = 0; h < heads; ++h)
            for (int64_t d = 0; d < dim; ++d) {
                const float want = all[static_cast<size_t>(p * stride + h * dim + d)];
                ASSERT_EQ(cache.keys(h)[p * dim + d], want) << p << " " << h << " " << d;
                ASSERT_EQ(cache.values(h)[p * dim + d], -want);
            }
    const int64_t capacity = cache.capacity();
    cache.clear();
    EXPECT_EQ(cache.size(), 0);
    EXPECT_EQ(cache.capacity(), capacity);
    EXPECT_FALSE(cache.reserve(201).ok());
}

// softmax(q·kᵀ · scale, with hidden keys) · v in double precision, for one query head.
std::vector<double> direct_attention(const float* q, const float* k, const float* v, int64_t keys,
                                     int64_t dim, float scale, const std::string& hidden) {
    std::vector<double> s(static_cast<size_t>(keys));
    double top = -INFINITY;
    for (int64_t j = 0; j < keys; ++j) {
        if (hidden[static_cast<size_t>(j)] == '1') continue;
        double dot = 0;
        for (int64_t d = 0; d < dim; ++d) dot += double(q[d]) * k[j * dim + d];
        s[static_cast<size_t>(j)] = dot * scale;
        top = std::max(top, s[static_cast<size_t>(j)]);
    }
    double sum = 0;
    for (int64_t j = 0; j < keys; ++j) {
        double& e = s[static_cast<size_t>(j)];
        e = hidden[static_cast<size_t>(j)] == '1' ? 0.0 : std::exp(e - top);
        sum += e;
    }
    std::vector<double> out(static_cast<size_t>(dim), 0.0);
    for (int64_t j = 0; j < keys; ++j)
        for (int64_t d = 0; d < dim; ++d)
            out[static_cast<size_t>(d)] += s[static_cast<size_t>(j)] / sum * v[j * dim + d];
    return out;
}

TEST(CachedAttentionTest, NewPositionsSeeTheCacheAndThemselvesOnly) {
    // Masks as rows of key flags (1 = hidden), one row per new position, written out.
    const struct {
        int64_t heads, kv_heads, dim;
        std::vector<std::string> hidden;
    } cases[] = {
        {4, 2, 16, {"00000011", "00000001", "00000000"}},  // 3 new positions after 5 cached
        {2, 2, 12, {"011", "001", "000"}},                 // an empty cache; 12: a short tail
        {6, 2, 8, {"0000000"}},                            // one query over 7 keys
        {4, 1, 20, {"000000000"}},                         // one query, 9 keys, tail of 4
        {1, 1, 64, {"0"}},                                 // the first position alone
        {3, 1, 72, {std::string(11, '0')}},   // one query: 64 outputs held, then 8 more
        {2, 1, 128, {std::string(40, '0')}},  // one query: two passes of 64 over the keys
        // One query over a cache long enough for its heads to be spread over the pool.
        {4, 2, 64, {std::string(600, '0')}},
    };
    for (const auto& c : cases) {
        const auto len = static_cast<int64_t>(c.hidden.size());
        const auto total = static_cast<int64_t>(c.hidden[0].size());
        const int64_t qw = c.heads * c.dim, kw = c.kv_heads * c.dim;
        const auto keys = random_values(static_cast<size_t>(total * kw), 1);
        const auto values = random_values(static_cast<size_t>(total * kw), 2);
        // Queries in rows with room after them, as in a fused projection.
        const int64_t q_stride = qw + 5, out_stride = qw + 3;
        const auto q = random_values(static_cast<size_t>(len * q_stride), 3);
        KvCache cache(c.kv_heads, c.dim, std::max<int64_t>(64, total));
        ASSERT_TRUE(
            cache.append(keys.data(), kw, values.data(), kw, total - len).ok());  // cached ones
        ASSERT_TRUE(cache
                        .append(keys.data() + (total - len) * kw, kw,
                                values.data() + (total - len) * kw, kw, len)
                        .ok());
        std::vector<float> out(static_cast<size_t>(len * out_stride), 7.0f);
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.dim));
        ASSERT_TRUE(
            cached_attention(q.data(), q_stride, len, c.heads, cache, scale, out.data(), out_stride)
                .ok());
        const int64_t group = c.heads / c.kv_heads;
        for (int64_t i = 0; i < len; ++i)
            for (int64_t h = 0; h < c.heads; ++h) {
                // The key/value rows of head h / group, gathered out of the token rows.
                std::vector<float> kh, vh;
                for (int64_t j = 0; j < total; ++j)
                    for (int64_t d = 0; d < c.dim; ++d) {
                        kh.push_back(keys[static_cast<size_t>(j * kw + h / group * c.dim + d)]);
                        vh.push_back(values[static_cast<size_t>(j * kw + h / group * c.dim + d)]);
                    }
                const auto want =
                    direct_attention(q.data() + i * q_stride + h * c.dim, kh.data(), vh.data(),
                                     total, c.dim, scale, c.hidden[static_cast<size_t>(i)]);
                for (int64_t d = 0; d < c.dim; ++d)
                    ASSERT_NEAR(out[static_cast<size_t>(i * out_stride + h * c.dim + d)],
                                want[static_cast<size_t>(d)], 2e-5)
                        << c.heads << "/" << c.kv_heads << " row " << i << " head " << h;
            }
        for (int64_t i = 0; i < len; ++i)  // the gap after each row is left alone
            for (int64_t g = qw; g < out_stride; ++g)
                ASSERT_EQ(out[static_cast<size_t>(i * out_stride + g)], 7.0f);
    }
    KvCache cache(2, 8, 16);
    std::vector<float> q(24);
    EXPECT_FALSE(cached_attention(q.data(), 24, 1, 3, cache, 1.0f, q.data(), 24).ok());  // 3 % 2
    EXPECT_FALSE(cached_attention(q.data(), 16, 1, 2, cache, 1.0f, q.data(), 16).ok());  // empty
}

std::vector<uint8_t> quantized(DType t, const std::vector<float>& x) {
    std::vector<uint8_t> q(dtype_bytes(t, static_cast<int64_t>(x.size())).value());
    quantize_row(t, x.data(), q.data(), static_cast<int64_t>(x.size()));
    return q;
}

TEST(GroupedProductTest, EachPartEqualsItsOwnProduct) {
    const int64_t k = 512;
    const DType types[] = {DType::Q4_K, DType::Q8_0, DType::Q6_K, DType::F16};
    const int64_t outs[] = {48, 8, 40, 24};
    std::vector<std::vector<uint8_t>> weights;
    std::vector<std::vector<float>> biases;
    for (size_t p = 0; p < 4; ++p) {
        weights.push_back(quantized(
            types[p], random_values(static_cast<size_t>(outs[p] * k), 10 + uint32_t(p), 0.1f)));
        biases.push_back(random_values(static_cast<size_t>(outs[p]), 20 + uint32_t(p)));
    }
    // One row (the decoding step), five (the several-row kernels and one left over) and 20
    // (half-precision weights through sgemm).
    for (int64_t rows : {1, 5, 20}) {
        const auto x = random_values(static_cast<size_t>(rows * k), 30);
        // All parts write side by side into one buffer of rows 130 floats apart; part 2 adds
        // to what is there.
        const int64_t stride = 130;
        const auto start = random_values(static_cast<size_t>(rows * stride), 31);
        std::vector<float> together = start;
        std::vector<LinearPart> parts;
        int64_t column = 0;
        for (size_t p = 0; p < 4; ++p) {
            parts.push_back({types[p], weights[p].data(), outs[p],
                             p == 1 ? nullptr : biases[p].data(), together.data() + column, stride,
                             p == 2});
            column += outs[p];
        }
        linear_rows_grouped(parts, k, x.data(), rows);
        column = 0;
        for (size_t p = 0; p < 4; ++p) {
            std::vector<float> alone(static_cast<size_t>(rows * outs[p]));
            linear_rows(types[p], weights[p].data(), outs[p], k, x.data(), rows,
                        p == 1 ? nullptr : biases[p].data(), alone.data());
            for (int64_t m = 0; m < rows; ++m)
                for (int64_t n = 0; n < outs[p]; ++n) {
                    const size_t at = static_cast<size_t>(m * stride + column + n);
                    const float want =
                        alone[static_cast<size_t>(m * outs[p] + n)] + (p == 2 ? start[at] : 0.0f);
                    ASSERT_EQ(together[at], want) << dtype_name(types[p]) << " rows " << rows;
                }
            column += outs[p];
        }
        for (int64_t m = 0; m < rows; ++m)  // the columns after the parts are untouched
            for (int64_t g = column; g < stride; ++g)
                ASSERT_EQ(together[static_cast<size_t>(m * stride + g)],
                          start[static_cast<size_t>(m * stride + g)]);
    }
}

TEST(GroupedProductTest, OneRowGivesTheSameBitsOnEveryThreadCount) {
    // Enough weight rows for thousands of chunks, split into per-thread shares that threads
    // take from one another; the added-to part shows a chunk run twice or not at all.
    const int64_t k = 256, n_q8 = 3000, n_q4 = 1003;
    const auto w8 = quantized(DType::Q8_0, random_values(static_cast<size_t>(n_q8 * k), 40, 0.1f));
    const auto w4 = quantized(DType::Q4_K, random_values(static_cast<size_t>(n_q4 * k), 41, 0.1f));
    const auto x = random_values(static_cast<size_t>(k), 42);
    const auto start = random_values(static_cast<size_t>(n_q4), 43);
    const auto product = [&](int threads) {
        set_compute_threads(threads);
        std::vector<float> out8(static_cast<size_t>(n_q8)), out4 = start;
        const LinearPart parts[] = {{DType::Q8_0, w8.data(), n_q8, nullptr, out8.data(), 0, false},
                                    {DType::Q4_K, w4.data(), n_q4, nullptr, out4.data(), 0, true}};
        linear_rows_grouped(parts, k, x.data(), 1);
        out8.insert(out8.end(), out4.begin(), out4.end());
        return out8;
    };
    const int saved = compute_threads();
    const auto alone = product(1);
    for (int threads : {2, 3, 8, 64}) EXPECT_EQ(product(threads), alone) << threads << " threads";
    set_compute_threads(saved);
}

TEST(RowOpsTest, RotaryOnSideBySideHeadsEqualsThePerHeadLayout) {
    const int64_t len = 5, heads = 3, dim = 8, stride = heads * dim + 4, pos0 = 2;
    const RopeTables tables = rope_tables(dim, dim, 10000.0f, 16);
    auto rows = random_values(static_cast<size_t>(len * stride), 40);
    // The same values as [1, heads, len, dim].
    std::vector<float> per_head(static_cast<size_t>(heads * len * dim));
    for (int64_t h = 0; h < heads; ++h)
        for (int64_t t = 0; t < len; ++t)
            for (int64_t d = 0; d < dim; ++d)
                per_head[static_cast<size_t>((h * len + t) * dim + d)] =
                    rows[static_cast<size_t>(t * stride + h * dim + d)];
    Tensor x = Tensor::from_f32({1, heads, len, dim}, per_head);
    const auto before = rows;
    ASSERT_TRUE(apply_rope_inplace(x, tables, pos0, RopeLayout::RotateHalf, dim).ok());
    ASSERT_TRUE(apply_rope_rows(rows.data(), len, stride, heads, dim, tables, pos0,
                                RopeLayout::RotateHalf, dim)
                    .ok());
    for (int64_t h = 0; h < heads; ++h)
        for (int64_t t = 0; t < len; ++t)
            for (int64_t d = 0; d < dim; ++d)
                ASSERT_EQ(rows[static_cast<size_t>(t * stride + h * dim + d)],
                          x.f32()[(h * len + t) * dim + d]);
    for (int64_t t = 0; t < len; ++t)  // values after the heads do not rotate
        for (int64_t g = heads * dim; g < stride; ++g)
            ASSERT_EQ(rows[static_cast<size_t>(t * stride + g)],
                      before[static_cast<size_t>(t * stride + g)]);
    // Position 0 is the identity; a slice past the table is refused.
    auto first = before;
    ASSERT_TRUE(
        apply_rope_rows(first.data(), 1, stride, heads, dim, tables, 0, RopeLayout::RotateHalf, dim)
            .ok());
    EXPECT_TRUE(all_close(std::span<const float>(first.data(), static_cast<size_t>(stride)),
                          std::span<const float>(before.data(), static_cast<size_t>(stride)), 0));
    EXPECT_FALSE(apply_rope_rows(first.data(), len, stride, heads, dim, tables, 12,
                                 RopeLayout::RotateHalf, dim)
                     .ok());
}

}  // namespace
}  // namespace vantorel::ml
