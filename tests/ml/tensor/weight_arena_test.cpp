// The weight arena: blocks that are aligned, disjoint and outlive the arena, the mappings it
// makes for small and oversized blocks, and packed weights in it that multiply as heap-packed
// ones do while a later block is written beside them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ml/tensor/blas.h"
#include "ml/tensor/weight_arena.h"

namespace vantorel::ml {
namespace {

TEST(WeightArenaTest, BlocksAreAlignedDisjointAndOutliveTheArena) {
    std::vector<std::shared_ptr<uint8_t>> blocks;
    std::vector<size_t> sizes = {
        1, 63, 64, 100, 3 << 20, WeightArena::kChunkBytes - 4096, WeightArena::kChunkBytes + 1, 0};
    {
        WeightArena arena;
        for (size_t s : sizes) blocks.push_back(arena.allocate(s));
        // 1..100 bytes and 3 MiB share the first chunk; the next does not fit its rest; the
        // oversized block maps 2 MiB pages of its own; a zero-byte block goes in the second.
        EXPECT_EQ(arena.mapped_bytes(),
                  2 * WeightArena::kChunkBytes + WeightArena::kChunkBytes + (size_t{2} << 20));
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_NE(blocks[i], nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i].get()) % 64, 0u) << i;
        // Written after the arena is gone: the block keeps its mapping.
        std::memset(blocks[i].get(), static_cast<int>(i + 1), std::max<size_t>(sizes[i], 1));
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        const size_t n = std::max<size_t>(sizes[i], 1);
        EXPECT_EQ(blocks[i].get()[0], static_cast<uint8_t>(i + 1)) << i;
        EXPECT_EQ(blocks[i].get()[n - 1], static_cast<uint8_t>(i + 1)) << i;
    }
}

TEST(WeightArenaTest, PackedWeightsInTheArenaMultiplyAsOnTheHeap) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const int64_t m = 5, n = 37, k = 29;  // n not a multiple of a panel: a padded last panel
    std::vector<float> x(static_cast<size_t>(m * k)), w(static_cast<size_t>(n * k));
    for (auto* v : {&x, &w})
        for (float& e : *v) e = d(rng);
    WeightArena arena;
    const PackedMatrix in_arena = PackedMatrix::pack_rows(w.data(), n, k, k, &arena);
    // A second matrix right after the first in the same chunk: it must not overwrite it.
    std::vector<float> other(static_cast<size_t>(n * k), 7.0f);
    const PackedMatrix next = PackedMatrix::pack_rows(other.data(), n, k, k, &arena);
    const PackedMatrix on_heap = PackedMatrix::pack_rows(w.data(), n, k, k);
    std::vector<float> a(static_cast<size_t>(m * n)), b(a.size()), c(a.size());
    gemm(x.data(), k, m, in_arena, a.data(), n);
    gemm(x.data(), k, m, on_heap, b.data(), n);
    gemm(x.data(), k, m, next, c.data(), n);
    EXPECT_EQ(a, b);
    for (int64_t i = 0; i < m; ++i) {
        double want = 0;
        for (int64_t p = 0; p < k; ++p) want += 7.0 * x[static_cast<size_t>(i * k + p)];
        EXPECT_NEAR(c[static_cast<size_t>(i * n)], want, 1e-3);
    }
}

}  // namespace
}  // namespace vantorel::ml
