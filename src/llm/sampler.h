// The token sampler of the generation loop: a repeat penalty over the last ids of the
// sequence, then the highest logit (temperature below 1e-7) or a draw from the nucleus (top-p)
// of the tempered softmax. The draw is fixed by this code alone (mt19937_64, a 53-bit
// conversion to [0, 1), ties ordered by id), so an answer repeats across builds for the same
// logits. One sampler per generation, used by its thread; it keeps its buffers between steps.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "core/result.h"

namespace vantorel::llm {

inline constexpr double kTopP = 0.9;
inline constexpr uint64_t kSamplerSeed = 42;
inline constexpr float kRepeatPenalty = 1.12f;
inline constexpr size_t kRepeatWindow = 256;
inline constexpr double kGreedyBelow = 1e-7;

class Sampler {
  public:
    explicit Sampler(double temperature, double top_p = kTopP, uint64_t seed = kSamplerSeed);

    // The next id for the last position's `logits` (changed in place) after `history` (the
    // prompt and every appended id). A non-finite logit is an error.
    Result<uint32_t> sample(std::span<float> logits, std::span<const uint32_t> history);

  private:
    // Divides each distinct id of the last kRepeatWindow ids by the penalty (multiplies a
    // negative logit).
    void penalise(std::span<float> logits, std::span<const uint32_t> history);
    uint32_t nucleus_draw(std::span<float> logits);
    // A uniform value in [0, 1) from the top 53 bits of the generator.
    double uniform();

    double temperature_;
    double top_p_;
    std::mt19937_64 rng_;
    std::vector<uint32_t> window_;  // distinct ids of the penalty window
    std::vector<float> probs_;
    std::vector<double> bucket_sum_;
    std::vector<uint32_t> boundary_;  // ids of the bucket where the nucleus ends
};

}  // namespace vantorel::llm
