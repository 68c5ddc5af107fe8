// PNG through libpng for thumbnails: a non-interlaced picture that shrinks is read row by
// row straight into the box average of the target size, so its full pixels are never held;
// any other PNG is decoded whole. Alpha is dropped, grey and palette pictures come as RGB,
// 16-bit samples are cut to 8. Errors carry libpng's message. Free functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "ml/image_decoder.h"

namespace vantorel::previews {

// The picture at `width` x `height` (its fitted thumbnail size), box-averaged.
Result<ml::RgbImage> decode_png_fitted(std::string_view bytes, uint32_t width, uint32_t height);

}  // namespace vantorel::previews
