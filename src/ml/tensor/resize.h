// Resampling of 8-bit images with separable filters (triangle = bilinear, Catmull-Rom =
// bicubic). When shrinking, the filter is widened by the scale factor so that every source
// pixel contributes (no aliasing). Pixels are interleaved channels, rows top to bottom.
// Pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"

namespace vantorel::ml {

enum class ResizeFilter { Triangle, CatmullRom };

// Resizes a width × height image of `channels` interleaved 8-bit channels to exactly
// out_width × out_height (the aspect ratio is not kept), rounding and clamping to 0..255.
Result<std::vector<uint8_t>> resize_image(const uint8_t* pixels, int64_t width, int64_t height,
                                          int64_t channels, int64_t out_width, int64_t out_height,
                                          ResizeFilter filter);

}  // namespace vantorel::ml
