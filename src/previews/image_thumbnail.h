// Small pictures of image files for the search overlay: the picture fitted into 256 x 256
// (small ones enlarged), box-averaged, RGB, baseline JPEG at quality 72, returned as a
// "data:image/jpeg;base64," URL; JPEG and PNG are reduced while they are decoded.
// `ImageThumbnails` adds the in-memory cache (path and whole-second modification time;
// emptied whole at 600 entries) and the four render permits, served first come. One object is
// shared by every caller; any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.h"
#include "ml/image_decoder.h"

namespace vantorel::previews {

// Pictures above this many pixels are refused from their header, before any pixel is decoded.
inline constexpr uint64_t kMaxThumbnailPixels = 40'000'000;
inline constexpr uint32_t kThumbnailBox = 256;
inline constexpr int kThumbnailQuality = 72;

// The size that fits `width` x `height` into the box, aspect kept, each side at least 1.
ml::ImageSize thumbnail_size(uint32_t width, uint32_t height);

// Box resampling: each output pixel is the mean of the source pixels whose centres fall into
// it (the nearest source pixel when enlarging).
ml::RgbImage resize_box(const ml::RgbImage& image, uint32_t width, uint32_t height);

// "data:image/jpeg;base64," + the padded Base64 of the JPEG of the fitted picture.
Result<std::string> encode_thumbnail(const ml::RgbImage& image);

// Called once a render has passed the size check, just before pixels are decoded.
using DecodeHook = std::function<void()>;

// Decodes the file (format from its first bytes, else its extension) and encodes its
// thumbnail. Errors: the file cannot be read, the decoder's text, or "image too large to
// thumbnail: WxH".
Result<std::string> render_data_url(const std::filesystem::path& path,
                                    const DecodeHook& on_decode = {});

// The four permits, handed out in the order they were asked for.
class FifoPermits {
  public:
    explicit FifoPermits(size_t count) : available_(count) {}
    void acquire();
    void release();

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    size_t available_;          // guarded by mutex_
    uint64_t next_ticket_ = 0;  // guarded by mutex_
    uint64_t serving_ = 0;      // guarded by mutex_
};

class ImageThumbnails {
  public:
    static constexpr size_t kPermits = 4;
    static constexpr size_t kCacheLimit = 600;

    explicit ImageThumbnails(DecodeHook on_decode = {}) : on_decode_(std::move(on_decode)) {}

    // The data URL of the image at `path` (as the caller spelled it): from the cache while
    // the file's whole-second modification time is unchanged, else rendered under a permit.
    // Failures are not cached. Blocking.
    Result<std::string> thumbnail(const std::string& path);

    size_t cached_entries() const;

  private:
    struct Entry {
        uint64_t mtime_s = 0;
        std::string url;
    };
    std::optional<std::string> cache_get(const std::string& path, uint64_t mtime_s) const;
    void cache_put(const std::string& path, uint64_t mtime_s, std::string url);

    const DecodeHook on_decode_;
    FifoPermits permits_{kPermits};
    mutable std::mutex cache_mutex_;
    std::unordered_map<std::string, Entry> cache_;  // guarded by cache_mutex_
};

}  // namespace vantorel::previews
