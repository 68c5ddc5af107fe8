// Decodes image files (JPEG, PNG, GIF, BMP, WebP, TIFF) into 8-bit RGB pixels for the image
// models, and resamples them with a triangle (bilinear) filter. The format comes from the
// file extension and must match the file's signature; the pixel count is checked from the
// header before any pixel is decoded. Free functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vantorel::ml {

enum class ImageFormat { Jpeg, Png, Gif, Bmp, WebP, Tiff };

struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // row-major, 3 bytes (R, G, B) a pixel
};

// Images above this many pixels are refused before decoding (about 200 MB of RGB).
inline constexpr uint64_t kMaxImagePixels = 64ull * 1000 * 1000;
// Image files above this size are refused before reading.
inline constexpr uint64_t kMaxImageFileBytes = 256ull << 20;

// The format a file extension names ("jpg", ".PNG", ...); nullopt for other extensions.
std::optional<ImageFormat> image_format_for_extension(std::string_view extension);

// The format the file's first bytes show; nullopt for none of the six.
std::optional<ImageFormat> image_format_for_bytes(std::string_view bytes);

struct ImageSize {
    uint32_t width = 0;
    uint32_t height = 0;
};
// The size from the header alone: no pixel is decoded and nothing of the image's size is
// allocated. The format must be the one the bytes show.
Result<ImageSize> read_image_size(std::string_view bytes, ImageFormat format);

Result<RgbImage> decode_image(std::string_view bytes, ImageFormat format,
                              uint64_t max_pixels = kMaxImagePixels);
// Reads and decodes a file by its extension.
Result<RgbImage> decode_image_file(const std::filesystem::path& path,
                                   uint64_t max_pixels = kMaxImagePixels);

// Resamples to exactly width x height (aspect ratio not kept) with a triangle filter whose
// support widens with the scale factor when shrinking; a vertical pass in floating point,
// then a horizontal pass rounded to 8 bits.
RgbImage resize_triangle(const RgbImage& image, uint32_t width, uint32_t height);

}  // namespace vantorel::ml
