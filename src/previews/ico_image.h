// Windows icon files: picks the largest picture of the directory and hands back its payload,
// a PNG as stored or a BMP made from the stored device-independent bitmap, for the image
// decoder. Every count, offset and size is checked against the bytes. Free functions; any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "ml/image_decoder.h"

namespace vantorel::previews {

// An icon directory: reserved 0, type 1 (icon) or 2 (cursor), at least one entry.
bool looks_like_ico(std::string_view bytes);

struct IcoPayload {
    ml::ImageFormat format = ml::ImageFormat::Png;  // Png or Bmp
    std::string bytes;                              // a whole PNG or BMP file
};

// The payload of the largest entry (by pixel count, then colour depth).
Result<IcoPayload> ico_largest_payload(std::string_view bytes);

}  // namespace vantorel::previews
