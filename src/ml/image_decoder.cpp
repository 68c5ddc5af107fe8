/*
 * Recognizes image files by signature, reads their dimensions, decodes them to packed 8-bit RGB
 * and resizes the result. Decoding first matches the signature against the expected format, then
 * hands the bytes to libwebp, libtiff or stb_image; each path reads the header and applies the
 * pixel limit before it allocates pixels. Rows follow each other top to bottom without padding,
 * three bytes to a pixel, and the resizer relies on that layout. The resizer works in two passes,
 * rows first and columns second, with weights computed once per axis.
 */
#include "ml/image_decoder.h"

#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/file_io.h"

#define STBI_NO_STDIO
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace vantorel::ml {

namespace {

bool starts_with(std::string_view bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && bytes.compare(0, magic.size(), magic) == 0;
}

// The file's own signature must name the format its extension names.
bool signature_matches(std::string_view b, ImageFormat f) {
    using namespace std::literals;
    // The sv literals carry their length, so the zero bytes in the TIFF signatures are compared
    // too; a plain C string would stop at them.
    switch (f) {
        case ImageFormat::Jpeg:
            return starts_with(b, "\xFF\xD8\xFF"sv);
        case ImageFormat::Png:
            return starts_with(b, "\x89PNG\r\n\x1A\n"sv);
        case ImageFormat::Gif:
            return starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv);
        case ImageFormat::Bmp:
            return starts_with(b, "BM"sv);
        case ImageFormat::WebP:
            // Bytes 4 to 7 hold the RIFF length and are skipped. The size test comes first because
            // compare() throws when its start lies beyond the end.
            return b.size() >= 12 && starts_with(b, "RIFF"sv) && b.compare(8, 4, "WEBP") == 0;
        case ImageFormat::Tiff:
            return starts_with(b, "II*\0"sv) || starts_with(b, "MM\0*"sv);
    }
    return false;
}

// The callers run this between reading the header and allocating, so a small file that declares
// huge dimensions is refused cheaply. The product needs 64 bits: 70000x70000 is 4,900,000,000.
Status check_size(uint64_t w, uint64_t h, uint64_t max_pixels) {
    if (w == 0 || h == 0) return make_error("image has no pixels");
    if (w * h > max_pixels) {
        return make_error("image of {}x{} pixels exceeds the limit of {} pixels", w, h, max_pixels);
    }
    return {};
}

Result<RgbImage> decode_stb(std::string_view bytes, uint64_t max_pixels) {
    // stb_image takes the length as an int, so a larger buffer could not be described to it.
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) return make_error("image file too large");
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(data, len, &w, &h, &channels)) {
        return make_error("cannot read image header: {}", stbi_failure_reason());
    }
    VANTOREL_TRY(check_size(static_cast<uint64_t>(w), static_cast<uint64_t>(h), max_pixels));
    // The final 3 asks for RGB whatever the file holds, so grey images are expanded and alpha is
    // dropped; `channels` still receives the file's own count. The deleter frees the buffer on
    // each return path.
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
        stbi_load_from_memory(data, len, &w, &h, &channels, 3), &stbi_image_free);
    if (!pixels) return make_error("cannot decode image: {}", stbi_failure_reason());
    RgbImage out;
    out.width = static_cast<uint32_t>(w);
    out.height = static_cast<uint32_t>(h);
    // The cast comes first so that the whole product is computed in size_t and not in int.
    out.pixels.assign(pixels.get(), pixels.get() + static_cast<size_t>(w) * h * 3);
    return out;
}

Result<RgbImage> decode_webp(std::string_view bytes, uint64_t max_pixels) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    int w = 0, h = 0;
    if (!WebPGetInfo(data, bytes.size(), &w, &h)) return make_error("cannot read WebP header");
    VANTOREL_TRY(check_size(static_cast<uint64_t>(w), static_cast<uint64_t>(h), max_pixels));
    RgbImage out;
    out.width = static_cast<uint32_t>(w);
    out.height = static_cast<uint32_t>(h);
    out.pixels.resize(static_cast<size_t>(w) * h * 3);
    // The stride of w * 3 means rows without padding. Passing the buffer size lets libwebp refuse
    // to write past the end.
    if (WebPDecodeRGBInto(data, bytes.size(), out.pixels.data(), out.pixels.size(), w * 3) ==
        nullptr) {
        return make_error("cannot decode WebP image");
    }
    return out;
}

