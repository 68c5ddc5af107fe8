#include "llm/sampler.h"

#include <algorithm>
#include <cmath>

#include "ml/tensor/ops.h"

namespace vantorel::llm {

namespace {

// Buckets of the probabilities, linear in [0, the largest]: the nucleus is found by summing
// buckets from the top and sorting only the bucket where it ends.
constexpr size_t kBuckets = 4096;

Error non_finite(float value, size_t id) {
    return make_error("the model gave a non-finite logit ({}) for token {}", value, id);
}

}  // namespace

Sampler::Sampler(double temperature, double top_p, uint64_t seed)
    : temperature_(temperature), top_p_(top_p), rng_(seed) {}

double Sampler::uniform() {
    return static_cast<double>(rng_() >> 11) * 0x1.0p-53;
}

void Sampler::penalise(std::span<float> logits, std::span<const uint32_t> history) {
    const size_t from = history.size() > kRepeatWindow ? history.size() - kRepeatWindow : 0;
    window_.assign(history.begin() + static_cast<std::ptrdiff_t>(from), history.end());
    std::sort(window_.begin(), window_.end());
    window_.erase(std::unique(window_.begin(), window_.end()), window_.end());
    for (uint32_t id : window_) {
        if (id >= logits.size()) continue;
        float& l = logits[id];
        l = l >= 0 ? l / kRepeatPenalty : l * kRepeatPenalty;
    }
}

Result<uint32_t> Sampler::sample(std::span<float> logits, std::span<const uint32_t> history) {
    if (logits.empty()) return make_error("the model gave no logits");
    for (size_t i = 0; i < logits.size(); ++i)
        if (!std::isfinite(logits[i])) return non_finite(logits[i], i);
    penalise(logits, history);
    if (temperature_ < kGreedyBelow) {
        // The first of equal highest logits.
        return static_cast<uint32_t>(std::max_element(logits.begin(), logits.end()) -
                                     logits.begin());
    }
    return nucleus_draw(logits);
}

uint32_t Sampler::nucleus_draw(std::span<float> logits) {
    const size_t n = logits.size();
    probs_.resize(n);
    const auto inv_t = static_cast<float>(1.0 / temperature_);
    for (size_t i = 0; i < n; ++i) probs_[i] = logits[i] * inv_t;
    ml::softmax_rows_inplace(probs_.data(), 1, static_cast<int64_t>(n));
    const float top = *std::max_element(probs_.begin(), probs_.end());

    // The nucleus: by descending probability (ties by ascending id), the ids up to and
    // including the one whose running sum reaches top_p. Higher buckets hold only higher
    // probabilities, so only the bucket where the sum reaches top_p needs ordering.
    const double scale = top > 0 ? static_cast<double>(kBuckets) / top : 0.0;
    const auto bucket = [&](float p) {
        return std::min(kBuckets - 1, static_cast<size_t>(static_cast<double>(p) * scale));
    };
    bucket_sum_.assign(kBuckets, 0.0);
    double total = 0;
    for (size_t i = 0; i < n; ++i) {
        bucket_sum_[bucket(probs_[i])] += probs_[i];
        total += probs_[i];
    }
    const double need = top_p_ * total;
    double before = 0;  // the mass of the buckets above the boundary bucket
    size_t edge = kBuckets - 1;
    while (edge > 0 && before + bucket_sum_[edge] < need) before += bucket_sum_[edge--];
    boundary_.clear();
    for (size_t i = 0; i < n; ++i)
        if (bucket(probs_[i]) == edge) boundary_.push_back(static_cast<uint32_t>(i));
    const auto ahead = [&](uint32_t a, uint32_t b) {
        return probs_[a] > probs_[b] || (probs_[a] == probs_[b] && a < b);
    };
    std::sort(boundary_.begin(), boundary_.end(), ahead);
    uint32_t cut = boundary_.empty() ? 0 : boundary_.back();
    double running = before;
    for (uint32_t id : boundary_) {
        running += probs_[id];
        if (running >= need) {
            cut = id;
            break;
        }
    }
    // Kept: every id ahead of the cut, and the cut itself.
    const float cut_p = probs_[cut];
    const auto kept = [&](size_t i) {
        return probs_[i] > cut_p || (probs_[i] == cut_p && i <= cut);
    };
    double kept_total = 0;
    for (size_t i = 0; i < n; ++i)
        if (kept(i)) kept_total += probs_[i];
    const double target = uniform() * kept_total;
    double acc = 0;
    uint32_t last = cut;
    for (size_t i = 0; i < n; ++i) {
        if (!kept(i)) continue;
        acc += probs_[i];
        last = static_cast<uint32_t>(i);
        if (target < acc) return last;
    }
    return last;
}

}  // namespace vantorel::llm
