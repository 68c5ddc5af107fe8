// Image thumbnails: the fitted sizes, the pixel limit read from the header, each format by
// its bytes, icons and their damage, the cache's reuse and reset, and the four permits.
#include "previews/image_thumbnail.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "previews/image_fixtures.h"
#include "previews/jpeg_codec.h"
#include "previews/png_reader.h"
#include "support/allocation_counter.h"
#include "support/temp_dir.h"

namespace vantorel::previews {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The JPEG inside a data URL.
std::string jpeg_of(const std::string& url) {
    const std::string prefix = "data:image/jpeg;base64,";
    // This check does not stop the helper; with another prefix the decoding goes on and the test
    // is already marked as failed.
    EXPECT_EQ(url.rfind(prefix, 0), 0u);
    gsize n = 0;
    guchar* raw = g_base64_decode(url.c_str() + prefix.size(), &n);
    // JPEG data contains zero bytes, so the decoded length is used. The copy lets GLib's buffer be
    // freed at once.
    std::string out(reinterpret_cast<const char*>(raw), n);
    g_free(raw);
    return out;
}

// Reads the dimensions back from the encoded JPEG, not from what the renderer says. If that fails,
// the default size is returned, so the caller does not read a value that is not there.
ml::ImageSize size_of(const std::string& url) {
    auto s = read_jpeg_size(jpeg_of(url));
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : ml::ImageSize{};
}

// Sets a known time, so that tests of the cache need not wait for the file clock to move on.
void set_mtime(const fs::path& p, time_t t) {
    struct utimbuf times {
        t, t
    };
    ASSERT_EQ(utime(p.c_str(), &times), 0);
}

TEST(ImageThumbnail, FittedSizes) {
    struct Case {
        uint32_t w, h, want_w, want_h;
    };
    // The longer side becomes 256, for small pictures too: 4000x3000 gives 3000 * 256 / 4000 =
    // 192. A 1x10000 picture would come to a width of 0.03 and is held at 1.
    for (const Case& c : {Case{100, 50, 256, 128}, Case{4000, 3000, 256, 192},
                          Case{1, 10000, 1, 256}, Case{256, 256, 256, 256}, Case{3, 1, 256, 85}}) {
        const ml::ImageSize s = thumbnail_size(c.w, c.h);
        EXPECT_EQ(s.width, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.want_h) << c.w << "x" << c.h;
    }
    TempDir dir;
    write_file(dir / "wide.png", testing::png_bytes(testing::gradient(100, 50)));
    // The same rule seen from outside: a real file is rendered and its JPEG measured.
    auto url = render_data_url(dir / "wide.png");
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(size_of(*url).width, 256u);
    EXPECT_EQ(size_of(*url).height, 128u);
}

TEST(ImageThumbnail, BoxResamplingAveragesWhatFallsIntoEachPixel) {
    ml::RgbImage img{4, 2, {}};
    const uint8_t values[] = {0, 100, 200, 255, 50, 150, 250, 5};
    // Each value fills all three channels, so checking the first channel of a pixel is enough.
    for (uint8_t v : values) img.pixels.insert(img.pixels.end(), {v, v, v});
    const ml::RgbImage half = resize_box(img, 2, 1);
    // Halving both sides makes each result the mean of a 2x2 block. Adding 2, half the divisor,
    // rounds to nearest: 302 / 4 gives 75.
    EXPECT_EQ(half.pixels[0], (0 + 100 + 50 + 150 + 2) / 4);
    // Index 3 is the first channel of the second pixel: 712 / 4 gives 178.
    EXPECT_EQ(half.pixels[3], (200 + 255 + 250 + 5 + 2) / 4);
    const ml::RgbImage big = resize_box(img, 8, 4);
    // Pixel (7, 1) of the 8x4 result comes from source pixel (3, 0), and (0, 3) below from (0, 1).
    EXPECT_EQ(big.pixels[(1 * 8 + 7) * 3], 255);  // nearest source pixel when enlarging
    EXPECT_EQ(big.pixels[(3 * 8 + 0) * 3], 50);
}

TEST(ImageThumbnail, APngReadRowByRowAveragesAsTheWholePictureWould) {
    // The shapes cover shrinking both sides, a width that stays at one pixel, a tall strip, and a
    // small reduction where the boxes do not fall on whole source pixels.
    for (const auto& [w, h] : {std::pair{600u, 400u}, {1u, 10000u}, {257u, 3000u}, {300u, 256u}}) {
        const ml::RgbImage img = testing::gradient(w, h);
        const std::string png = testing::png_bytes(img);
        const ml::ImageSize target = thumbnail_size(w, h);
        auto streamed = decode_png_fitted(png, target.width, target.height);
        ASSERT_TRUE(streamed.ok()) << streamed.error().message();
        const ml::RgbImage whole = resize_box(img, target.width, target.height);
        EXPECT_EQ(streamed->width, whole.width);
        EXPECT_EQ(streamed->height, whole.height);
        // Equality is exact: the row-by-row path must round just as resize_box does, not merely
        // come close.
        EXPECT_EQ(streamed->pixels, whole.pixels) << w << "x" << h;
    }
    // The data ends after 300 bytes, in the middle of the picture. Only the start of the message
    // is fixed, as the rest is the decoder's own wording.
    auto cut =
        decode_png_fitted(testing::png_bytes(testing::gradient(600, 400)).substr(0, 300), 256, 171);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message().rfind("cannot decode PNG image: ", 0), 0u);
}