// libtiff reads through these callbacks from memory; errors are collected, not printed.
struct TiffMemory {
    std::string_view bytes;
    // May lie beyond the end after a seek; tiff_read() then returns 0.
    toff_t pos = 0;
};

tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t n) {
    auto* m = static_cast<TiffMemory*>(h);
    if (m->pos >= m->bytes.size()) return 0;
    // A read across the end is cut short: with 10 bytes left, a request for 16 copies 10 and
    // returns 10.
    const auto k = std::min<toff_t>(static_cast<toff_t>(n), m->bytes.size() - m->pos);
    std::memcpy(buf, m->bytes.data() + m->pos, k);
    m->pos += k;
    return static_cast<tsize_t>(k);
}
// Files are opened for reading, so nothing is ever stored.
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) {
    return 0;
}
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<TiffMemory*>(h);
    // An unknown `whence` is treated as SEEK_SET. Offsets are unsigned, and a negative one passed
    // in by conversion still lands correctly through wraparound.
    toff_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes.size() : 0;
    m->pos = base + off;
    return m->pos;
}
// Nothing to release: the TiffMemory belongs to the function that opened the file.
int tiff_close(thandle_t) {
    return 0;
}
toff_t tiff_size(thandle_t h) {
    return static_cast<TiffMemory*>(h)->bytes.size();
}
// Returning 0 says that no mapping is available, so libtiff fetches its data through tiff_read().
int tiff_map(thandle_t, tdata_t*, toff_t*) {
    return 0;
}
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

Result<RgbImage> decode_tiff(std::string_view bytes, uint64_t max_pixels) {
    // A static initializer runs once, even with several threads arriving together. The handlers
    // are global to libtiff, so this silences it for the whole process.
    static const bool quiet = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)quiet;
    // Declared before `tif` so that it is destroyed after it; TIFFClose still calls back with this
    // pointer.
    TiffMemory mem{bytes, 0};
    std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(
        TIFFClientOpen("memory", "rm", &mem, tiff_read, tiff_write, tiff_seek, tiff_close,
                       tiff_size, tiff_map, tiff_unmap),
        &TIFFClose);
    if (!tif) return make_error("cannot read TIFF header");
    // Start at zero because TIFFGetField leaves them alone when a tag is absent; check_size() then
    // reports an image without pixels.
    uint32_t w = 0, h = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    VANTOREL_TRY(check_size(w, h, max_pixels));
    std::vector<uint32_t> rgba(static_cast<size_t>(w) * h);
    // Asks for the top row first, to match the other decoders; the plain TIFFReadRGBAImage puts
    // the origin at the bottom left.
    if (!TIFFReadRGBAImageOriented(tif.get(), w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
        return make_error("cannot decode TIFF image");
    }
    RgbImage out;
    out.width = w;
    out.height = h;
    out.pixels.resize(rgba.size() * 3);
    // Each 32-bit word packs one pixel; the macros pick out the colours and alpha is dropped.
    for (size_t i = 0; i < rgba.size(); ++i) {
        out.pixels[i * 3] = static_cast<uint8_t>(TIFFGetR(rgba[i]));
        out.pixels[i * 3 + 1] = static_cast<uint8_t>(TIFFGetG(rgba[i]));
        out.pixels[i * 3 + 2] = static_cast<uint8_t>(TIFFGetB(rgba[i]));
    }
    return out;
}

}  // namespace

std::optional<ImageFormat> image_format_for_extension(std::string_view ext) {
    // Accepts both ".JPG", as path::extension() gives it, and "jpg".
    if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    std::string e(ext);
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
    if (e == "jpg" || e == "jpeg") return ImageFormat::Jpeg;
    if (e == "png") return ImageFormat::Png;
    if (e == "gif") return ImageFormat::Gif;
    if (e == "bmp") return ImageFormat::Bmp;
    if (e == "webp") return ImageFormat::WebP;
    if (e == "tif" || e == "tiff") return ImageFormat::Tiff;
    return std::nullopt;
}

