/*
 * Pins the two kinds of file fingerprint the indexer keeps: a SHA-256 over a file's first part and
 * its length, and a plain text stamp built from size and time alone. Real files in a temporary
 * folder go through compute_file_hash, while hash_byte_source is driven directly with in-memory
 * sources so that short and failing reads can be staged. The file result serves as the reference
 * for the in-memory one, so both paths must agree byte for byte.
 */
#include "indexer/content_hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/temp_dir.h"

namespace vantorel::indexer {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// An empty file still gets a hash, because its length of 0 is hashed even when there are no
// content bytes.
TEST(ContentHash, KnownVectors) {
    TempDir dir;
    testing::write_file(dir / "empty", "");
    testing::write_file(dir / "abc", "abc");
    // SHA-256 of eight zero bytes, and of "abc" followed by 03 00 00 00 00 00 00 00.
    EXPECT_EQ(compute_file_hash(dir / "empty"),
              "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
    EXPECT_EQ(compute_file_hash(dir / "abc"),
              "baba775df93bdbf9d34cd8eb1cfe68727c19de118e74f374100e75baeea41d90");
}

TEST(ContentHash, OnlyTheFirstMebibyteAndTheLengthCount) {
    TempDir dir;
    std::string a(5 * 1024 * 1024, 'x');
    std::string b = a;
    b[kHashedPrefixBytes] = 'y';  // first byte after the hashed prefix
    b.back() = 'z';
    std::string c = a;
    c[kHashedPrefixBytes - 1] = 'y';  // last byte inside it
    testing::write_file(dir / "a", a);
    testing::write_file(dir / "b", b);
    testing::write_file(dir / "c", c);
    // Its first mebibyte equals that of `a`, so only the length, one byte less, can change the
    // hash.
    testing::write_file(dir / "shorter", a.substr(0, a.size() - 1));
    const auto ha = compute_file_hash(dir / "a");
    // Without this check two missing hashes would compare equal and the next line would pass for
    // nothing.
    ASSERT_TRUE(ha.has_value());
    EXPECT_EQ(compute_file_hash(dir / "b"), ha);
    EXPECT_NE(compute_file_hash(dir / "c"), ha);
    EXPECT_NE(compute_file_hash(dir / "shorter"), ha);
}

TEST(ContentHash, NoHashForWhatCannotBeRead) {
    TempDir dir;
    testing::write_file(dir / "target", "abc");
    // The link leads to a readable file, so a refusal can only come from the link itself.
    fs::create_symlink(dir / "target", dir / "link");
    fs::create_directory(dir / "folder");
    EXPECT_FALSE(compute_file_hash(dir / "missing").has_value());
    EXPECT_FALSE(compute_file_hash(dir / "folder").has_value());
    EXPECT_FALSE(compute_file_hash(dir / "link").has_value());
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(compute_file_hash(dir / "fifo").has_value());  // refused, not waited on
    // Root reads files whatever their permission bits say, so this case only means something for
    // other users.
    if (::geteuid() != 0) {
        testing::write_file(dir / "locked", "abc");
        fs::permissions(dir / "locked", fs::perms::none);
        EXPECT_FALSE(compute_file_hash(dir / "locked").has_value());
    }
}

// A source that gives at most `step` bytes per read, as a FUSE or network file may.
struct ShortReads {
    std::string bytes;
    size_t step;
    size_t at = 0;
    int reads = 0;
    ssize_t operator()(char* out, size_t n) {
        ++reads;
        // Capped by what is left, so `at` never passes the end and an exhausted source returns 0,
        // as read does at end of file.
        const size_t k = std::min({n, step, bytes.size() - at});
        std::memcpy(out, bytes.data() + at, k);
        at += k;
        return static_cast<ssize_t>(k);
    }
};

TEST(ContentHash, ShortReadsGiveTheSameHash) {
    TempDir dir;
    std::string bytes(kHashedPrefixBytes + 4096, '\0');
    // The pattern repeats every 251 bytes, which divides none of the steps below, so a lost or
    // repeated read shifts the content and changes the hash.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    testing::write_file(dir / "f", bytes);
    const auto expected = compute_file_hash(dir / "f");
    ASSERT_TRUE(expected.has_value());
    // The last step is one byte short of the mebibyte, so one more read must fetch a single byte.
    for (size_t step : {1000u, 65536u, 1048575u}) {
        ShortReads source{bytes, step};
        auto length = [&] { return std::optional<uint64_t>(bytes.size()); };
        // std::ref makes the counters checked below change in this object and not in a copy.
        EXPECT_EQ(hash_byte_source(std::ref(source), length), expected) << step;
        EXPECT_GT(source.reads, 1);
        EXPECT_EQ(source.at, kHashedPrefixBytes);  // never reads past the prefix
    }
    // A failing read or length gives no hash.
    EXPECT_FALSE(hash_byte_source([](char*, size_t) -> ssize_t { return -1; },
                                  [] { return std::optional<uint64_t>(1); })
                     .has_value());
    // Reading 0 bytes is a valid empty source, so here only the missing length can prevent a hash.
    EXPECT_FALSE(hash_byte_source([](char*, size_t) -> ssize_t { return 0; },
                                  [] { return std::optional<uint64_t>(); })
                     .has_value());
}

TEST(ContentHash, NameOnlyHash) {
    using namespace std::chrono;
    // Times are cut to whole seconds: 100,999 ms gives 100. A missing time and one before the
    // epoch both give 0.
    EXPECT_EQ(name_only_hash(1234, TimePoint(seconds(100))), "nameonly:1234:100");
    EXPECT_EQ(name_only_hash(1234, TimePoint(milliseconds(100'999))), "nameonly:1234:100");
    EXPECT_EQ(name_only_hash(0, std::nullopt), "nameonly:0:0");
    EXPECT_EQ(name_only_hash(7, TimePoint(seconds(-5))), "nameonly:7:0");
}

}  // namespace
}  // namespace vantorel::indexer
