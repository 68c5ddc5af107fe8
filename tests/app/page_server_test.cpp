// The asset server's local files: the scope check, whole and partial answers to a Range
// header, and the body streamed from the checked descriptor in bounded memory.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/byte_range.h"
#include "app/page_server.h"
#include "platform/file_range_stream.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Compares names exactly, case included, and gives the first match. An absent header reads as an
// empty string, which is how the rows without a Content-Range are checked.
std::string header(const SchemeResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "";
}

// Drains the streamed body the way WebKit does, in fixed pieces; returns the byte count and,
// up to `keep` bytes, the bytes themselves.
std::pair<uint64_t, std::string> drain(SchemeResponse& r, size_t keep = SIZE_MAX) {
    EXPECT_TRUE(r.file.has_value());
    // The expectation above records a failure but does not stop, so this return keeps the empty
    // optional from being dereferenced.
    if (!r.file) return {0, ""};
    // The descriptor is moved out of the response, so one response can be drained once.
    GInputStream* s = file_range_stream_new(std::move(r.file->fd), r.file->offset, r.file->length);
    std::vector<char> buf(1 << 20);
    uint64_t total = 0;
    std::string kept;
    for (;;) {
        GError* error = nullptr;
        gssize n = g_input_stream_read(s, buf.data(), buf.size(), nullptr, &error);
        EXPECT_EQ(error, nullptr);
        if (error) g_error_free(error);
        // Zero is the end of the stream and a negative count is an error; both end the loop.
        if (n <= 0) break;
        total += static_cast<uint64_t>(n);
        // With `keep` at 0 nothing is stored while the total still counts. The test also keeps the
        // subtraction below from wrapping around.
        if (kept.size() < keep)
            kept.append(buf.data(), std::min(static_cast<size_t>(n), keep - kept.size()));
    }
    g_object_unref(s);
    return {total, kept};
}

// The peak resident size, which Linux reports in kilobytes. It never falls, so the difference of
// two readings shows how far the peak grew between them.
long max_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

class PageServerFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // Just the `root` folder is in scope; the temporary folder around it is not, which gives
        // the refusal test a place for an outside file.
        scope_.set_roots({dir_.path() / "root"});
        // The alphabet repeats, so a slice that starts a few bytes off does not match: byte 100 is
        // 'w', since 100 % 26 = 22.
        for (size_t i = 0; i < kSize; ++i) content_ += static_cast<char>('a' + i % 26);
        testing::write_file(dir_ / "root/file.txt", content_);
    }
    static constexpr size_t kSize = 600'000;
    TempDir dir_;
    AssetScope scope_;
    AssetTable table_{std::vector<AssetEntry>{}};
    // Declared after the table and scope it is built from. It is built before SetUp sets the
    // roots, so it has to see later changes to the scope.
    PageServer server_{table_, scope_, "default-src 'self'"};
    std::string content_;
};

