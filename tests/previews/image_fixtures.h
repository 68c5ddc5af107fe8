// Pictures for the thumbnail tests, made in memory: PNG (with or without alpha), BMP and
// baseline JPEG through stb's writers, WebP, TIFF, a one-pixel GIF, icons with a PNG or BMP
// payload, and a large JPEG written row by row. Single-threaded test code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "ml/image_decoder.h"

namespace vantorel::testing {

ml::RgbImage gradient(uint32_t width, uint32_t height);
std::string png_bytes(const ml::RgbImage& image);
// A PNG with an alpha channel, fully transparent on its left half.
std::string transparent_png_bytes(uint32_t width, uint32_t height);
std::string bmp_bytes(const ml::RgbImage& image);
std::string jpeg_bytes(const ml::RgbImage& image);
std::string webp_bytes(const ml::RgbImage& image);
std::string tiff_bytes(const ml::RgbImage& image);
std::string gif_one_pixel();
// A PNG signature and header that claim width x height, with no pixel data after them.
std::string png_header_only(uint32_t width, uint32_t height);
// An icon of one entry whose payload is `payload` (offset and size as given, or right).
std::string ico_bytes(const std::string& payload, uint8_t w, uint8_t h, int64_t offset = -1,
                      int64_t size = -1);
// A 32-bit device-independent bitmap (height doubled, with its mask) for an icon.
std::string ico_dib(const ml::RgbImage& image);
// A grey JPEG of width x height written one row at a time (no whole picture in memory).
void write_large_jpeg(const std::filesystem::path& path, uint32_t width, uint32_t height);

}  // namespace vantorel::testing
