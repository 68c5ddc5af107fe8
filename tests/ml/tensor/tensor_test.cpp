// Tensor views and conversions, half-precision rounding, and the data-parallel pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "ml/tensor/compute_pool.h"
#include "ml/tensor/half.h"
#include "ml/tensor/tensor.h"
#include "test_util.h"

namespace vantorel::ml {
namespace {

TEST(HalfTest, F16ConversionIsExactAndRoundsToNearestEven) {
    // Every half value survives a round trip through f32.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        // The counter is 32 bits wide because a 16-bit one would wrap at 65535 and never end the
        // loop. NaNs are skipped since their payload bits need not survive; infinities and both
        // zeros must.
        const float f = f16_to_f32(static_cast<uint16_t>(h));
        if (std::isnan(f)) continue;
        ASSERT_EQ(f32_to_f16(f), h) << std::hex << h;
    }
    EXPECT_EQ(f16_to_f32(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
    EXPECT_EQ(f16_to_f32(0x7bff), 65504.0f);
    // 65520 lies halfway between 65504 and 65536, the next step if the exponent went on. The
    // mantissa of 65504 is odd, so the tie goes up and overflows.
    EXPECT_EQ(f32_to_f16(65520.0f), 0x7c00);                          // rounds up to infinity
    // Half values just above 1 are 2^-10 apart, so 1 + 2^-11 is the midpoint of 0x3c00 and 0x3c01,
    // and 1 + 3 * 2^-11 that of 0x3c01 and 0x3c02.
    EXPECT_EQ(f32_to_f16(1.0f + std::ldexp(1.0f, -11)), 0x3c00);      // tie to even (down)
    EXPECT_EQ(f32_to_f16(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3c02);  // tie to even (up)
    EXPECT_EQ(f32_to_f16(std::ldexp(1.0f, -25)), 0x0000);  // half of the smallest: to even
    EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(HalfTest, Bf16RoundsToNearestEven) {
    EXPECT_EQ(f32_to_bf16(1.0f), 0x3f80);
    EXPECT_EQ(bf16_to_f32(0x3f80), 1.0f);
    // BF16 is the upper half of an f32, so a lower half of 0x8000 is an exact tie and 0x8001 is
    // just past it.
    EXPECT_EQ(f32_to_bf16(bits_to_f32(0x3f808000)), 0x3f80);  // tie, even stays
    EXPECT_EQ(f32_to_bf16(bits_to_f32(0x3f818000)), 0x3f82);  // tie, odd rounds up
    EXPECT_EQ(f32_to_bf16(bits_to_f32(0x3f808001)), 0x3f81);
    EXPECT_TRUE(std::isnan(bf16_to_f32(f32_to_bf16(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(TensorTest, ViewsShareMemoryAndCopiesGatherStrides) {
    std::vector<float> v(24);
    // Each element equals its flat index, so t[b, i, j] is b * 12 + i * 4 + j and a wrong stride
    // shows up as a wrong number.
    std::iota(v.begin(), v.end(), 0.0f);
    const Tensor t = Tensor::from_f32({2, 3, 4}, v);
    auto tr = t.transpose(1, 2);
    ASSERT_TRUE(tr.ok());
    EXPECT_EQ(tr->shape(), (Shape{2, 4, 3}));
    EXPECT_FALSE(tr->is_contiguous());
    const Tensor c = tr->contiguous();
    // c[b, i, j] = t[b, j, i]
    EXPECT_EQ(c.f32()[0 * 12 + 1 * 3 + 2], v[0 * 12 + 2 * 4 + 1]);
    // c[1, 3, 0] is t[1, 0, 3], which holds 15.
    EXPECT_EQ(c.f32()[1 * 12 + 3 * 3 + 0], v[1 * 12 + 0 * 4 + 3]);
    EXPECT_FALSE(tr->reshape({24}).ok());  // needs contiguous memory

    auto n = t.narrow(1, 1, 2);
    ASSERT_TRUE(n.ok());
    // The view starts at index 1 of the middle dimension, so its first value is t[0, 1, 0] = 4.
    // Starting at 2 with length 2 would need index 3 of a dimension of 3.
    EXPECT_EQ(n->contiguous().f32()[0], 4.0f);
    EXPECT_FALSE(t.narrow(1, 2, 2).ok());

    auto r = t.reshape({-1, 4});
    ASSERT_TRUE(r.ok());
    // The -1 is worked out as 24 / 4 = 6. It fails for 5, which does not divide 24, and for two
    // unknowns, which have no single answer.
    EXPECT_EQ(r->shape(), (Shape{6, 4}));
    EXPECT_EQ(r->raw(), t.raw());
    EXPECT_FALSE(t.reshape({5, -1}).ok());
    EXPECT_FALSE(t.reshape({-1, -1}).ok());

    auto p = t.permute({2, 0, 1});
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->shape(), (Shape{4, 2, 3}));
    EXPECT_EQ(p->contiguous().f32()[1 * 6 + 0 * 3 + 2], v[0 * 12 + 2 * 4 + 1]);
    EXPECT_FALSE(t.permute({0, 0, 1}).ok());
}

TEST(TensorTest, ViewOfKeepsItsOwnerAlive) {
    auto owner = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, 3, 4});
    const Tensor t = Tensor::view_of(owner, owner->data(), DType::F32, {2, 2});
    std::weak_ptr<std::vector<float>> weak = owner;
    // Drops the test's own reference; the weak pointer adds none, so only the view can be keeping
    // the vector alive.
    owner.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_FALSE(t.writable());
    EXPECT_EQ(t.f32()[3], 4.0f);
}

TEST(ComputePoolTest, CoversEveryIndexOnceAlsoWhenNestedOrConcurrent) {
    for (int threads : {1, 3, compute_threads()}) {
        const int saved = compute_threads();
        set_compute_threads(threads);
        for (int parts_per_thread : {1, 4}) {
            // One counter per index, since a total could hide a skipped index behind a doubled
            // one. 10007 is 7 * 1429 + 4, so the range does not split evenly.
            std::vector<std::atomic<int>> hits(10007);
            parallel_for(
                10007, 7,
                [&](int64_t b, int64_t e) {
                    // A nested region runs inline and must still cover its range.
                    parallel_for(e - b, 1, [&](int64_t nb, int64_t ne) {
                        // The inner range counts from 0 to e - b, so b has to be added back.
                        for (int64_t i = b + nb; i < b + ne; ++i) hits[static_cast<size_t>(i)]++;
                    });
                },
                parts_per_thread);
            for (auto& h : hits) ASSERT_EQ(h.load(), 1);
        }
        set_compute_threads(saved);
    }
    // More callers at once than the pool has places for regions: the rest run inline.
    std::atomic<int64_t> total{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 24; ++c)
        callers.emplace_back([&] {
            for (int rep = 0; rep < 20; ++rep)
                parallel_for(1000, 10, [&](int64_t b, int64_t e) { total += e - b; });
        });
    // Joining comes first because the callers update total by reference.
    for (auto& th : callers) th.join();
    EXPECT_EQ(total.load(), 24 * 20 * 1000);
}

TEST(ComputePoolTest, EachRegionUsesNoMoreThreadsThanAllowed) {
    const int saved = compute_threads();
    set_compute_threads(2);
    for (int rep = 0; rep < 20; ++rep) {
        std::mutex mutex;
        std::set<std::thread::id> seen;  // guarded by mutex
        // The sleep stops one thread from finishing all 64 items before others wake, which would
        // hide an extra thread. It stays outside the lock so that bodies can overlap.
        parallel_for(64, 1, [&](int64_t, int64_t) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::lock_guard<std::mutex> lock(mutex);
            seen.insert(std::this_thread::get_id());
        });
        // An upper bound only: a single thread may still do all the work.
        EXPECT_LE(seen.size(), 2u) << "region " << rep;
    }
    set_compute_threads(saved);
}

}  // namespace
}  // namespace vantorel::ml
