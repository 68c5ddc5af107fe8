// The log bundle: which files it takes and in what order, the header and line rules (CRLF,
// a last line without a line feed), the sample across files, the gzip member (decompressed,
// never compared byte for byte), an empty folder, bytes that are not UTF-8, and a FIFO that
// took a log's name.
#include "diagnostics/bundle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gunzip.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace vantorel::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::gunzip;
using testing::TempDir;
using testing::write_file;

// The gzip header carries no name or comment (flags 0) and modification time 0.
void expect_plain_header(const std::string& member) {
    // A gzip member opens with ten fixed bytes, so this check must pass before the bytes below are
    // indexed. A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_GE(member.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(member[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(member[1]), 0x8b);
    EXPECT_EQ(member[3], 0) << "flags";
    // The four zero bytes are built by count because a literal of NULs would convert to an empty
    // string.
    EXPECT_EQ(member.substr(4, 4), std::string(4, '\0')) << "mtime";
}

// Drops the temporary folder from each path but keeps the order, so the comparisons below check
// order as well as choice.
std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

TEST(Bundle, TakesTheThreeNewestDailyLogsThenTheCrashLog) {
    TempDir dir;
    // Written oldest first, so a newest-first result cannot be plain creation order.
    for (const char* day : {"01", "02", "03", "04", "05"})
        write_file(dir / (std::string("vantorel.log.2025-01-") + day),
                   std::string("day ") + day + "\n");
    // Written after the dated logs yet left out below: a dated name outranks the undated one,
    // whatever the modification times say.
    write_file(dir / "vantorel.log", "undated\n");
    write_file(dir / "other.log", "not a log of ours\n");
    write_file(dir / "panic.log", "[2025-01-05T00:00:00+00:00] PANIC at src/x.cpp:1: boom\n");
    EXPECT_EQ(names_of(bundle_files(dir.path())),
              (std::vector<std::string>{"vantorel.log.2025-01-05", "vantorel.log.2025-01-04",
                                        "vantorel.log.2025-01-03", "panic.log"}));
    auto b = build_bundle(dir.path(), false);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->files,
              (std::vector<std::string>{"vantorel.log.2025-01-05", "vantorel.log.2025-01-04",
                                        "vantorel.log.2025-01-03", "panic.log"}));
    const std::string text = gunzip(b->gzip);
    // Each file contributes a header line with its name and then its lines, in the order of the
    // files list.
    EXPECT_EQ(text,
              "==== vantorel.log.2025-01-05 ====\nday 05\n==== vantorel.log.2025-01-04 ====\nday "
              "04\n==== vantorel.log.2025-01-03 ====\nday 03\n==== panic.log ====\n[2025-01-05T00:"
              "00:00+00:00] PANIC at src/x.cpp:1: boom\n");
    // The raw size counts the header lines too, since it equals the whole decompressed text.
    EXPECT_EQ(b->raw_bytes, text.size());
    expect_plain_header(b->gzip);

    // With two dated logs the undated one is the third.
    fs::remove(dir / "vantorel.log.2025-01-01");
    fs::remove(dir / "vantorel.log.2025-01-02");
    fs::remove(dir / "vantorel.log.2025-01-03");
    // Days 04 and 05 remain, so the undated log fills the third place. The crash log comes on top
    // of the three and does not use up one of them.
    EXPECT_EQ(names_of(bundle_files(dir.path())),
              (std::vector<std::string>{"vantorel.log.2025-01-05", "vantorel.log.2025-01-04",
                                        "vantorel.log", "panic.log"}));
}

TEST(Bundle, LineEndingsAndTheSampleAcrossFiles) {
    TempDir dir;
    std::string newer, older;
    // Thirty CRLF lines and one without any line ending make 31 lines in the newer file.
    for (int i = 0; i < 30; ++i) newer += "new " + std::to_string(i) + "\r\n";
    newer += "new last without line feed";
    for (int i = 0; i < 20; ++i) older += "old " + std::to_string(i) + "\n";
    write_file(dir / "vantorel.log.2025-02-02", newer);
    write_file(dir / "vantorel.log.2025-02-01", older);
    auto b = build_bundle(dir.path(), false);
    ASSERT_TRUE(b.ok()) << b.error().message();

    std::string expected_sample;
    for (int i = 0; i < 30; ++i) expected_sample += "new " + std::to_string(i) + "\n";
    expected_sample += "new last without line feed";
    // The sample holds 40 lines over all files: 31 from the newer log leave room for 9 of the
    // older, old 0 to old 8. It carries no header lines and no final line feed, hence the line
    // feed in front of each entry here.
    for (int i = 0; i < 9; ++i) expected_sample += "\nold " + std::to_string(i);
    EXPECT_EQ(b->sample, expected_sample);

    const std::string text = gunzip(b->gzip);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // The unterminated last line gains a line feed in the bundle; without it the next header would
    // run on from the log text.
    EXPECT_NE(
        text.find("new 29\nnew last without line feed\n==== vantorel.log.2025-02-01 ====\nold 0\n"),
        std::string::npos);
    // Only the sample is cut at 40 lines; the gzip member keeps all 20 lines of the older log.
    EXPECT_TRUE(text.ends_with("old 19\n"));
    // The preview gives the compressed size, not the compressed bytes, and its raw size must match
    // what decompression yields.
    EXPECT_EQ(b->preview_json().dump(), Json({{"files", b->files},
                                              {"raw_bytes", text.size()},
                                              {"gzip_bytes", b->gzip.size()},
                                              {"sample", expected_sample}})
                                            .dump());
}

