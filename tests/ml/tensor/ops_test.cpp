// Checks every tensor operation against reference values computed by an independent NumPy
// implementation (tools/fixtures/make_tensor_fixtures.py).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "fixture_arrays.h"
#include "ml/tensor/attention.h"
#include "ml/tensor/blas.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tensor/conv.h"
#include "ml/tensor/float_level.h"
#include "ml/tensor/linear.h"
#include "ml/tensor/ops.h"
#include "ml/tensor/resize.h"
#include "test_util.h"

namespace vantorel::ml {
namespace {

using testing::all_close;
using testing::values;

// Loads the reference arrays once for the suite and shares them through a static pointer: t turns
// a named array into an input tensor, and ref gives expected values as a span. The tests only read
// the fixture, so they can run in any order.
class OpsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fx_ = new testing::FixtureArrays(std::string(VANTOREL_TEST_DATA_DIR) + "/ops.bin");
    }
    static void TearDownTestSuite() { delete fx_; }
    static Tensor t(const std::string& name) {
        return Tensor::from_f32(fx_->shape(name), fx_->f32(name));
    }
    static std::span<const float> ref(const std::string& name) { return fx_->f32(name); }
    static testing::FixtureArrays* fx_;
};
testing::FixtureArrays* OpsTest::fx_ = nullptr;

// The kernel levels this processor runs: AVX2 always (the build's floor), AVX-512 where
// present. Each test runs its cases at every level and restores the default.
std::vector<KernelLevel> sgemm_levels() {
    std::vector<KernelLevel> levels{KernelLevel::Avx2};
    // Asks for AVX-512 and then reads back the level in force: where the processor lacks it, the
    // read gives something else and the list stays at AVX2. The request is still in place on
    // return, so callers set the level themselves for each pass.
    set_float_kernel_level(KernelLevel::Avx512);
    if (float_kernel_level() == KernelLevel::Avx512) levels.push_back(KernelLevel::Avx512);
    return levels;
}

// Products of every kernel level, on one thread and split into tiles over the pool: every
// tile must read its own rows of op(A) and columns of op(B) (transposed or not, with padded
// strides) and add into its own block of C. The shapes cover partial micro-panels and panels
// (1 row, 15 rows, 33 columns), depths that are not whole packing steps, several passes over
// k (800), and k = 0 (C = beta · C).
TEST(SgemmTest, ProductsOfEveryLevelMatchADirectSum) {
    // beta takes the values 0, 1 and 0.5, so the old C is in turn dropped, added to as it is, and
    // scaled first.
    const struct {
        bool ta, tb;
        int64_t m, n, k;
        float beta;
    } cases[] = {{false, true, 300, 200, 64, 0.0f}, {true, false, 40, 700, 96, 1.0f},
                 {true, true, 257, 129, 80, 0.5f},  {false, false, 15, 33, 17, 0.0f},
                 {false, true, 1, 1, 1, 1.0f},      {false, true, 60, 70, 800, 1.0f},
                 {false, false, 5, 7, 0, 0.5f}};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (const KernelLevel level : sgemm_levels()) {
        set_float_kernel_level(level);
        for (const auto& c : cases) {
            // Row strides 3 elements wider than the rows, so a wrong stride shows.
            const int64_t a_rows = c.ta ? c.k : c.m, a_cols = c.ta ? c.m : c.k;
            const int64_t b_rows = c.tb ? c.n : c.k, b_cols = c.tb ? c.k : c.n;
            const int64_t lda = a_cols + 3, ldb = b_cols + 3, ldc = c.n + 3;
            // With k = 0 the untransposed B has no rows; the minimum of one element keeps data()
            // from being the pointer of an empty vector.
            std::vector<float> a(static_cast<size_t>(std::max<int64_t>(a_rows * lda, 1))),
                b(static_cast<size_t>(std::max<int64_t>(b_rows * ldb, 1))),
                c0(static_cast<size_t>(c.m * ldc));
            for (auto* v : {&a, &b, &c0})
                for (float& x : *v) x = d(rng);
            std::vector<double> want(static_cast<size_t>(c.m * c.n));
            for (int64_t i = 0; i < c.m; ++i)
                for (int64_t j = 0; j < c.n; ++j) {
                    // Summed in double straight from the definition, so the reference's own
                    // rounding is negligible beside the 1e-4 tolerance.
                    double sum = 0;
                    // For a transposed operand the indices swap: element (i, p) of op(A) is a[p *
                    // lda + i].
                    for (int64_t p = 0; p < c.k; ++p)
                        sum += double(c.ta ? a[p * lda + i] : a[i * lda + p]) *
                               (c.tb ? b[j * ldb + p] : b[p * ldb + j]);
                    // The 0.5 here is the alpha passed to sgemm below, so the two must be changed
                    // together. For k = 0 the sum is empty and the case's beta leaves 0.5 · c0.
                    want[i * c.n + j] = 0.5 * sum + c.beta * c0[i * ldc + j];
                }
            for (int threads : {1, 3, 8}) {
                const int saved = compute_threads();
                set_compute_threads(threads);
                // sgemm updates C in place, so each thread count starts from a fresh copy; c0 also
                // has to stay intact for the padding check below.
                std::vector<float> out = c0;
                sgemm(c.ta, c.tb, c.m, c.n, c.k, 0.5f, a.data(), lda, b.data(), ldb, c.beta,
                      out.data(), ldc);
                // Restored right after the call, before the checks: a failing ASSERT returns from
                // the test at once and would otherwise leave the altered thread count to later
                // tests.
                set_compute_threads(saved);
                for (int64_t i = 0; i < c.m; ++i) {
                    for (int64_t j = 0; j < c.n; ++j)
                        ASSERT_NEAR(out[i * ldc + j], want[i * c.n + j], 1e-4)
                            << sgemm_kernel_name() << " " << c.m << "x" << c.n << "x" << c.k
                            << " threads " << threads << " at " << i << "," << j;
                    // The padding between rows of C is never written.
                    for (int64_t j = c.n; j < ldc; ++j)
                        ASSERT_EQ(out[i * ldc + j], c0[i * ldc + j]);
                }
            }
        }
    }
    set_float_kernel_level(KernelLevel::Avx512);
}

