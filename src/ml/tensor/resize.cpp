/*
 * Resizes interleaved 8-bit images with a separable filter. Source positions and weights are
 * worked out once per output column and once per output row, then applied in two passes: across
 * each source row into a float buffer, then down that buffer's columns into rounded bytes. Both
 * passes rely on the weight tables staying within the source, so the pixel loops do no bounds
 * checks.
 */
#include "ml/tensor/resize.h"

#include <algorithm>
#include <cmath>

namespace vantorel::ml {

namespace {

float triangle(float x) {
    x = std::fabs(x);
    return x < 1.0f ? 1.0f - x : 0.0f;
}

// Cubic convolution with a = -0.5 (Catmull-Rom).
float catmull_rom(float x) {
    // Between 1 and 2 the curve is negative, for example -0.0625 at x = 1.5, so a weighted sum can
    // leave the range of its inputs.
    x = std::fabs(x);
    if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
    if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
    return 0.0f;
}

// weights[i] belongs to source position first + i.
struct Taps {
    int64_t first = 0;
    std::vector<float> weights;
};

// The source taps and normalised weights of each output position along one axis.
std::vector<Taps> axis_taps(int64_t src, int64_t dst, ResizeFilter filter) {
    const float ratio = static_cast<float>(src) / static_cast<float>(dst);
    // When shrinking, the filter is stretched by the ratio so that every source pixel contributes;
    // when enlarging it keeps its natural width.
    const float sratio = std::max(ratio, 1.0f);
    const float support = (filter == ResizeFilter::Triangle ? 1.0f : 2.0f) * sratio;
    std::vector<Taps> taps(static_cast<size_t>(dst));
    for (int64_t o = 0; o < dst; ++o) {
        // Pixel centres lie at half positions. Shrinking 4 to 2 with Triangle, output 0 has centre
        // 1.0 and support 2, so taps 0 to 2 get 0.75, 0.75 and 0.25 before division by 1.75.
        const float center = (static_cast<float>(o) + 0.5f) * ratio;
        int64_t left = static_cast<int64_t>(std::floor(center - support));
        int64_t right = static_cast<int64_t>(std::ceil(center + support));
        left = std::clamp<int64_t>(left, 0, src - 1);
        // At least one tap remains, and right is exclusive.
        right = std::clamp<int64_t>(right, left + 1, src);
        Taps& t = taps[static_cast<size_t>(o)];
        t.first = left;
        float sum = 0;
        for (int64_t i = left; i < right; ++i) {
            const float x = (static_cast<float>(i) + 0.5f - center) / sratio;
            const float w = filter == ResizeFilter::Triangle ? triangle(x) : catmull_rom(x);
            t.weights.push_back(w);
            sum += w;
        }
        // Dividing by the sum makes up for taps cut off at the borders, so a flat colour stays
        // flat there.
        if (sum != 0)
            for (float& w : t.weights) w /= sum;
    }
    return taps;
}

}  // namespace

Result<std::vector<uint8_t>> resize_image(const uint8_t* pixels, int64_t width, int64_t height,
                                          int64_t channels, int64_t out_width, int64_t out_height,
                                          ResizeFilter filter) {
    // With this limit and four channels the largest element count is 2^34, which int64_t index
    // arithmetic holds.
    constexpr int64_t kMaxSide = 1 << 16;
    if (width < 1 || height < 1 || out_width < 1 || out_height < 1 || width > kMaxSide ||
        height > kMaxSide || out_width > kMaxSide || out_height > kMaxSide || channels < 1 ||
        channels > 4)
        return make_error("resize: unsupported size {}x{}x{} to {}x{}", width, height, channels,
                          out_width, out_height);
    const auto htaps = axis_taps(width, out_width, filter);
    const auto vtaps = axis_taps(height, out_height, filter);
    // Horizontal pass into floats (height × out_width), then vertical pass.
    std::vector<float> mid(static_cast<size_t>(height * out_width * channels));
    for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < out_width; ++x) {
            const Taps& t = htaps[static_cast<size_t>(x)];
            for (int64_t c = 0; c < channels; ++c) {
                float acc = 0;
                for (size_t i = 0; i < t.weights.size(); ++i)
                    acc += t.weights[i] *
                           pixels[(y * width + t.first + static_cast<int64_t>(i)) * channels + c];
                mid[static_cast<size_t>((y * out_width + x) * channels + c)] = acc;
            }
        }
    std::vector<uint8_t> out(static_cast<size_t>(out_height * out_width * channels));
    for (int64_t y = 0; y < out_height; ++y) {
        const Taps& t = vtaps[static_cast<size_t>(y)];
        for (int64_t x = 0; x < out_width; ++x)
            for (int64_t c = 0; c < channels; ++c) {
                float acc = 0;
                for (size_t i = 0; i < t.weights.size(); ++i)
                    acc +=
                        t.weights[i] *
                        mid[static_cast<size_t>(
                            ((t.first + static_cast<int64_t>(i)) * out_width + x) * channels + c)];
                // Clamping must precede the cast: CatmullRom sums can fall below 0 or above 255,
                // and converting such a float to uint8_t is undefined.
                out[static_cast<size_t>((y * out_width + x) * channels + c)] =
                    static_cast<uint8_t>(std::clamp(std::round(acc), 0.0f, 255.0f));
            }
    }
    return out;
}

}  // namespace vantorel::ml