TEST(Bundle, RedactsEachLineWhenAsked) {
    TempDir dir;
    // The first line has a search text between guillemets, the second a home path whose file name
    // contains spaces. A redactor that ended the path at the first space would leave part of the
    // name behind.
    write_file(
        dir / "vantorel.log.2025-03-01",
        "2025-03-01T10:00:00.000001Z  INFO app_lib::commands::search: search q\u00abtax\u00bb "
        "results=2\n2025-03-01T10:00:01.000001Z  WARN app_lib::indexer: failed "
        "/home/zorbafeld/Tax Return 2023.pdf: bad xref\n");
    const auto names = RedactionNames::from("zorbafeld", "");
    auto b = build_bundle(dir.path(), true, names);
    ASSERT_TRUE(b.ok()) << b.error().message();
    // The quoted text and the path are replaced, while times, levels, modules, the result count,
    // the error text and the file's extension stay.
    EXPECT_EQ(b->sample,
              "2025-03-01T10:00:00.000001Z  INFO app_lib::commands::search: search "
              "q\u00ab[redacted]\u00bb results=2\n2025-03-01T10:00:01.000001Z  WARN "
              "app_lib::indexer: failed <folder>/<file.pdf>: bad xref");
    // Both lines fit in the sample, so the member must be the header, the same redacted lines and
    // a final line feed. This shows that the compressed text is redacted too, not just the
    // preview.
    EXPECT_EQ(gunzip(b->gzip), "==== vantorel.log.2025-03-01 ====\n" + b->sample + "\n");
}

TEST(Bundle, AnEmptyOrMissingFolderGivesAnEmptyBundle) {
    TempDir dir;
    // A missing folder is not an error: it must give the same successful, empty result as a folder
    // without logs.
    for (const fs::path& logs : {dir.path(), dir / "missing"}) {
        auto b = build_bundle(logs, true);
        ASSERT_TRUE(b.ok()) << b.error().message();
        EXPECT_TRUE(b->files.empty());
        EXPECT_EQ(b->raw_bytes, 0u);
        EXPECT_EQ(b->sample, "");
        // With nothing to pack the member is still complete gzip data that decompresses to an
        // empty string, not an empty buffer.
        EXPECT_EQ(gunzip(b->gzip), "");
        expect_plain_header(b->gzip);
    }
    // The crash log alone still makes a bundle.
    write_file(dir / "missing" / "panic.log", "");
    auto only_panic = build_bundle(dir / "missing", false);
    ASSERT_TRUE(only_panic.ok());
    EXPECT_EQ(only_panic->files, std::vector<std::string>{"panic.log"});
    // An empty file is still listed and gets its header, with no blank line after it.
    EXPECT_EQ(gunzip(only_panic->gzip), "==== panic.log ====\n");
}

TEST(Bundle, ABadUtf8ByteReadsAsReplacementCharacter) {
    TempDir dir;
    // 0xC3 opens a two-byte sequence, but a space follows, so only that byte is bad and the space
    // survives. 0xFF and 0xFE can never occur in UTF-8, so each gives its own replacement
    // character.
    write_file(dir / "vantorel.log.2025-04-01", "torn \xC3 write\nnext \xFF\xFE line\n");
    auto b = build_bundle(dir.path(), false);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->sample, "torn \uFFFD write\nnext \uFFFD\uFFFD line");
}

TEST(Bundle, AFileThatCannotBeReadFailsTheBuildWithoutBlocking) {
    TempDir dir;
    const fs::path fifo = dir / "vantorel.log.2025-05-01";
    // Opening a FIFO for reading normally blocks until a writer appears, so a bundle that opened
    // it like a plain log would hang here.
    testing::make_fifo(fifo);
    // Starts as an error with a different message, so the last check passes only if the build ran
    // and stored its own result.
    Result<Bundle> b = Error("not run");
    EXPECT_TRUE(testing::finishes_within(
        std::chrono::seconds(10), [&] { b = build_bundle(dir.path(), true); }, fifo));
    ASSERT_FALSE(b.ok());
    // One unreadable log fails the whole build, and the message names the path, instead of the
    // file being skipped.
    EXPECT_EQ(b.error().message(), "read " + fifo.string());
}

}  // namespace
}  // namespace vantorel::diagnostics
