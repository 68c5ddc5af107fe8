/*
 * Builds small archives with ZipWriter in a temporary directory and checks how ZipArchive opens,
 * looks up and reads them. The usual path is write, open, open_entry, then a read, either raw
 * through read_all or through one of the read_zip_entry helpers. Entries draw on one expansion
 * budget kept by their archive, so the budget cases depend on the order in which entries are read.
 */
#include "extract/zip_archive.h"

#include <gtest/gtest.h>

#include "extract/text_codec.h"
#include "extract/zip_writer.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using testing::TempDir;
using testing::ZipWriter;

// Reads until a zero-length read marks the end. On an error it returns the bytes gathered so far
// and fills status only if the caller passed one; on success status is left untouched.
std::string read_all(ZipEntry& entry, Status* status = nullptr) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = entry.read(buf, sizeof buf);
        if (!n.ok()) {
            if (status) *status = n.error();
            return out;
        }
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

TEST(ZipArchive, OpenErrorsTellAMissingFileFromANonArchive) {
    TempDir dir;
    auto missing = ZipArchive::open(dir / "none.zip");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos);

    testing::write_file(dir / "text.zip", "this is not an archive at all");
    // Opening and parsing are split here, so the failure is known to come from the content and not
    // from the file system.
    auto fd = ZipArchive::open_file(dir / "text.zip");
    ASSERT_TRUE(fd.ok());
    auto bad = ZipArchive::from_fd(std::move(*fd));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message().find("os error"), std::string::npos);
}

TEST(ZipArchive, FindsEntriesByExactNameInStoredOrder) {
    TempDir dir;
    ZipWriter()
        .add("b.txt", "bee")
        .add("A.txt", "ay", true)
        .add("dir/c.txt", "sea")
        .write(dir / "a.zip");
    auto zip = ZipArchive::open(dir / "a.zip");
    ASSERT_TRUE(zip.ok()) << zip.error().message();
    ASSERT_EQ(zip->size(), 3u);
    EXPECT_EQ(zip->name(0), "b.txt");
    EXPECT_EQ(zip->name(2), "dir/c.txt");
    // An index past the end gives an empty name instead of an error.
    EXPECT_EQ(zip->name(9), "");
    EXPECT_EQ(zip->find("A.txt"), 1u);
    EXPECT_FALSE(zip->find("a.txt"));  // case-sensitive
    auto entry = zip->open_entry("A.txt");
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(read_all(*entry), "ay");
    EXPECT_FALSE(zip->open_entry("missing").ok());
    EXPECT_FALSE(zip->open_entry(uint64_t{7}).ok());
}

TEST(ZipArchive, CappedReadReplacesInvalidUtf8AndKeepsOutOnError) {
    TempDir dir;
    ZipWriter().add("bad.xml", std::string("ok \xFF\xFE end \xE2\x82")).write(dir / "u.zip");
    auto zip = ZipArchive::open(dir / "u.zip");
    ASSERT_TRUE(zip.ok());
    auto entry = zip->open_entry("bad.xml");
    ASSERT_TRUE(entry.ok());
    std::string out = "prefix:";
    ASSERT_TRUE(read_zip_entry_capped(*entry, out).ok());
    // FF and FE can't start a character, so each becomes its own U+FFFD, while the cut-off pair E2
    // 82 becomes a single one. The text is appended, so the prefix stays.
    EXPECT_EQ(out, "prefix:ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD");
}

TEST(ZipArchive, TextInPiecesIsTheWholeDecodeWithoutSplitCharacters) {
    // Characters of every length and invalid sequences fall on the reader's piece boundaries
    // at every offset, one entry per offset.
    const std::string unit = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82!\xF0\x9F\x98?\xFF";
    // The unit is 18 bytes long, so the loop stops at 11378 copies, 204804 bytes.
    std::string body;
    while (body.size() < (200u << 10)) body += unit;
    TempDir dir;
    ZipWriter w;
    // Pads of 0 to 17 dots move each byte of the 18-byte unit onto any fixed boundary.
    for (size_t pad = 0; pad < unit.size(); ++pad) {
        w.add("e" + std::to_string(pad), std::string(pad, '.') + body);
    }
    w.write(dir / "pieces.zip");
    auto zip = ZipArchive::open(dir / "pieces.zip");
    ASSERT_TRUE(zip.ok());
    for (size_t pad = 0; pad < unit.size(); ++pad) {
        auto entry = zip->open_entry("e" + std::to_string(pad));
        ASSERT_TRUE(entry.ok());
        std::string joined;
        size_t pieces = 0;
        bool all_valid = true;
        ASSERT_TRUE(read_zip_entry_text(*entry, [&](std::string_view piece) {
                        ++pieces;
                        // Joining would hide a character split across two pieces, so each piece is
                        // checked by itself.
                        all_valid = all_valid && is_valid_utf8(piece);
                        joined += piece;
                    }).ok());
        EXPECT_GT(pieces, 2u);
        EXPECT_TRUE(all_valid) << pad;
        EXPECT_EQ(joined, utf8_lossy(std::string(pad, '.') + body)) << pad;
    }
}