std::optional<ImageFormat> image_format_for_bytes(std::string_view bytes) {
    // The order does not affect the result, since no two of these signatures can match the same
    // bytes.
    for (ImageFormat f : {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::Gif, ImageFormat::Bmp,
                          ImageFormat::WebP, ImageFormat::Tiff}) {
        if (signature_matches(bytes, f)) return f;
    }
    return std::nullopt;
}

// Reads the header without decoding pixels. No pixel limit is applied, so the caller must judge
// the dimensions before allocating by them.
Result<ImageSize> read_image_size(std::string_view bytes, ImageFormat format) {
    if (!signature_matches(bytes, format)) {
        return make_error("the file's content is not the format its extension names");
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    int w = 0, h = 0;
    switch (format) {
        case ImageFormat::WebP:
            if (!WebPGetInfo(data, bytes.size(), &w, &h))
                return make_error("cannot read WebP header");
            break;
        // Returns from inside the case because TIFF dimensions are unsigned 32-bit values; the
        // other formats fill `w` and `h` and share the check at the end.
        case ImageFormat::Tiff: {
            // Repeats the setup in decode_tiff(), since either function may be the first to use
            // libtiff.
            static const bool quiet = [] {
                TIFFSetErrorHandler(nullptr);
                TIFFSetWarningHandler(nullptr);
                return true;
            }();
            (void)quiet;
            TiffMemory mem{bytes, 0};
            std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(
                TIFFClientOpen("memory", "rm", &mem, tiff_read, tiff_write, tiff_seek, tiff_close,
                               tiff_size, tiff_map, tiff_unmap),
                &TIFFClose);
            if (!tif) return make_error("cannot read TIFF header");
            uint32_t tw = 0, th = 0;
            TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &tw);
            TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &th);
            if (tw == 0 || th == 0) return make_error("image has no pixels");
            return ImageSize{tw, th};
        }
        // JPEG, PNG, GIF and BMP, the formats stb_image is built with here.
        default: {
            if (bytes.size() > static_cast<size_t>(INT32_MAX))
                return make_error("image file too large");
            int channels = 0;
            if (!stbi_info_from_memory(data, static_cast<int>(bytes.size()), &w, &h, &channels)) {
                return make_error("cannot read image header: {}", stbi_failure_reason());
            }
        }
    }
    if (w <= 0 || h <= 0) return make_error("image has no pixels");
    return ImageSize{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

Result<RgbImage> decode_image(std::string_view bytes, ImageFormat format, uint64_t max_pixels) {
    // Keeps bytes from reaching a decoder for another format: a JPEG named .png fails here and is
    // not decoded as JPEG.
    if (!signature_matches(bytes, format)) {
        return make_error("the file's content is not the format its extension names");
    }
    switch (format) {
        case ImageFormat::WebP:
            return decode_webp(bytes, max_pixels);
        case ImageFormat::Tiff:
            return decode_tiff(bytes, max_pixels);
        default:
            return decode_stb(bytes, max_pixels);
    }
}

Result<RgbImage> decode_image_file(const std::filesystem::path& path, uint64_t max_pixels) {
    // Settled from the name before any reading, so a file with another extension is not opened at
    // all.
    auto format = image_format_for_extension(path.extension().string());
    if (!format) return make_error("{}: not an image extension", path.string());
    VANTOREL_ASSIGN_OR_RETURN(std::string bytes, read_file_bounded(path, kMaxImageFileBytes));
    return decode_image(bytes, *format, max_pixels);
}

namespace {

// Weights of one output position: the first source index and one weight per source.
struct Taps {
    // weights[k] belongs to source index first + k.
    size_t first;
    std::vector<float> weights;
};

// Builds the weights for resampling one axis from `in` to `out` samples. Both must be above zero,
// which resize_triangle() ensures. For 4 to 2, the ratio is 2 and the first output is centred at
// 1.0; sources 0, 1 and 2 get raw weights 0.75, 0.75 and 0.25, which are then divided by their sum
// of 1.75.
std::vector<Taps> triangle_taps(uint32_t in, uint32_t out) {
    // Single precision throughout, as the published preprocessing computes it.
    const float ratio = static_cast<float>(in) / static_cast<float>(out);
    // Held at 1 when enlarging, which gives plain linear interpolation: from 2 to 4, output 1
    // takes 0.75 of source 0 and 0.25 of source 1.
    const float scale = std::max(ratio, 1.0f);
    const float support = scale;  // the triangle's radius is 1, widened when shrinking
    std::vector<Taps> taps(out);
    for (uint32_t o = 0; o < out; ++o) {
        // Positions are measured at pixel centres, hence the half; without it the picture would
        // shift as the ratio moves away from 1.
        const float center = (static_cast<float>(o) + 0.5f) * ratio;
        const auto left = static_cast<int64_t>(std::floor(center - support));
        const auto right = static_cast<int64_t>(std::ceil(center + support));
        const size_t l = static_cast<size_t>(std::clamp<int64_t>(left, 0, in - 1));
        // The lower bound of l + 1 leaves at least one source for each output, and the upper bound
        // keeps the last index below `in`.
        const size_t r = static_cast<size_t>(std::clamp<int64_t>(right, l + 1, in));
        Taps& t = taps[o];
        t.first = l;
        float sum = 0;
        for (size_t i = l; i < r; ++i) {
            // Subtracting 0.5 turns the centre back into index terms, where sample i sits at i,
            // and dividing by `scale` brings the widened triangle back to radius 1.
            const float x = std::abs((static_cast<float>(i) - (center - 0.5f)) / scale);
            const float w = x < 1.0f ? 1.0f - x : 0.0f;
            t.weights.push_back(w);
            sum += w;
        }
        // Makes the weights add up to 1, so a flat area keeps its brightness even at the borders,
        // where part of the triangle falls outside the image.
        for (float& w : t.weights) w = sum > 0 ? w / sum : 0.0f;
    }
    return taps;
}

}  // namespace

// Expects `pixels` to hold width * height * 3 bytes. A zero dimension on either side gives an
// empty image, which also keeps zero out of the divisions in triangle_taps().
RgbImage resize_triangle(const RgbImage& image, uint32_t width, uint32_t height) {
    RgbImage out;
    if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return out;
    const auto vtaps = triangle_taps(image.height, height);
    const auto htaps = triangle_taps(image.width, width);
    // Vertical pass: height rows of the source width, kept in floating point.
    std::vector<float> mid(static_cast<size_t>(image.width) * height * 3, 0.0f);
    for (uint32_t y = 0; y < height; ++y) {
        const Taps& t = vtaps[y];
        float* row = &mid[static_cast<size_t>(y) * image.width * 3];
        for (size_t k = 0; k < t.weights.size(); ++k) {
            const uint8_t* src = &image.pixels[(t.first + k) * image.width * 3];
            const float w = t.weights[k];
            // Runs over colour values, not pixels: each channel of a row gets the same vertical
            // weight, so one loop serves all three.
            for (size_t x = 0; x < static_cast<size_t>(image.width) * 3; ++x) row[x] += w * src[x];
        }
    }
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<size_t>(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        // Rows in `mid` still have the source width, while those in `out` have the target width,
        // so the two offsets differ.
        const float* row = &mid[static_cast<size_t>(y) * image.width * 3];
        uint8_t* dst = &out.pixels[static_cast<size_t>(y) * width * 3];
        for (uint32_t x = 0; x < width; ++x) {
            const Taps& t = htaps[x];
            // Neighbouring samples of one channel lie three floats apart, hence the factor of 3 in
            // the index below.
            for (int c = 0; c < 3; ++c) {
                float acc = 0;
                for (size_t k = 0; k < t.weights.size(); ++k)
                    acc += t.weights[k] * row[(t.first + k) * 3 + c];
                // Clamped before the cast, because converting an out-of-range float to uint8_t is
                // undefined and summing rounded weights can pass 255 slightly. Halves round up:
                // 127.5 becomes 128.
                dst[x * 3 + c] = static_cast<uint8_t>(std::round(std::clamp(acc, 0.0f, 255.0f)));
            }
        }
    }
    return out;
}

}  // namespace vantorel::ml