// Weights packed from parts stacked by rows (a fused product's) hold exactly the values of the
// joined matrix's packing: parts a whole number of panels, parts that straddle a panel (one
// panel drawing on three parts), all parts inside one panel, and half-precision parts.
TEST(SgemmTest, StackedPartsPackLikeTheirJoinedMatrix) {
    // With {40, 7, 50} the part boundaries fall at rows 40 and 47, so rows 32 to 47 draw on all
    // three parts. {3, 3, 3} makes 9 rows in all, and {5} checks that a single part packs like an
    // ordinary matrix.
    const struct {
        std::vector<int64_t> rows;
        DType dtype;
    } cases[] = {{{64, 32, 96}, DType::F32},
                 {{40, 7, 50}, DType::F32},
                 {{3, 3, 3}, DType::F32},
                 {{5}, DType::F32},
                 {{40, 7, 50}, DType::F16}};
    // The weights are rows × k and the inputs m × k, so a product has m rows with one column per
    // weight row.
    constexpr int64_t k = 24, m = 5;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(m * k));
    for (float& v : x) v = d(rng);
    for (const KernelLevel level : sgemm_levels()) {
        set_float_kernel_level(level);
        for (const auto& c : cases) {
            std::vector<Tensor> parts;
            for (int64_t rows : c.rows) {
                std::vector<float> w(static_cast<size_t>(rows * k));
                for (float& v : w) v = d(rng);
                Tensor t = Tensor::from_f32({rows, k}, w);
                // Converting to F16 rounds the random floats, but both packings start from the
                // same rounded parts, so an exact comparison still holds.
                if (c.dtype != DType::F32) t = t.to_dtype(c.dtype).value();
                parts.push_back(std::move(t));
            }
            const Tensor joined = concat(parts, 0).value();
            const PackedMatrix stacked = PackedMatrix::pack_stacked(parts).value();
            const PackedMatrix whole = PackedMatrix::pack(joined).value();
            ASSERT_EQ(stacked.n(), whole.n());
            ASSERT_EQ(stacked.k(), k);
            // The packed layout is not inspected directly. The same inputs go through both
            // packings and the outputs are compared without a tolerance: equal weights through the
            // same kernel must give equal floats, while a misplaced row would change an output
            // column.
            std::vector<float> a(static_cast<size_t>(m * whole.n())), b(a.size());
            gemm(x.data(), k, m, stacked, a.data(), whole.n());
            gemm(x.data(), k, m, whole, b.data(), whole.n());
            for (size_t i = 0; i < a.size(); ++i)
                ASSERT_EQ(a[i], b[i]) << sgemm_kernel_name() << " parts " << c.rows.size()
                                      << " rows " << whole.n() << " at " << i;
        }
    }
    set_float_kernel_level(KernelLevel::Avx512);
    // Three inputs must be refused: parts with 8 and 6 columns, a one-dimensional part, and an
    // empty list, which has no column count to take.
    const Tensor wide = Tensor::zeros(DType::F32, {4, 8}),
                 narrow = Tensor::zeros(DType::F32, {4, 6});
    const Tensor flat = Tensor::zeros(DType::F32, {8});
    const Tensor mismatched[] = {wide, narrow};
    EXPECT_FALSE(PackedMatrix::pack_stacked(mismatched).ok());
    EXPECT_FALSE(PackedMatrix::pack_stacked(std::span<const Tensor>(&flat, 1)).ok());
    EXPECT_FALSE(PackedMatrix::pack_stacked({}).ok());
}