TEST(ZipArchive, CappedReadStopsAtTheEntryLimitWithoutFailing) {
    TempDir dir;
    ZipWriter().add_repeated("big.xml", 200ull << 20, 'a').write(dir / "big.zip");
    auto zip = ZipArchive::open(dir / "big.zip");
    ASSERT_TRUE(zip.ok());
    auto entry = zip->open_entry("big.xml");
    ASSERT_TRUE(entry.ok());
    std::string out;
    ASSERT_TRUE(read_zip_entry_capped(*entry, out).ok());
    EXPECT_EQ(out.size(), kMaxZipEntryTextBytes);
    // Nothing past the limit was decompressed.
    EXPECT_EQ(kDefaultZipExpansionBudget - zip->budget_left(), kMaxZipEntryTextBytes);
}

TEST(ZipArchive, ExpansionBudgetSpansAllEntries) {
    TempDir dir;
    ZipWriter()
        .add_repeated("one", 400 << 10, ' ')
        .add_repeated("two", 400 << 10, ' ')
        .add_repeated("three", 400 << 10, ' ')
        .write(dir / "bomb.zip");
    // The budget is 1048576 bytes and each entry expands to 409600. Two entries use 819200 and
    // leave 229376, too little for the third.
    auto zip = ZipArchive::open(dir / "bomb.zip", ZipLimits{1 << 20});
    ASSERT_TRUE(zip.ok());
    for (const char* name : {"one", "two"}) {
        auto entry = zip->open_entry(name);
        ASSERT_TRUE(entry.ok());
        std::string out;
        ASSERT_TRUE(read_zip_entry_capped(*entry, out).ok()) << name;
    }
    auto third = zip->open_entry("three");
    ASSERT_TRUE(third.ok());
    // Preset text shows that a failed read leaves none of its partial output behind.
    std::string out = "kept";
    auto st = read_zip_entry_capped(*third, out);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("expands beyond"), std::string::npos);
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(zip->budget_exhausted());
    // Once spent, the budget stays spent, also for entries read again.
    auto again = zip->open_entry("one");
    ASSERT_TRUE(again.ok());
    Status status;
    read_all(*again, &status);
    EXPECT_FALSE(status.ok());
}

TEST(ZipArchive, ArchiveExactlyAtItsBudgetReadsCleanly) {
    TempDir dir;
    ZipWriter().add_repeated("exact", 4096, 'x').write(dir / "exact.zip");
    // The limit equals the entry size, so spending the last byte must not count as going over.
    // read_all still makes one more read to see the end, and that must succeed with a budget of
    // zero.
    auto zip = ZipArchive::open(dir / "exact.zip", ZipLimits{4096});
    ASSERT_TRUE(zip.ok());
    auto entry = zip->open_entry("exact");
    ASSERT_TRUE(entry.ok());
    Status status;
    EXPECT_EQ(read_all(*entry, &status).size(), 4096u);
    EXPECT_TRUE(status.ok());
    EXPECT_FALSE(zip->budget_exhausted());
}

TEST(ZipArchive, DamagedCompressedDataIsAReadError) {
    TempDir dir;
    std::string text;
    // Scattered numbers (0, 7919, 5831 and so on) keep the deflated data long enough for the
    // damage below to fall inside it.
    for (int i = 0; i < 4000; ++i) text += "row " + std::to_string(i * 7919 % 10007) + "\n";
    ZipWriter().add("data.txt", text).write(dir / "ok.zip");
    std::string bytes = testing::read_file(dir / "ok.zip");
    // The first entry's data starts after its 30-byte local header and its name.
    size_t data = 30 + std::string("data.txt").size();
    // The name has 8 bytes, so data is 38 and bytes 78 to 97 change. XOR with a nonzero value
    // alters every one of them, and the headers stay intact, so open still succeeds.
    for (size_t i = data + 40; i < data + 60; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    testing::write_file(dir / "bad.zip", bytes);

    auto zip = ZipArchive::open(dir / "bad.zip");
    ASSERT_TRUE(zip.ok());
    auto entry = zip->open_entry("data.txt");
    ASSERT_TRUE(entry.ok());
    std::string out;
    EXPECT_FALSE(read_zip_entry_capped(*entry, out).ok());
    EXPECT_TRUE(out.empty());
}

TEST(ZipArchive, BoundedReadRefusesALargerEntry) {
    TempDir dir;
    ZipWriter().add("m", "0123456789").write(dir / "m.zip");
    auto zip = ZipArchive::open(dir / "m.zip");
    ASSERT_TRUE(zip.ok());
    auto fits = zip->open_entry("m");
    ASSERT_TRUE(fits.ok());
    // The bound is inclusive: 10 bytes pass with a limit of 10 and fail with 9. The entry is
    // opened again for the second try because the first read has consumed its stream.
    auto ok = read_zip_entry_bounded(*fits, 10);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, "0123456789");
    auto over = zip->open_entry("m");
    ASSERT_TRUE(over.ok());
    EXPECT_FALSE(read_zip_entry_bounded(*over, 9).ok());
}

}  // namespace
}  // namespace vantorel::extract
