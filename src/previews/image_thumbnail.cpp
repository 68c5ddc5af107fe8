/*
 * Turns image files into small JPEG data URLs and remembers them in memory.
 * ImageThumbnails::thumbnail looks in the cache by path and modification time, then waits for a
 * permit from FifoPermits, looks again and calls render_data_url. That function detects the
 * format, checks the pixel count before decoding, and passes the decoded picture to
 * encode_thumbnail for scaling and encoding. The cache and the permits are guarded by separate
 * mutexes, and neither is held during a decode.
 */
#include "previews/image_thumbnail.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/file_io.h"
#include "core/os_error.h"
#include "previews/ico_image.h"
#include "previews/jpeg_codec.h"
#include "previews/png_reader.h"

namespace vantorel::previews {

// One factor for both sides keeps the proportions, and the smaller ratio makes the longer side
// fill the box. The factor is not capped at 1, so small pictures are enlarged. The minimum of 1
// keeps a very thin strip from rounding to an empty side.
ml::ImageSize thumbnail_size(uint32_t width, uint32_t height) {
    const double factor = std::min(static_cast<double>(kThumbnailBox) / width,
                                   static_cast<double>(kThumbnailBox) / height);
    auto side = [&](uint32_t v) {
        return static_cast<uint32_t>(std::max(1.0, std::round(v * factor)));
    };
    return {side(width), side(height)};
}

// Averages the block of source pixels under each output pixel. An empty source or target gives an
// empty image, which also rules out a division by zero in `spans`.
ml::RgbImage resize_box(const ml::RgbImage& image, uint32_t width, uint32_t height) {
    ml::RgbImage out;
    if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return out;
    // Source span [first, last) of each output column and row.
    auto spans = [](uint32_t in, uint32_t n) {
        std::vector<std::pair<uint32_t, uint32_t>> s(n);
        for (uint32_t i = 0; i < n; ++i) {
            // Neighbouring spans share their boundary, so shrinking neither skips nor repeats a
            // source pixel: 10 into 4 gives [0,2), [2,5), [5,7) and [7,10). The 64-bit product
            // avoids overflow.
            uint32_t a = static_cast<uint32_t>(uint64_t{i} * in / n);
            uint32_t b = static_cast<uint32_t>(uint64_t{i + 1} * in / n);
            // From 2 to 4 pixels, outputs 0 and 2 get empty spans and are replaced by source
            // pixels 0 and 1, so the row reads 0, 0, 1, 1.
            if (b <= a) {
                // Enlarging: the source pixel under the output pixel's centre.
                a = static_cast<uint32_t>((2 * uint64_t{i} + 1) * in / (2 * uint64_t{n}));
                b = a + 1;
            }
            s[i] = {a, b};
        }
        return s;
    };
    const auto cols = spans(image.width, width);
    const auto rows = spans(image.height, height);
    out.width = width;
    out.height = height;
    out.pixels.resize(size_t{width} * height * 3);
    std::vector<uint32_t> acc(size_t{width} * 3);
    for (uint32_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0);
        const auto [r0, r1] = rows[y];
        for (uint32_t sy = r0; sy < r1; ++sy) {
            const uint8_t* src = image.pixels.data() + size_t{sy} * image.width * 3;
            for (uint32_t x = 0; x < width; ++x) {
                uint32_t r = 0, g = 0, b = 0;
                for (uint32_t sx = cols[x].first; sx < cols[x].second; ++sx) {
                    r += src[sx * 3];
                    g += src[sx * 3 + 1];
                    b += src[sx * 3 + 2];
                }
                acc[x * 3] += r;
                acc[x * 3 + 1] += g;
                acc[x * 3 + 2] += b;
            }
        }
        uint8_t* dst = out.pixels.data() + size_t{y} * width * 3;
        for (uint32_t x = 0; x < width; ++x) {
            // Spans are never empty, so n is at least 1. Adding n / 2 rounds to nearest: a sum of
            // 7 over 4 pixels gives 2, not 1.
            const uint32_t n = (r1 - r0) * (cols[x].second - cols[x].first);
            for (int c = 0; c < 3; ++c)
                dst[x * 3 + c] = static_cast<uint8_t>((acc[x * 3 + c] + n / 2) / n);
        }
    }
    return out;
}

Result<std::string> encode_thumbnail(const ml::RgbImage& image) {
    const ml::ImageSize size = thumbnail_size(image.width, image.height);
    const ml::RgbImage small = (size.width == image.width && size.height == image.height)
                                   ? image
                                   : resize_box(image, size.width, size.height);
    VANTOREL_ASSIGN_OR_RETURN(std::string jpeg, encode_jpeg(small, kThumbnailQuality));
    // GLib allocates the text, so it is freed with g_free once it has been appended.
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(jpeg.data()), jpeg.size());
    std::string url = "data:image/jpeg;base64,";
    url += b64;
    g_free(b64);
    return url;
}

