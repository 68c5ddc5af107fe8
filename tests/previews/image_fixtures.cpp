/*
 * Encodes pixel buffers into the bytes of picture files, so that tests can feed decoders without
 * stored samples. The source is tightly packed RGB, three bytes a pixel with no padding between
 * rows, and the encoders rely on that for their strides. PNG, BMP and JPEG output arrives in
 * pieces through one callback that collects it in a string, while TIFF passes through a temporary
 * file. Icons are built in two steps: a PNG or bitmap payload is made first, then wrapped with a
 * directory that gives its offset and size.
 */
#include "previews/image_fixtures.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zlib.h>

#include <jpeglib.h>
#include <cstdio>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <cstring>
#include <sstream>

#include "support/byte_builders.h"

namespace vantorel::testing {

namespace {

// stb may call this several times for one picture, so each piece is added to the string behind ctx
// and does not replace it.
void append(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data),
                                           static_cast<size_t>(size));
}

}  // namespace

ml::RgbImage gradient(uint32_t width, uint32_t height) {
    ml::RgbImage img{width, height, {}};
    // Widening to size_t first keeps the product from wrapping at 32 bits for large pictures.
    img.pixels.reserve(size_t{width} * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Red runs from 0 at the left edge to 255 at the right: with width 16, x = 1 gives 17
            // and x = 15 gives 255. The max keeps a one-pixel width from dividing by zero.
            img.pixels.push_back(static_cast<uint8_t>(x * 255 / std::max(1u, width - 1)));
            // Green does the same from top to bottom, so a flipped picture can be told from an
            // upright one.
            img.pixels.push_back(static_cast<uint8_t>(y * 255 / std::max(1u, height - 1)));
            img.pixels.push_back(128);
        }
    }
    return img;
}

std::string png_bytes(const ml::RgbImage& img) {
    std::string out;
    const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
    stbi_write_png_to_func(append, &out, w, h, 3, img.pixels.data(), w * 3);
    return out;
}

std::string transparent_png_bytes(uint32_t width, uint32_t height) {
    std::vector<uint8_t> rgba;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Both halves have the same colour and differ in alpha alone: at width 20, columns 0
            // to 9 are transparent and 10 to 19 opaque.
            rgba.insert(rgba.end(), {200, 30, 30, static_cast<uint8_t>(x < width / 2 ? 0 : 255)});
        }
    }
    std::string out;
    stbi_write_png_to_func(append, &out, static_cast<int>(width), static_cast<int>(height), 4,
                           rgba.data(), static_cast<int>(width * 4));
    return out;
}

std::string bmp_bytes(const ml::RgbImage& img) {
    std::string out;
    stbi_write_bmp_to_func(append, &out, static_cast<int>(img.width), static_cast<int>(img.height),
                           3, img.pixels.data());
    return out;
}

std::string jpeg_bytes(const ml::RgbImage& img) {
    std::string out;
    stbi_write_jpg_to_func(append, &out, static_cast<int>(img.width), static_cast<int>(img.height),
                           3, img.pixels.data(), 90);
    return out;
}

std::string webp_bytes(const ml::RgbImage& img) {
    uint8_t* data = nullptr;
    const size_t n =
        WebPEncodeLosslessRGB(img.pixels.data(), static_cast<int>(img.width),
                              static_cast<int>(img.height), static_cast<int>(img.width * 3), &data);
    // The copy must come before WebPFree, since libwebp owns the buffer and the string needs its
    // own bytes.
    std::string out(reinterpret_cast<const char*>(data), n);
    WebPFree(data);
    return out;
}

