// Image decoding by extension with signature and size checks, and triangle resampling.
#include "ml/image_decoder.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/encode.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include "support/temp_dir.h"

namespace vantorel::ml {
namespace {

// A 4 x 3 picture with distinct pixels.
RgbImage sample() {
    RgbImage img{4, 3, {}};
    for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 4; ++x) {
            // Pixels are stored row by row as packed RGB, 36 bytes in all. The factors keep every
            // channel within a byte: red reaches 180, green 200, and blue falls no lower than 255
            // - 60 - 60 = 135.
            img.pixels.push_back(static_cast<uint8_t>(x * 60));
            img.pixels.push_back(static_cast<uint8_t>(y * 100));
            img.pixels.push_back(static_cast<uint8_t>(255 - x * 20 - y * 30));
        }
    }
    return img;
}

// Write callback for stb, which may deliver one image in several pieces, so the data is appended
// and never assigned. ctx is the std::string passed as &out.
void append(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data),
                                           static_cast<size_t>(size));
}

std::string encode_with_stb(const RgbImage& img, const std::string& kind) {
    std::string out;
    const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
    // Only the PNG writer takes a row stride, here w * 3 = 12 bytes for the sample. The other two
    // assume packed rows.
    if (kind == "png") stbi_write_png_to_func(append, &out, w, h, 3, img.pixels.data(), w * 3);
    if (kind == "bmp") stbi_write_bmp_to_func(append, &out, w, h, 3, img.pixels.data());
    if (kind == "jpg") stbi_write_jpg_to_func(append, &out, w, h, 3, img.pixels.data(), 100);
    return out;
}

// Uses the lossless encoder so that decoded pixels can be compared exactly. The library allocates
// the output buffer, which must be released with WebPFree after the copy.
std::string encode_webp(const RgbImage& img) {
    uint8_t* data = nullptr;
    const size_t n =
        WebPEncodeLosslessRGB(img.pixels.data(), static_cast<int>(img.width),
                              static_cast<int>(img.height), static_cast<int>(img.width * 3), &data);
    std::string out(reinterpret_cast<const char*>(data), n);
    WebPFree(data);
    return out;
}

// Returns void because ASSERT_NE needs that. A failed assertion leaves only this helper, not the
// test that called it.
void write_tiff(const std::string& path, const RgbImage& img) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    // Contiguous layout means interleaved RGB, matching RgbImage. The tags have to be set before
    // the first scanline is written.
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    for (uint32_t y = 0; y < img.height; ++y) {
        // The row is copied because TIFFWriteScanline takes a non-const buffer and img is const.
        // For the sample, row 1 covers bytes 12 to 23.
        std::vector<uint8_t> row(img.pixels.begin() + y * img.width * 3,
                                 img.pixels.begin() + (y + 1) * img.width * 3);
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    // Closing also writes out the directory that describes the image, so the file is not readable
    // before this.
    TIFFClose(t);
}

TEST(ImageDecoder, DecodesEachFormatByExtension) {
    testing::TempDir dir;
    const RgbImage img = sample();
    // The names also cover an upper-case extension and the longer spelling "jpeg".
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.png", encode_with_stb(img, "png")},
        {"b.BMP", encode_with_stb(img, "bmp")},
        {"c.webp", encode_webp(img)},
        {"d.jpeg", encode_with_stb(img, "jpg")}};
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        testing::write_file(dir.path() / name, bytes);
        auto out = decode_image_file(dir.path() / name);
        ASSERT_TRUE(out.ok()) << out.error().message();
        EXPECT_EQ(out->width, 4u);
        EXPECT_EQ(out->height, 3u);
        // Must be an ASSERT, because the loop below indexes the decoded pixels by the size of the
        // original.
        ASSERT_EQ(out->pixels.size(), img.pixels.size());
        const int tolerance = name.ends_with(".jpeg") ? 24 : 0;  // JPEG is lossy
        for (size_t i = 0; i < img.pixels.size(); ++i) {
            EXPECT_NEAR(out->pixels[i], img.pixels[i], tolerance) << "byte " << i;
        }
    }
    write_tiff((dir.path() / "e.tif").string(), img);
    auto tiff = decode_image_file(dir.path() / "e.tif");
    ASSERT_TRUE(tiff.ok()) << tiff.error().message();
    EXPECT_EQ(tiff->pixels, img.pixels);
}