// Packed weights with the whole epilogue: act(x·Wᵀ + bias) + residual, then a per-row step
// that must see every row exactly once, after its values are final, whether the product is
// split by rows (many rows) or by columns (few rows, many threads).
TEST(SgemmTest, PackedProductsApplyTheirEpilogueToEveryRowOnce) {
    const struct {
        int64_t m, n, k;
        int threads;
    } cases[] = {{300, 96, 40, 8}, {20, 1000, 64, 8}, {29, 45, 400, 1}, {7, 5, 3, 3}};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (const KernelLevel level : sgemm_levels()) {
        set_float_kernel_level(level);
        for (const auto& c : cases) {
            // The residual's rows are one element wider than the output's, so applying the
            // output's stride to it would read the wrong values and show.
            std::vector<float> x(static_cast<size_t>(c.m * c.k)), w(static_cast<size_t>(c.n * c.k)),
                bias(static_cast<size_t>(c.n)), res(static_cast<size_t>(c.m * (c.n + 1)));
            for (auto* v : {&x, &w, &bias, &res})
                for (float& e : *v) e = d(rng);
            const PackedMatrix packed = PackedMatrix::pack_rows(w.data(), c.n, c.k, c.k);
            std::vector<float> out(static_cast<size_t>(c.m * c.n));
            std::vector<double> row_sums(static_cast<size_t>(c.m), 0.0);
            std::vector<int> seen(static_cast<size_t>(c.m), 0);
            // The epilogue holds raw pointers and a callback that captures locals by reference, so
            // bias, res, out and the two tallies must outlive the gemm call.
            GemmEpilogue ep;
            ep.bias = bias.data();
            ep.activation = Unary::GeluErf;
            ep.residual = res.data();
            ep.ld_residual = c.n + 1;
            // Records what a row holds at the moment it is reported. seen catches rows reported
            // twice or not at all; row_sums, compared later with sums over the finished output,
            // catches a row that changed after its report. Calls for different rows touch
            // different elements of both vectors.
            ep.rows_done = [&](int64_t first, int64_t count) {
                for (int64_t r = first; r < first + count; ++r) {
                    ++seen[static_cast<size_t>(r)];
                    for (int64_t j = 0; j < c.n; ++j)
                        row_sums[static_cast<size_t>(r)] += out[r * c.n + j];
                }
            };
            const int saved = compute_threads();
            set_compute_threads(c.threads);
            gemm(x.data(), c.k, c.m, packed, out.data(), c.n, ep);
            set_compute_threads(saved);
            for (int64_t i = 0; i < c.m; ++i) {
                ASSERT_EQ(seen[static_cast<size_t>(i)], 1) << "row " << i;
                double sum = 0;
                for (int64_t j = 0; j < c.n; ++j) {
                    double v = bias[static_cast<size_t>(j)];
                    for (int64_t p = 0; p < c.k; ++p) v += double(x[i * c.k + p]) * w[j * c.k + p];
                    // GELU in its erf form, with the residual added after it; added before, it
                    // would pass through the activation as well. At v = 0 the first term vanishes
                    // and the residual alone remains.
                    v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))) + res[i * (c.n + 1) + j];
                    ASSERT_NEAR(out[i * c.n + j], v, 2e-4)
                        << sgemm_kernel_name() << " " << c.m << "x" << c.n << "x" << c.k << " at "
                        << i << "," << j;
                    sum += out[i * c.n + j];
                }
                // Both sums add the row's floats in the same order in double, so they agree unless
                // out changed after the row was reported.
                ASSERT_NEAR(row_sums[static_cast<size_t>(i)], sum, 1e-6) << "row " << i;
            }
        }
    }
    set_float_kernel_level(KernelLevel::Avx512);
}