std::string tiff_bytes(const ml::RgbImage& img) {
    char name[] = "/tmp/vantorel-tiff-XXXXXX";
    // mkstemp creates the file and writes the chosen name over the X's, so name has to be a
    // writable array.
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    // Only the name is needed from here on; TIFFOpen opens the file again by path.
    close(fd);
    TIFF* t = TIFFOpen(name, "w");
    EXPECT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    // Contiguous planes mean RGBRGB within a row, which is how img.pixels is laid out.
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    for (uint32_t y = 0; y < img.height; ++y) {
        // TIFFWriteScanline takes a non-const buffer, so each row is copied out of the const
        // image. At width 40, row 2 is bytes 240 to 359.
        std::vector<uint8_t> row(img.pixels.begin() + y * img.width * 3,
                                 img.pixels.begin() + (y + 1) * img.width * 3);
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    // Closing writes the TIFF directory, so the file is complete only after this and must not be
    // read back earlier.
    TIFFClose(t);
    FILE* f = std::fopen(name, "rb");
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    std::remove(name);
    return out;
}

std::string gif_one_pixel() {
    static const unsigned char gif[] = {'G', 'I', 'F',  '8', '9', 'a',  1,    0, 1,    0,    0x80,
                                        0,   0,   0xFF, 0,   0,   0,    0,    0, 0x21, 0xF9, 4,
                                        0,   0,   0,    0,   0,   0x2C, 0,    0, 0,    0,    1,
                                        0,   1,   0,    0,   2,   2,    0x44, 1, 0,    0x3B};
    // The array holds zero bytes, so its size is passed; a string built from the pointer alone
    // would end at the first zero.
    return std::string(reinterpret_cast<const char*>(gif), sizeof gif);
}

std::string png_header_only(uint32_t width, uint32_t height) {
    std::string ihdr = "IHDR" + be32(width) + be32(height) + std::string{8, 2, 0, 0, 0};
    // The checksum covers the chunk type and its data but not the length field, which is why
    // "IHDR" is already part of the string.
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), static_cast<uInt>(ihdr.size())));
    // The length 13 counts the data alone: 4 bytes of width, 4 of height and 5 more, without the
    // type.
    return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + ihdr + be32(crc);
}

std::string ico_bytes(const std::string& payload, uint8_t w, uint8_t h, int64_t offset,
                      int64_t size) {
    // A negative offset selects the right one, 22: a 6-byte header plus one 16-byte entry. Other
    // values are written as they are, even past the end, to make damaged icons.
    const uint32_t off = offset < 0 ? 22u : static_cast<uint32_t>(offset);
    // Zero is a real size here, since only a negative one means the payload's own length.
    const uint32_t len =
        size < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(size);
    std::string out = le16(0) + le16(1) + le16(1);
    out += std::string{char(w), char(h), 0, 0} + le16(1) + le16(32) + le32(len) + le32(off);
    return out + payload;
}

std::string ico_dib(const ml::RgbImage& img) {
    // The height field counts colour rows and mask rows together, so a 30-row picture says 60.
    std::string out = le32(40) + le32(img.width) + le32(img.height * 2) + le16(1) + le16(32) +
                      le32(0) + le32(0) + le32(0) + le32(0) + le32(0) + le32(0);
    for (uint32_t y = img.height; y-- > 0;) {  // bottom-up
        for (uint32_t x = 0; x < img.width; ++x) {
            // The bitmap stores blue, green, red, alpha, so the RGB source is read backwards and
            // made opaque.
            const uint8_t* p = &img.pixels[(size_t{y} * img.width + x) * 3];
            out += std::string{char(p[2]), char(p[1]), char(p[0]), char(0xFF)};
        }
    }
    // The mask has one bit per pixel, and its rows are padded to 4 bytes: width 40 needs two
    // 32-bit words, so 8 bytes a row. Zero bits leave all pixels visible.
    const uint32_t mask_row = ((img.width + 31) / 32) * 4;
    out += std::string(size_t{mask_row} * img.height, '\0');
    return out;
}

void write_large_jpeg(const std::filesystem::path& path, uint32_t width, uint32_t height) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // ASSERT_NE returns from the function, which is why it has to be void. The test is marked as
    // failed, but its caller goes on.
    ASSERT_NE(f, nullptr);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    // The error handler goes in before jpeg_create_compress, which can already report errors
    // through it.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space and reset the quality, so they come after the
    // first and before the second.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 50, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // One grey row serves for the whole height: 24,000 bytes at width 8000, where 5000 rows would
    // take 120 MB.
    std::vector<uint8_t> row(size_t{width} * 3, 90);
    // jpeg_write_scanlines advances next_scanline itself, which is what ends the loop.
    while (cinfo.next_scanline < height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    // Finishing flushes the last data to f, so the file may be closed only after it.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
}

}  // namespace vantorel::testing