TEST_F(PageServerFiles, AnswersRangesWithTheirSliceAndWholeRequestsWithEverything) {
    struct Row {
        const char* range;
        int status;
        const char* content_range;
        uint64_t first, length;
    };
    // Both ends of a range are inclusive, so 0-511999 is 512,000 bytes. A suffix counts from the
    // end: 600,000 - 500 starts at 599,500. An end or suffix beyond the file is cut to it, but a
    // start at 600,000 is one past the last byte and cannot be satisfied.
    const Row rows[] = {
        {"bytes=0-511999", 206, "bytes 0-511999/600000", 0, 512'000},
        {"bytes=100-", 206, "bytes 100-599999/600000", 100, 599'900},
        {"bytes=-500", 206, "bytes 599500-599999/600000", 599'500, 500},
        {"bytes=599990-900000", 206, "bytes 599990-599999/600000", 599'990, 10},
        {"bytes=-900000", 206, "bytes 0-599999/600000", 0, 600'000},
        {"bytes=600000-", 416, "bytes */600000", 0, 0},
        {"bytes=-0", 416, "bytes */600000", 0, 0},
        {"", 200, "", 0, 600'000},
        // Not one plain byte range: served whole.
        {"items=0-5", 200, "", 0, 600'000},
        {"bytes=0-1,5-6", 200, "", 0, 600'000},
        {"bytes=9-3", 200, "", 0, 600'000},
        {"bytes=+1-3", 200, "", 0, 600'000},
    };
    const std::string path = (dir_.path() / "root/file.txt").string();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.range);
        SchemeResponse r = server_.file(path, row.range);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(header(r, "Content-Range"), row.content_range);
        EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
        EXPECT_TRUE(r.body.empty());
        // A refused range carries no file, so there is nothing to drain.
        if (row.status == 416) {
            EXPECT_FALSE(r.file.has_value());
            continue;
        }
        EXPECT_EQ(r.mime, "text/plain; charset=utf-8");
        auto [total, bytes] = drain(r);
        EXPECT_EQ(total, row.length);
        EXPECT_EQ(bytes, content_.substr(row.first, row.length));
    }
}

TEST_F(PageServerFiles, StreamsAGigabyteFileInBoundedMemory) {
    const fs::path big = dir_.path() / "root/big.bin";
    {
        int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 1ll << 30), 0);  // sparse: no disk used
        // Marks the last three bytes, so the tail request below proves that large offsets are
        // really reached and not just reported.
        ASSERT_EQ(pwrite(fd, "END", 3, (1ll << 30) - 3), 3);
        ::close(fd);
    }
    // Read before the first request, so the growth measured at the end includes opening and
    // streaming.
    const long before = max_rss_kb();
    SchemeResponse whole = server_.file(big.string());
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body.empty());
    // Keeps no bytes, since collecting the gigabyte here would itself break the memory limit
    // checked below.
    EXPECT_EQ(drain(whole, 0).first, 1ull << 30);
    SchemeResponse tail = server_.file(big.string(), "bytes=-3");
    // 1073741824 - 3 = 1073741821 is the first byte of the tail.
    EXPECT_EQ(header(tail, "Content-Range"), "bytes 1073741821-1073741823/1073741824");
    EXPECT_EQ(drain(tail).second, "END");
    // The whole gigabyte passed through a 1 MB buffer.
    EXPECT_LT(max_rss_kb() - before, 64 * 1024);
}

TEST_F(PageServerFiles, RefusesWhatLiesOutsideTheScopeOrIsNoRegularFile) {
    testing::write_file(dir_ / "outside.txt", "secret");
    // The link's own path lies inside the root but its target does not, so a check on the path
    // text alone would let it through.
    fs::create_symlink(dir_.path() / "outside.txt", dir_.path() / "root/link.txt");
    fs::create_directories(dir_.path() / "root/folder");
    EXPECT_EQ(server_.file((dir_.path() / "outside.txt").string(), "bytes=0-3").status, 403);
    EXPECT_EQ(server_.file((dir_.path() / "root/link.txt").string()).status, 403);
    EXPECT_NE(server_.file((dir_.path() / "root/folder").string()).status, 200);
    // A missing file gets the same answer as one outside the scope, not a 404.
    EXPECT_EQ(server_.file((dir_.path() / "root/missing.txt").string()).status, 403);
}

TEST(ByteRangeTest, EmptyFilesHaveNoSatisfiableRange) {
    // With a length of 0 there is no byte 0 to start from and no last bytes to take, so both forms
    // fail. Without a header the empty file is still served whole.
    EXPECT_EQ(parse_byte_range("bytes=0-", 0).kind, ByteRange::Kind::Unsatisfiable);
    EXPECT_EQ(parse_byte_range("bytes=-5", 0).kind, ByteRange::Kind::Unsatisfiable);
    EXPECT_EQ(parse_byte_range("", 0).kind, ByteRange::Kind::Whole);
}

}  // namespace
}  // namespace vantorel