TEST_F(OpsTest, MatmulAndLinearMatchReference) {
    auto c = matmul(t("matmul.a"), t("matmul.b"));
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->shape(), (Shape{2, 3, 5, 6}));
    EXPECT_TRUE(all_close(values(*c), ref("matmul.out"), 1e-5f, 1e-5f));

    // The same product with B given transposed.
    auto bt = t("matmul.b").transpose(-1, -2);
    // contiguous() lays the values out in the swapped order, so B is really stored transposed; the
    // true argument tells matmul so, and the expected output stays the same.
    auto c2 = matmul(t("matmul.a"), bt->contiguous(), true);
    ASSERT_TRUE(c2.ok());
    EXPECT_TRUE(all_close(values(*c2), ref("matmul.out"), 1e-5f, 1e-5f));

    const Tensor b = t("linear.b");
    auto y = linear(t("linear.x"), t("linear.w"), &b);
    ASSERT_TRUE(y.ok()) << y.error().message();
    EXPECT_EQ(y->shape(), (Shape{3, 5, 48}));
    EXPECT_TRUE(all_close(values(*y), ref("linear.out"), 1e-4f, 1e-5f));

    // Half-precision weights, through both the fused kernel (few rows) and sgemm (many).
    for (DType half : {DType::F16, DType::BF16}) {
        auto wh = t("linear.w").to_dtype(half);
        ASSERT_TRUE(wh.ok());
        // Narrowing to the first batch leaves 5 input rows instead of 15, the few-row side of the
        // choice. Its result is compared with the first 5 * 48 values of the full reference.
        auto x1 = t("linear.x").narrow(0, 0, 1);
        auto small = linear(*x1, *wh, &b);
        auto large = linear(t("linear.x"), *wh, &b);
        ASSERT_TRUE(small.ok() && large.ok());
        // BF16 keeps 8 significant bits against 11 for F16, so its weights round more coarsely and
        // need the wider bound.
        const float tol = half == DType::F16 ? 2e-2f : 1.5e-1f;
        EXPECT_TRUE(all_close(values(*large), ref("linear.out"), tol, 1e-2f)) << dtype_name(half);
        EXPECT_TRUE(all_close(values(*small), ref("linear.out").subspan(0, 5 * 48), tol, 1e-2f));
    }
}

TEST_F(OpsTest, ShapeMismatchesAreErrors) {
    EXPECT_FALSE(matmul(t("matmul.a"), t("matmul.a")).ok());
    EXPECT_FALSE(linear(t("linear.x"), t("matmul.b")).ok());
    EXPECT_FALSE(add(t("linear.b"), t("linear.x")).ok());
    EXPECT_FALSE(layer_norm(t("norm.x"), t("linear.b"), nullptr, 1e-5f).ok());
    // Id 0 is valid and 48 is one past the table's last row, so the error must come from checking
    // the second id and must name it.
    const std::vector<uint32_t> ids = {0, 48};
    auto e = embedding(t("linear.w"), ids);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.error().message().find("token id 48"), std::string::npos);
}

TEST_F(OpsTest, NormsMatchReference) {
    const Tensor beta = t("norm.beta");
    auto ln = layer_norm(t("norm.x"), t("norm.gamma"), &beta, 1e-12f);
    ASSERT_TRUE(ln.ok());
    EXPECT_TRUE(all_close(values(*ln), ref("layer_norm.out"), 1e-5f, 1e-5f));
    auto rms = rms_norm(t("norm.x"), t("norm.gamma"), 1e-6f);
    ASSERT_TRUE(rms.ok());
    EXPECT_TRUE(all_close(values(*rms), ref("rms_norm.out"), 1e-5f, 1e-5f));
}