namespace {

enum class Kind { Jpeg, Decoder, Ico };

struct Sniffed {
    Kind kind = Kind::Decoder;
    ml::ImageFormat format = ml::ImageFormat::Png;
};

// Content is tried before the file name, so a picture with the wrong extension is still decoded by
// what it holds.
std::optional<Sniffed> sniff(std::string_view bytes, const std::filesystem::path& path) {
    if (auto f = ml::image_format_for_bytes(bytes)) {
        return Sniffed{*f == ml::ImageFormat::Jpeg ? Kind::Jpeg : Kind::Decoder, *f};
    }
    // The Png here is only a filler; render_data_url takes the real format from the extracted
    // payload.
    if (looks_like_ico(bytes)) return Sniffed{Kind::Ico, ml::ImageFormat::Png};
    const std::string ext = path.extension().string();
    if (auto f = ml::image_format_for_extension(ext)) {
        return Sniffed{*f == ml::ImageFormat::Jpeg ? Kind::Jpeg : Kind::Decoder, *f};
    }
    std::string lower = ext;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Reached when the bytes do not look like an icon, so ico_largest_payload will then report
    // "not an icon file".
    if (lower == ".ico") return Sniffed{Kind::Ico, ml::ImageFormat::Png};
    return std::nullopt;
}

Status check_pixels(const ml::ImageSize& s) {
    // The product is taken in 64 bits; in 32 bits, 65536x65536 would wrap to 0 and pass.
    if (uint64_t{s.width} * s.height > kMaxThumbnailPixels) {
        return make_error("image too large to thumbnail: {}x{}", s.width, s.height);
    }
    return {};
}

}  // namespace

Result<std::string> render_data_url(const std::filesystem::path& path,
                                    const DecodeHook& on_decode) {
    VANTOREL_ASSIGN_OR_RETURN(std::string bytes,
                              read_file_bounded(path, ml::kMaxImageFileBytes, FinalLink::Follow));
    auto sniffed = sniff(bytes, path);
    if (!sniffed) return Error("The image format could not be determined");
    if (sniffed->kind == Kind::Jpeg) {
        VANTOREL_ASSIGN_OR_RETURN(ml::ImageSize size, read_jpeg_size(bytes));
        VANTOREL_TRY(check_pixels(size));
        const ml::ImageSize target = thumbnail_size(size.width, size.height);
        // The hook runs after the size check, so an image refused as too large does not count as a
        // decode.
        if (on_decode) on_decode();
        VANTOREL_ASSIGN_OR_RETURN(ml::RgbImage image,
                                  decode_jpeg_reduced(bytes, target.width, target.height));
        return encode_thumbnail(image);
    }
    ml::ImageFormat format = sniffed->format;
    if (sniffed->kind == Kind::Ico) {
        VANTOREL_ASSIGN_OR_RETURN(IcoPayload payload, ico_largest_payload(bytes));
        format = payload.format;
        bytes = std::move(payload.bytes);
    }
    VANTOREL_ASSIGN_OR_RETURN(ml::ImageSize size, ml::read_image_size(bytes, format));
    VANTOREL_TRY(check_pixels(size));
    if (on_decode) on_decode();
    // This also covers a PNG taken out of an icon, because `format` was replaced by the payload's.
    if (format == ml::ImageFormat::Png) {
        const ml::ImageSize target = thumbnail_size(size.width, size.height);
        VANTOREL_ASSIGN_OR_RETURN(ml::RgbImage image,
                                  decode_png_fitted(bytes, target.width, target.height));
        return encode_thumbnail(image);
    }
    VANTOREL_ASSIGN_OR_RETURN(ml::RgbImage image,
                              ml::decode_image(bytes, format, kMaxThumbnailPixels));
    return encode_thumbnail(image);
}

// Tickets are served strictly in order: a thread goes on when its number is up and a permit is
// free. With two permits, tickets 0 and 1 pass and 2 waits for a release.
void FifoPermits::acquire() {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return ticket == serving_ && available_ > 0; });
    ++serving_;
    --available_;
    // If permits are left, the next ticket can go at once. All waiters must be woken, since
    // notify_one could pick a thread whose turn has not come.
    turn_.notify_all();
}

void FifoPermits::release() {
    std::lock_guard lock(mutex_);
    ++available_;
    turn_.notify_all();
}

std::optional<std::string> ImageThumbnails::cache_get(const std::string& path,
                                                      uint64_t mtime_s) const {
    std::lock_guard lock(cache_mutex_);
    auto it = cache_.find(path);
    // An entry with another time counts as a miss; the cache_put after the new render overwrites
    // it.
    if (it == cache_.end() || it->second.mtime_s != mtime_s) return std::nullopt;
    return it->second.url;
}

void ImageThumbnails::cache_put(const std::string& path, uint64_t mtime_s, std::string url) {
    std::lock_guard lock(cache_mutex_);
    // A full cache is emptied as a whole instead of evicting single entries, even when `path` is
    // already in it.
    if (cache_.size() >= kCacheLimit) cache_.clear();
    cache_[path] = Entry{mtime_s, std::move(url)};
}

size_t ImageThumbnails::cached_entries() const {
    std::lock_guard lock(cache_mutex_);
    return cache_.size();
}

Result<std::string> ImageThumbnails::thumbnail(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return os_error(errno);
    }
    const uint64_t mtime_s = st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec);
    // Checked before asking for a permit, so a cached picture does not queue behind running
    // decodes.
    if (auto hit = cache_get(path, mtime_s)) return *hit;
    permits_.acquire();
    // The destructor hands the permit back on every way out, including the early return of a
    // failed render.
    struct Release {
        FifoPermits& p;
        ~Release() { p.release(); }
    } release{permits_};
    // Another request for the same picture may have finished while this one waited.
    if (auto hit = cache_get(path, mtime_s)) return *hit;
    // A failure returns here without being cached, so the next request tries again.
    VANTOREL_ASSIGN_OR_RETURN(std::string url, render_data_url(path, on_decode_));
    cache_put(path, mtime_s, url);
    return url;
}

}  // namespace vantorel::previews
