// JPEG through libjpeg-turbo for thumbnails: the size from the header, decoding at the
// strongest DCT reduction (1/2, 1/4 or 1/8) that still covers a wanted size, and baseline
// encoding of RGB pixels. Errors carry libjpeg's own message. Free functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ml/image_decoder.h"

namespace vantorel::previews {

Result<ml::ImageSize> read_jpeg_size(std::string_view bytes);

// Decodes to RGB (grayscale and CMYK converted) at a size of at least `min_width` x
// `min_height` where the reduction allows, else the full size.
Result<ml::RgbImage> decode_jpeg_reduced(std::string_view bytes, uint32_t min_width,
                                         uint32_t min_height);

// Baseline JPEG of the pixels at `quality` (1..100).
Result<std::string> encode_jpeg(const ml::RgbImage& image, int quality);

}  // namespace vantorel::previews