TEST_F(OpsTest, ActivationsMatchReference) {
    const struct {
        Unary op;
        const char* name;
    } cases[] = {{Unary::GeluErf, "act.gelu_erf"},
                 {Unary::GeluTanh, "act.gelu_tanh"},
                 {Unary::Silu, "act.silu"},
                 {Unary::Sigmoid, "act.sigmoid"},
                 {Unary::Tanh, "act.tanh"}};
    for (const auto& c : cases)
        EXPECT_TRUE(all_close(values(unary(t("act.x"), c.op)), ref(c.name), 2e-6f, 2e-6f))
            << c.name;
    auto sw = swiglu(t("act.x"), t("act.up"));
    ASSERT_TRUE(sw.ok());
    EXPECT_TRUE(all_close(values(*sw), ref("act.swiglu"), 1e-5f, 1e-5f));
}

TEST_F(OpsTest, SoftmaxMatchesReferenceAndZeroesFullyMaskedRows) {
    EXPECT_TRUE(all_close(values(softmax(t("softmax.x"))), ref("softmax.out"), 1e-6f, 1e-5f));
    const float inf = std::numeric_limits<float>::infinity();
    // Two rows of three. For the first, the plain formula divides 0 by 0 and gives NaN, where
    // zeros are expected instead. In the second, the two unmasked scores are equal and share the
    // weight, 0.5 each.
    std::vector<float> rows = {-inf, -inf, -inf, 0.0f, -inf, 0.0f};
    softmax_rows_inplace(rows.data(), 2, 3);
    EXPECT_EQ(rows, (std::vector<float>{0, 0, 0, 0.5f, 0, 0.5f}));
}

TEST_F(OpsTest, RotaryEmbeddingBothLayoutsAndPartialRotation) {
    const struct {
        RopeLayout layout;
        int64_t rot;
        const char* name;
    } cases[] = {{RopeLayout::RotateHalf, 16, "rope.half_full"},
                 {RopeLayout::RotateHalf, 8, "rope.half_partial"},
                 {RopeLayout::Interleaved, 16, "rope.interleaved_full"}};
    for (const auto& c : cases) {
        // Taken anew in each pass because the rotation overwrites it.
        Tensor x = t("rope.x");
        // rot goes both to the tables and to the rotation: 16 covers the whole width, 8 only half
        // of it.
        const RopeTables tables = rope_tables(16, c.rot, 10000.0f, 8);
        ASSERT_TRUE(apply_rope_inplace(x, tables, 3, c.layout, c.rot).ok());
        EXPECT_TRUE(all_close(values(x), ref(c.name), 1e-5f, 1e-5f)) << c.name;
    }
    // Positions 3..7 fit a table of 8; 4..8 do not.
    Tensor x = t("rope.x");
    EXPECT_FALSE(
        apply_rope_inplace(x, rope_tables(16, 16, 10000.0f, 8), 4, RopeLayout::RotateHalf, 16)
            .ok());
}

TEST_F(OpsTest, AttentionWithGroupedHeadsAndMasks) {
    const auto pad = ref("attn.pad");
    const struct {
        AttentionMask mask;
        const char* name;
    } cases[] = {{AttentionMask{}, "attn.plain"},
                 {AttentionMask{pad, false, 0}, "attn.padded"},
                 {AttentionMask{{}, true, 2}, "attn.causal2"}};
    for (const auto& c : cases) {
        auto out = attention(t("attn.q"), t("attn.k"), t("attn.v"), c.mask, 1.0f / std::sqrt(8.0f));
        ASSERT_TRUE(out.ok()) << out.error().message();
        // Four query heads give four output heads although keys and values have two, so two query
        // heads share each key/value head.
        EXPECT_EQ(out->shape(), (Shape{2, 4, 5, 6}));
        EXPECT_TRUE(all_close(values(*out), ref(c.name), 1e-5f, 1e-5f)) << c.name;
    }
    // Three query heads cannot share two key/value heads.
    auto q3 = t("attn.q").narrow(1, 0, 3);
    EXPECT_FALSE(attention(*q3, t("attn.k"), t("attn.v"), {}, 1.0f).ok());
}