TEST(ImageThumbnail, PixelLimitIsReadFromTheHeader) {
    TempDir dir;
    // 8000 x 5000 is 40,000,000 pixels, exactly the limit, and is still accepted.
    testing::write_large_jpeg(dir / "exact.jpg", 8000, 5000);
    auto url = render_data_url(dir / "exact.jpg");
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(size_of(*url).width, 256u);
    EXPECT_EQ(size_of(*url).height, 160u);

    // 754,717 x 53 is one pixel more than the limit.
    write_file(dir / "over.png", testing::png_header_only(754'717, 53));
    int decodes = 0;
    // The counter belongs to this thread, so it is reset right before the call and read right
    // after it, before the checks below allocate anything themselves.
    testing::reset_thread_largest_allocation();
    // The file has a valid header and nothing more, so an attempt to decode it would give another
    // error than the size message expected here.
    auto refused = render_data_url(dir / "over.png", [&] { ++decodes; });
    const uint64_t largest = testing::thread_largest_allocation();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "image too large to thumbnail: 754717x53");
    // The callback did not run, so the refusal came before decoding began.
    EXPECT_EQ(decodes, 0);
    // Not even one row of pixels (2.2 MB at this width), let alone the picture's 120 MB.
    EXPECT_LT(largest, 1u << 20);
}

TEST(ImageThumbnail, EveryFormatDecodesByItsBytes) {
    TempDir dir;
    const ml::RgbImage img = testing::gradient(40, 30);
    // Two names contradict their contents, a JPEG called .png and an icon called .bin; choosing a
    // decoder by extension would fail on them.
    const std::pair<std::string, std::string> files[] = {
        {"a.jpg", testing::jpeg_bytes(img)},
        {"b.png", testing::png_bytes(img)},
        {"c.gif", testing::gif_one_pixel()},
        {"d.bmp", testing::bmp_bytes(img)},
        {"e.webp", testing::webp_bytes(img)},
        {"f.tiff", testing::tiff_bytes(img)},
        {"g.ico", testing::ico_bytes(testing::png_bytes(img), 40, 30)},
        {"h.ico", testing::ico_bytes(testing::ico_dib(img), 40, 30)},
        {"jpeg-named.png", testing::jpeg_bytes(img)},
        {"icon-named.bin", testing::ico_bytes(testing::png_bytes(img), 40, 30)},
        {"alpha.png", testing::transparent_png_bytes(20, 10)},
    };
    for (const auto& [name, bytes] : files) {
        write_file(dir / name, bytes);
        auto url = render_data_url(dir / name);
        ASSERT_TRUE(url.ok()) << name << ": " << url.error().message();
        const ml::ImageSize s = size_of(*url);
        // Taking the larger side suits all shapes: 40x30 becomes 256x192, and the one-pixel GIF is
        // enlarged as well.
        EXPECT_EQ(std::max(s.width, s.height), 256u) << name;
    }
    // The icon's bitmap comes the right way up: its top-left pixel is the gradient's dark one.
    auto ico = render_data_url(dir / "h.ico");
    // 256x192 is the thumbnail's full size for a 40x30 source, so pixel 0 is its real top-left
    // corner.
    auto decoded = decode_jpeg_reduced(jpeg_of(*ico), 256, 192);
    ASSERT_TRUE(decoded.ok());
    // JPEG is lossy, so the corner is only near 0. Swapped channels would put the constant blue of
    // 128 here, and an upside-down picture would bring green close to 255 in the next check.
    EXPECT_LT(decoded->pixels[0], 40);
    EXPECT_LT(decoded->pixels[1], 40);
}

TEST(ImageThumbnail, DamagedIconsAndUnknownBytesAreDecoderErrors) {
    TempDir dir;
    const std::string png = testing::png_bytes(testing::gradient(8, 8));
    // The entry points to byte 5000, far behind the end of the file.
    write_file(dir / "past.ico", testing::ico_bytes(png, 8, 8, 5000));
    // The offset is right but the entry claims no bytes at all.
    write_file(dir / "empty.ico", testing::ico_bytes(png, 8, 8, 22, 0));
    // 30 bytes keep the whole 22-byte directory and only the first 8 bytes of the payload.
    write_file(dir / "cut.ico", testing::ico_bytes(png, 8, 8).substr(0, 30));
    // The same text goes under a picture's extension and under a neutral one, so neither route may
    // accept it.
    write_file(dir / "text.png", "not a picture");
    write_file(dir / "text.dat", "not a picture");
    for (const char* name : {"past.ico", "empty.ico", "cut.ico", "text.png", "text.dat"}) {
        auto url = render_data_url(dir / name);
        ASSERT_FALSE(url.ok()) << name;
        EXPECT_FALSE(url.error().message().empty());
    }
}

TEST(ImageThumbnails, CacheServesUntilTheFileChangesAndEmptiesAtSixHundred) {
    TempDir dir;
    write_file(dir / "p.png", testing::png_bytes(testing::gradient(10, 10)));
    std::atomic<int> decodes{0};
    // The callback runs once per decode, so the count tells a cached answer from a fresh one.
    ImageThumbnails thumbs([&] { ++decodes; });
    const std::string path = (dir / "p.png").string();
    set_mtime(path, 1'700'000'000);
    auto first = thumbs.thumbnail(path);
    ASSERT_TRUE(first.ok());
    auto second = thumbs.thumbnail(path);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(decodes.load(), 1);
    // The bytes are the same and only the time has moved, which is enough to make the entry stale.
    set_mtime(path, 1'700'000'100);
    ASSERT_TRUE(thumbs.thumbnail(path).ok());
    EXPECT_EQ(decodes.load(), 2);

    // Entries are kept by the path asked for and not by the file a link leads to, so 599 links to
    // one picture add 599 entries to the first.
    for (int i = 0; i < 599; ++i) {
        const fs::path link = dir / ("l" + std::to_string(i) + ".png");
        fs::create_symlink(path, link);
        ASSERT_TRUE(thumbs.thumbnail(link.string()).ok());
    }
    EXPECT_EQ(thumbs.cached_entries(), 600u);
    fs::create_symlink(path, dir / "last.png");
    ASSERT_TRUE(thumbs.thumbnail((dir / "last.png").string()).ok());
    // The 601st path empties the full cache and is then stored alone, so the count falls to one
    // and not to zero.
    EXPECT_EQ(thumbs.cached_entries(), 1u);

    EXPECT_FALSE(thumbs.thumbnail((dir / "absent.png").string()).ok());
}

TEST(ImageThumbnails, AtMostFourRendersAtOnce) {
    TempDir dir;
    std::atomic<int> running{0}, most{0};
    // The callback runs inside the render, while its permit is held, so running counts the renders
    // under way.
    ImageThumbnails thumbs([&] {
        const int now = ++running;
        int seen = most.load();
        // Raises most to now unless another thread has stored as much or more. A failed exchange
        // reloads seen, so the condition is tested again with the newer value.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Holding each render for 60 milliseconds makes the eight overlap; without it they could
        // finish one by one and the peak would stay low.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        --running;
    });
    std::vector<std::string> paths;
    for (int i = 0; i < 8; ++i) {
        // Each thread gets its own file, so none is answered from the cache.
        paths.push_back((dir / ("i" + std::to_string(i) + ".png")).string());
        write_file(paths.back(), testing::png_bytes(testing::gradient(8, 8)));
    }
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (const auto& p : paths) {
        threads.emplace_back([&, p] { ok += thumbs.thumbnail(p).ok() ? 1 : 0; });
    }
    // The counters are final only when all threads have ended.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
    // Equality checks both directions: more than four would break the limit, and fewer would mean
    // that permits go unused while threads wait.
    EXPECT_EQ(most.load(), 4);
}

}  // namespace
}  // namespace vantorel::previews
