// The sampler against a plain reference: the nucleus is the shortest run of ids by
// descending probability (ties by id) whose sum reaches top-p, draws land only in it with
// its renormalised frequencies, the greedy pick takes the first highest logit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>

#include "llm/sampler.h"

namespace vantorel::llm {
namespace {

// The nucleus by sorting everything, in double precision: kept probabilities by id (0 for
// the rest), and how far the running sums just before and at the cut lie from top-p (cases
// closer than float rounding could move them are skipped).
struct Nucleus {
    std::vector<double> kept;
    double margin = 1;
};
Nucleus reference_nucleus(const std::vector<float>& logits, double temperature, double top_p) {
    const size_t n = logits.size();
    const double top = *std::max_element(logits.begin(), logits.end());
    std::vector<double> p(n);
    double total = 0;
    for (size_t i = 0; i < n; ++i) total += p[i] = std::exp((logits[i] - top) / temperature);
    for (double& v : p) v /= total;
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p[a] > p[b]; });
    Nucleus out;
    out.kept.assign(n, 0);
    double sum = 0;
    for (size_t id : order) {
        out.kept[id] = p[id];
        out.margin = top_p - sum;
        sum += p[id];
        if (sum >= top_p) break;
    }
    out.margin = std::min(out.margin, sum - top_p);
    return out;
}

TEST(Sampler, DrawsFollowTheNucleus) {
    // Peaked and flat distributions over small and large vocabularies.
    struct Case {
        size_t vocab;
        double scale;  // spread of the logits
        double temperature;
    };
    const Case cases[] = {{12, 2.0, 0.7}, {5000, 3.0, 0.7}, {5000, 0.2, 1.0}, {151936, 0.6, 0.7}};
    std::mt19937 gen(7);
    for (const Case& c : cases) {
        std::normal_distribution<float> normal(0.0f, static_cast<float>(c.scale));
        std::vector<float> logits(c.vocab);
        Nucleus want;
        do {
            for (float& l : logits) l = normal(gen);
            want = reference_nucleus(logits, c.temperature, kTopP);
        } while (want.margin < 1e-6);
        Sampler s(c.temperature);
        const int draws = c.vocab < 100 ? 40000 : c.vocab < 10000 ? 2000 : 200;
        std::vector<int> hits(c.vocab);
        for (int d = 0; d < draws; ++d) {
            std::vector<float> l = logits;
            auto id = s.sample(l, {});
            ASSERT_TRUE(id.ok());
            ASSERT_GT(want.kept[*id], 0.0)
                << "vocab " << c.vocab << ": id " << *id << " is outside the nucleus";
            ++hits[*id];
        }
        if (c.vocab < 100) {
            const double kept = std::accumulate(want.kept.begin(), want.kept.end(), 0.0);
            for (size_t i = 0; i < c.vocab; ++i) {
                const double expect = want.kept[i] / kept;
                EXPECT_NEAR(hits[i] / double(draws), expect, 4 * std::sqrt(expect / draws) + 1e-3)
                    << "id " << i;
            }
        }
    }
}

TEST(Sampler, TiesGreedyAndErrors) {
    // Equal probabilities: the nucleus takes the lower ids first. Ten equal logits: top-p 0.85
    // keeps nine of them (the sum reaches it at the ninth), never id 9.
    std::vector<int> hits(10);
    Sampler s(1.0, 0.85);
    for (int d = 0; d < 3000; ++d) {
        std::vector<float> l(10, 0.5f);
        auto id = s.sample(l, {});
        ASSERT_TRUE(id.ok());
        ++hits[*id];
    }
    EXPECT_EQ(hits[9], 0);
    for (int i = 0; i < 9; ++i) EXPECT_GT(hits[i], 200) << i;

    // Greedy: the first of equal highest logits, below a temperature of 1e-7.
    Sampler greedy(5e-8);
    std::vector<float> l = {0.1f, 3.0f, -1.0f, 3.0f};
    auto g = greedy.sample(l, {});
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(*g, 1u);

    for (float bad : {INFINITY, -INFINITY, NAN}) {
        std::vector<float> v = {0.0f, bad, 1.0f};
        auto r = Sampler(0.7).sample(v, {});
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message().rfind("the model gave a non-finite logit (", 0), 0u);
    }

    // The same seed gives the same sequence of draws.
    std::vector<float> base(1000);
    for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<float>(std::sin(double(i)));
    std::vector<uint32_t> first, second;
    for (auto* out : {&first, &second}) {
        Sampler seeded(0.8);
        for (int d = 0; d < 50; ++d) {
            std::vector<float> v = base;
            out->push_back(*seeded.sample(v, {}));
        }
    }
    EXPECT_EQ(first, second);
    EXPECT_GT(std::set<uint32_t>(first.begin(), first.end()).size(), 10u);
}

}  // namespace
}  // namespace vantorel::llm