TEST_F(OpsTest, ConvolutionMatchesReference) {
    const Tensor b = t("conv.b");
    // The last pair is stride and padding, as in the reference names: {2, 1} for s2p1 and {3, 0}
    // for s3p0.
    auto s2 = conv2d(t("conv.x"), t("conv.w"), &b, {2, 1});
    ASSERT_TRUE(s2.ok());
    EXPECT_EQ(s2->shape(), (Shape{2, 4, 5, 5}));
    EXPECT_TRUE(all_close(values(*s2), ref("conv.s2p1"), 1e-5f, 1e-5f));
    auto s3 = conv2d(t("conv.x"), t("conv.w"), &b, {3, 0});
    ASSERT_TRUE(s3.ok());
    EXPECT_EQ(s3->shape(), (Shape{2, 4, 3, 3}));
    EXPECT_TRUE(all_close(values(*s3), ref("conv.s3p0"), 1e-5f, 1e-5f));
}

TEST_F(OpsTest, MaskedMeanPoolingAndNormalisation) {
    // The reference holds the mean after normalisation, so pooling and l2_normalize are checked
    // together.
    auto pooled = mean_pool(t("pool.hidden"), ref("pool.mask"));
    ASSERT_TRUE(pooled.ok());
    EXPECT_TRUE(
        all_close(values(l2_normalize(*pooled)), ref("pool.mean_normalized"), 1e-6f, 1e-5f));
    // An all-zero vector stays zero instead of dividing by zero.
    const Tensor zeros = Tensor::zeros(DType::F32, {1, 4});
    const Tensor normalized = l2_normalize(zeros);
    EXPECT_TRUE(all_close(values(normalized), std::vector<float>(4, 0.0f), 0.0f));
}

TEST_F(OpsTest, ResizeMatchesReferenceWithinOneLevel) {
    const auto& img = fx_->get("resize.image");
    // 5 × 4 shrinks the 13 × 7 source in both directions and 20 × 17 enlarges it in both, so each
    // filter is tried both ways.
    const struct {
        ResizeFilter filter;
        int64_t w, h;
        const char* name;
    } cases[] = {{ResizeFilter::Triangle, 5, 4, "resize.tri_down"},
                 {ResizeFilter::Triangle, 20, 17, "resize.tri_up"},
                 {ResizeFilter::CatmullRom, 5, 4, "resize.cubic_down"},
                 {ResizeFilter::CatmullRom, 20, 17, "resize.cubic_up"}};
    for (const auto& c : cases) {
        auto out = resize_image(img.u8.data(), 13, 7, 3, c.w, c.h, c.filter);
        ASSERT_TRUE(out.ok());
        const auto& want = fx_->get(c.name).u8;
        ASSERT_EQ(out->size(), want.size());
        // float32 against float64 accumulation may round a half the other way.
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_LE(std::abs(int((*out)[i]) - int(want[i])), 1) << c.name << " at " << i;
    }
    // A target width of 0 must be an error rather than an empty image.
    EXPECT_FALSE(resize_image(img.u8.data(), 13, 7, 3, 0, 4, ResizeFilter::Triangle).ok());
}

TEST_F(OpsTest, EmbeddingLooksUpRowsOfAnyDtype) {
    const Tensor table = t("linear.w");
    // Id 3 comes twice and before 0, so the result has to follow the order of the list, not of the
    // table, and repeat a row.
    const std::vector<uint32_t> ids = {3, 0, 3};
    auto e = embedding(table, ids);
    ASSERT_TRUE(e.ok());
    const auto w = ref("linear.w");
    // Rows are 64 values wide, so output row 0 is table row 3, which starts at value 192. The zero
    // tolerance demands that F32 rows come back unchanged.
    EXPECT_TRUE(all_close(values(*e).subspan(0, 64), w.subspan(3 * 64, 64), 0.0f));
    EXPECT_TRUE(all_close(values(*e).subspan(64, 64), w.subspan(0, 64), 0.0f));
    // The conversion rounds the table's values, so this lookup is compared within a tolerance.
    auto q = table.to_dtype(DType::F16);
    auto eq = embedding(*q, ids);
    ASSERT_TRUE(eq.ok());
    EXPECT_TRUE(all_close(values(*eq).subspan(0, 64), w.subspan(3 * 64, 64), 2e-3f, 1e-3f));
}

}  // namespace
}  // namespace vantorel::ml