TEST(ImageDecoder, RefusesMislabelledOversizedAndBrokenFiles) {
    testing::TempDir dir;
    const RgbImage img = sample();
    const std::string png = encode_with_stb(img, "png");
    // The bytes are a valid PNG, so only the disagreement between signature and extension can
    // cause the refusal.
    testing::write_file(dir.path() / "photo.jpg", png);
    auto wrong = decode_image_file(dir.path() / "photo.jpg");
    ASSERT_FALSE(wrong.ok());
    EXPECT_NE(wrong.error().message().find("not the format its extension names"),
              std::string::npos);

    // The sample has 4 * 3 = 12 pixels, one more than the limit.
    auto too_big = decode_image(png, ImageFormat::Png, 11);
    ASSERT_FALSE(too_big.ok());
    EXPECT_NE(too_big.error().message().find("exceeds the limit of 11 pixels"), std::string::npos);

    // Half the file still begins with the PNG signature, so the signature check alone cannot catch
    // it.
    auto cut = decode_image(png.substr(0, png.size() / 2), ImageFormat::Png);
    EXPECT_FALSE(cut.ok());
    EXPECT_FALSE(decode_image(std::string("GIF89a\x01"), ImageFormat::Gif).ok());
    // The explicit length is needed because the literal contains zero bytes. Without it the string
    // would end after "RIFF".
    EXPECT_FALSE(decode_image(std::string("RIFF\0\0\0\0WEBPVP8 ", 16), ImageFormat::WebP).ok());
    EXPECT_FALSE(decode_image(std::string("II*\0\x08\0\0\0", 8), ImageFormat::Tiff).ok());
    EXPECT_FALSE(decode_image_file(dir.path() / "notes.txt").ok());
}

// Weights come from the distance between pixel centres. Shrinking 4 to 2 puts the first output at
// source position 1.0, and the centres 0.5, 1.5 and 2.5 lie 0.5, 0.5 and 1.5 away, giving 0.75,
// 0.75 and 0.25. The sum is divided by the total weight, so edge pixels with fewer sources do not
// darken.
TEST(ImageDecoder, TriangleResizeWeightsByDistance) {
    // Shrinking 4 -> 2 widens the triangle to radius 2: the first output pixel weighs
    // sources 0, 1, 2 by 3:3:1, the second sources 1, 2, 3 by 1:3:3.
    RgbImage row{4, 1, {}};
    for (uint8_t v : {0, 100, 200, 255}) row.pixels.insert(row.pixels.end(), {v, v, v});
    const RgbImage half = resize_triangle(row, 2, 1);
    ASSERT_EQ(half.pixels.size(), 6u);
    EXPECT_EQ(half.pixels[0], 71);   // (0*3 + 100*3 + 200) / 7
    EXPECT_EQ(half.pixels[3], 209);  // (100 + 200*3 + 255*3) / 7
    // Stretching 2 -> 4 blends neighbours 3:1 and keeps the ends.
    RgbImage two{2, 1, {0, 0, 0, 200, 200, 200}};
    const RgbImage four = resize_triangle(two, 4, 1);
    const std::vector<uint8_t> expect = {0, 50, 150, 200};
    // Output 1 sits at source position 0.75, which is 0.25 and 0.75 from the two centres, so it is
    // 0 * 0.75 + 200 * 0.25 = 50.
    for (size_t x = 0; x < 4; ++x) EXPECT_EQ(four.pixels[x * 3], expect[x]) << x;
    // Same size is the identity; a very wide image is stretched, not cropped.
    EXPECT_EQ(resize_triangle(sample(), 4, 3).pixels, sample().pixels);
    RgbImage wide{8, 1, {}};
    // Only the red channel carries the black-to-bright step, so the checks below read the first
    // byte of each pixel.
    for (int x = 0; x < 8; ++x)
        wide.pixels.insert(wide.pixels.end(), {uint8_t(x < 4 ? 0 : 255), 0, 0});
    const RgbImage square = resize_triangle(wide, 2, 2);
    EXPECT_EQ(square.pixels[0], 36);   // 255 * (0.375 + 0.125) / 3.5
    // The exact value is 218.57, so this also shows that results are rounded to the nearest
    // integer and not cut off.
    EXPECT_EQ(square.pixels[3], 219);  // 255 * 3 / 3.5
}

}  // namespace
}  // namespace vantorel::ml
