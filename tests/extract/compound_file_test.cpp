/*
 * Tests the compound-file reader against images produced by the test writer. Intact containers of
 * both versions are parsed and their streams compared with regenerated content; then single fields
 * of a fresh image are damaged, and parsing has to fail with a specific message. The remaining
 * cases cover limits such as a FAT too large for the header, very deep sibling lists, a file cut
 * inside its last sector, and reading through a descriptor. Expected numbers in the damage table
 * depend on the stream sizes and insertion order of the shared sample.
 */
#include "extract/compound_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>

#include "extract/cfb_writer.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using testing::CfbImage;
using testing::CfbWriter;

// Bytes that differ from sector to sector, so a wrong sector order shows.
std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // Unsigned arithmetic wraps, so the same seed gives the same bytes each time and expected
    // content can be regenerated instead of stored.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// The sizes matter to other tests. The 200 bytes of "/Mini2" fill four mini sectors, and the 9000
// of "/Big" fill 18 sectors in version 3 but three in version 4. Changing them breaks messages
// such as "1 of 18".
CfbWriter sample_writer(uint16_t major) {
    CfbWriter w(CfbWriter::Options{major, false});
    w.stream("/Small", "hello")
        .stream("/Mini2", pattern(200, 1))  // several mini sectors
        .stream("/Big", pattern(9000, 2))   // several regular sectors
        .stream("/Empty", "")
        .stream("/Store/Inner", pattern(5000, 3))
        .stream("/Store/Deep/Leaf", "leaf")
        .storage("/Hollow");
    return w;
}

Result<CompoundFile> parse(const CfbImage& img) {
    return CompoundFile::from_bytes(img.bytes);
}

// A failed read is recorded without stopping the test and yields an empty string, so even a
// comparison with "" cannot hide the failure.
std::string read(const CompoundFile& f, std::string_view path, uint64_t max = 1 << 30) {
    auto r = f.read_stream(path, max);
    EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : std::string();
}

// The parameter is the container's major version, so each test below runs with both sector sizes.
class CompoundFileVersions : public ::testing::TestWithParam<uint16_t> {};

TEST_P(CompoundFileVersions, ReadsEveryKindOfStreamBack) {
    auto f = parse(sample_writer(GetParam()).build());
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f->major_version(), GetParam());
    EXPECT_EQ(read(*f, "/Small"), "hello");
    EXPECT_EQ(read(*f, "/Mini2"), pattern(200, 1));
    EXPECT_EQ(read(*f, "/Big"), pattern(9000, 2));
    EXPECT_EQ(read(*f, "/Empty"), "");
    EXPECT_EQ(read(*f, "/Store/Inner"), pattern(5000, 3));
    EXPECT_EQ(read(*f, "/Store/Deep/Leaf"), "leaf");
    // The cap applies to both kinds of stream.
    EXPECT_EQ(read(*f, "/Big", 1000), pattern(9000, 2).substr(0, 1000));
    // The limit of 70 falls in the second mini sector, so the cut has to work across a 64-byte
    // boundary.
    EXPECT_EQ(read(*f, "/Mini2", 70), pattern(200, 1).substr(0, 70));
}

TEST_P(CompoundFileVersions, LooksUpPathsAndListsChildren) {
    auto f = parse(sample_writer(GetParam()).build());
    ASSERT_TRUE(f.ok()) << f.error().message();
    auto root = f->find("/");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->is_storage);
    EXPECT_EQ(root->id, 0u);
    std::vector<std::pair<std::string, bool>> kids;
    for (const auto& c : f->children(*root)) kids.emplace_back(c.name, c.is_storage);
    // This order is alphabetical, while the writer's tree puts shorter names first and would place
    // "Hollow" last. A plain in-order walk of the tree would not match.
    EXPECT_EQ(kids, (std::vector<std::pair<std::string, bool>>{{"Big", false},
                                                               {"Empty", false},
                                                               {"Hollow", true},
                                                               {"Mini2", false},
                                                               {"Small", false},
                                                               {"Store", true}}));
    // Names compare without regard to ASCII case; an exact match wins.
    EXPECT_EQ(read(*f, "/store/DEEP/leaf"), "leaf");
    // A path without the leading slash is looked up from the root.
    EXPECT_EQ(read(*f, "Small"), "hello");
    auto big = f->find("/Big");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size, 9000u);
    EXPECT_FALSE(f->find("/Missing"));
    EXPECT_FALSE(f->find("/Small/Below"));  // a stream has no children
    EXPECT_FALSE(f->read_stream("/Store", 100).ok());
    EXPECT_FALSE(f->read_stream("/Nope", 100).ok());
    EXPECT_TRUE(f->children(*f->find("/Hollow")).empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, CompoundFileVersions, ::testing::Values(3, 4));

TEST(CompoundFile, NamesOutsideAsciiAndExactCaseMatchesWin) {
    CfbWriter w;
    // The first name is UTF-8 with two accented letters. "ab" and "AB" are equal in the writer's
    // tree order, so the lookup cannot rely on the tree position to tell them apart.
    w.stream("/\xC3\xA9t\xC3\xA9", "summer").stream("/ab", "lower").stream("/AB", "upper");
    auto f = parse(w.build());
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(read(*f, "/\xC3\xA9t\xC3\xA9"), "summer");
    EXPECT_EQ(read(*f, "/ab"), "lower");
    EXPECT_EQ(read(*f, "/AB"), "upper");
}

TEST(CompoundFile, FatBeyondTheHeaderIsFoundThroughTheDifat) {
    // 110 FAT sectors of a version 3 file cover more than 7 MB; the 110th is only in the DIFAT.
    const std::string big = pattern(7300000, 9);
    CfbWriter w;
    // Together with the directory and the tables this needs 113 FAT sectors: 109 listed in the
    // header and four in a single DIFAT sector.
    w.stream("/Huge", big).stream("/Tail", pattern(6000, 4));
    CfbImage img = w.build();
    ASSERT_GT(img.fat_sectors.size(), 109u);
    ASSERT_EQ(img.difat_sectors.size(), 1u);
    auto f = parse(img);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(read(*f, "/Huge"), big);
    EXPECT_EQ(read(*f, "/Tail"), pattern(6000, 4));

    img.set_u32(68, 0xFFFFFFFE);  // header: no DIFAT, yet more than 109 FAT sectors
    auto broken = parse(img);
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error().message().find("DIFAT ends after 109"), std::string::npos);
    // Restores the header field so that the next change is the only damage left.
    img.set_u32(68, img.difat_sectors[0]);
    // Offset 508 is the last slot of the 512-byte DIFAT sector, its link to the next one. It now
    // points to itself, which must not matter because only the first four slots are needed.
    img.set_u32(img.sector_offset(img.difat_sectors[0]) + 508, img.difat_sectors[0]);
    EXPECT_TRUE(parse(img).ok()) << "the chain pointer after the last needed slot is not used";
}

TEST(CompoundFile, VersionThreeIgnoresTheUpperHalfOfStreamSizes) {
    CfbImage img = sample_writer(3).build();
    // The size field is 64 bits wide at offset 120, so this overwrites the upper half and leaves
    // 9000 in the lower one.
    img.set_u32(img.entry_offset("/Big") + 124, 0xDEADBEEF);
    auto f = parse(img);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(read(*f, "/Big"), pattern(9000, 2));
}

TEST(CompoundFile, DegenerateSiblingListOfThousandsOfEntries) {
    CfbWriter w(CfbWriter::Options{3, true});
    // The writer chains all 3000 entries through right links, so a walk that recursed per link
    // would go thousands of calls deep. "S2999" sorts last and lies at the far end of the list.
    for (int i = 0; i < 3000; ++i) w.stream("/S" + std::to_string(i), std::to_string(i));
    auto f = parse(w.build());
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f->children(*f->find("/")).size(), 3000u);
    EXPECT_EQ(read(*f, "/S2999"), "2999");
}

// One row of the damage table. The name becomes part of the test name, so it must be unique and
// made of letters, digits or underscores.
struct Damage {
    const char* name;
    uint16_t major;
    std::function<void(CfbImage&)> apply;
    const char* message;  // part of the error
};

class CompoundFileDamage : public ::testing::TestWithParam<Damage> {};

// Each row starts from a freshly built image, so damage does not add up. No stream is read: the
// fault has to be reported by parsing alone.
TEST_P(CompoundFileDamage, IsRejectedWithAClearError) {
    CfbImage img = sample_writer(GetParam().major).build();
    GetParam().apply(img);
    auto f = parse(img);
    ASSERT_FALSE(f.ok()) << "accepted";
    EXPECT_NE(f.error().message().find(GetParam().message), std::string::npos)
        << f.error().message();
}

// Rows that use raw offsets address header fields: 44 is the FAT sector count, 48 the first
// directory sector, 76 the first listed FAT sector. Byte 66 of a directory entry is its type. The
// byte-order row writes four bytes and so also clears the sector shift at 30, which means the
// byte-order error has to be reported first.
const Damage kDamages[] = {
    {"ShorterThanHeader", 3, [](CfbImage& i) { i.bytes.resize(3); }, "shorter than the 512"},
    {"BadSignature", 3, [](CfbImage& i) { i.bytes[0] = 'P'; }, "signature"},
    {"BadByteOrder", 3, [](CfbImage& i) { i.set_u32(28, 0xFEFF); }, "byte-order"},
    {"VersionShiftMismatch", 3, [](CfbImage& i) { i.bytes[30] = 12; }, "unsupported version"},
    {"VersionFourHeaderCut", 4, [](CfbImage& i) { i.bytes.resize(2000); }, "header sector"},
    {"TruncatedToHalf", 3, [](CfbImage& i) { i.bytes.resize(i.bytes.size() / 2); },
     "outside the file"},
    {"TruncatedVersionFour", 4, [](CfbImage& i) { i.bytes.resize(i.bytes.size() - 8192); },
     "outside the file"},
    {"CyclicFatChain", 3,
     [](CfbImage& i) {
         // The stream's sectors are consecutive, so sending the third back to the first closes a
         // loop of three.
         uint32_t s = i.start_sector.at("/Big");
         i.set_fat(s + 2, s);
     },
     "used twice"},
    {"ChainPointsToItself", 4,
     [](CfbImage& i) {
         // The shortest possible loop: the first sector names itself as its successor.
         uint32_t s = i.start_sector.at("/Big");
         i.set_fat(s, s);
     },
     "used twice"},
    {"ChainEndsEarly", 3, [](CfbImage& i) { i.set_fat(i.start_sector.at("/Big"), 0xFFFFFFFE); },
     "chain ends after 1 of 18"},
    {"ChainPointsPastTheEnd", 3, [](CfbImage& i) { i.set_fat(i.start_sector.at("/Big"), 500000); },
     "outside the file"},
    {"StreamStartsPastTheEnd", 3, [](CfbImage& i) { i.set_entry_start("/Big", 100000); },
     "outside the file"},
    {"StreamSizeBeyondTheFile", 4, [](CfbImage& i) { i.set_entry_size("/Big", uint64_t{1} << 40); },
     "more than the file"},
    {"TwoStreamsShareAChain", 3,
     [](CfbImage& i) { i.set_entry_start("/Store/Inner", i.start_sector.at("/Big")); },
     "used twice"},
    {"MiniChainLoop", 3,
     [](CfbImage& i) {
         // These are mini sector numbers, so the link is changed in the mini FAT. "/Small" takes
         // mini sector 0, which puts this stream at 1 to 4, and 2 now leads back to 1.
         uint32_t m = i.start_sector.at("/Mini2");
         i.set_minifat(m + 1, m);
     },
     "used twice"},
    {"MiniChainEndsEarly", 4,
     [](CfbImage& i) { i.set_minifat(i.start_sector.at("/Mini2"), 0xFFFFFFFE); },
     "chain ends after 1 of 4"},
    {"MiniStreamSizeBeyondMiniStream", 3, [](CfbImage& i) { i.set_entry_size("/Small", 4000); },
     "more than the mini stream"},
    {"DirectoryChainLoop", 3,
     [](CfbImage& i) { i.set_fat(i.dir_sectors.back(), i.dir_sectors.front()); }, "used twice"},
    {"DirectoryLinkLoop", 3, [](CfbImage& i) { i.set_entry_left("/Big", i.entry_id.at("/Big")); },
     "reached twice"},
    {"DirectoryLinkToParent", 3,
     [](CfbImage& i) { i.set_entry_child("/Store/Deep", i.entry_id.at("/Store")); },
     "reached twice"},
    {"DirectoryLinkOutOfRange", 3, [](CfbImage& i) { i.set_entry_left("/Big", 5000); },
     "directory link"},
    {"RootOfWrongType", 3, [](CfbImage& i) { i.bytes[i.entry_offset("/") + 66] = 1; },
     "not the root"},
    {"UnusedEntryInTree", 3, [](CfbImage& i) { i.bytes[i.entry_offset("/Small") + 66] = 0; },
     "has type 0"},
    {"FatSectorOutOfRange", 3, [](CfbImage& i) { i.set_u32(76, 0x00FFFFFF); }, "outside the file"},
    {"FatSectorIsAlsoDirectory", 3, [](CfbImage& i) { i.set_u32(48, i.fat_sectors[0]); },
     "used twice"},
    {"NoFatSectors", 3, [](CfbImage& i) { i.set_u32(44, 0); }, "no FAT"},
    {"HugeFatCount", 3, [](CfbImage& i) { i.set_u32(44, 0x7FFFFFFF); }, "FAT sectors in a file"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CompoundFileDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CompoundFile, StreamCutOffByTheEndOfTheFileKeepsWhatWasRead) {
    CfbWriter w;
    w.stream("/Last", pattern(5000, 7));  // the last regular stream in the file
    CfbImage img = w.build();
    // The stream fills ten sectors, 5120 bytes with 120 of padding. Cutting 300 removes the
    // padding and 180 bytes of data, leaving 4820. The last sector still begins inside the file,
    // and parsing accepts that.
    img.bytes.resize(img.bytes.size() - 300);  // the final sector is now partial
    auto f = parse(img);
    ASSERT_TRUE(f.ok()) << f.error().message();
    // The initial "x" shows that read_into appends to the string instead of replacing its content.
    std::string out = "x";
    auto st = f->read_into(*f->find("/Last"), 1 << 20, out);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("cut off"), std::string::npos) << st.error().message();
    // Whatever was delivered before the error must be a correct prefix. Its exact length is left
    // open, apart from the lower bound below.
    EXPECT_EQ(out, "x" + pattern(5000, 7).substr(0, out.size() - 1));
    EXPECT_GT(out.size(), 4096u);
}

TEST(CompoundFile, ReadsFromAFileDescriptor) {
    testing::TempDir dir;
    testing::write_file(dir / "a.doc", sample_writer(4).build().bytes);
    UniqueFd fd(::open((dir / "a.doc").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    auto f = CompoundFile::from_file(std::move(fd));
    ASSERT_TRUE(f.ok()) << f.error().message();
    CompoundFile copy = *f;  // copies share the open file
    // Reading through the copy and then the original shows that neither use disturbs the other.
    EXPECT_EQ(read(copy, "/Big"), pattern(9000, 2));
    EXPECT_EQ(read(*f, "/Store/Deep/Leaf"), "leaf");

    // Opening a directory read-only succeeds on POSIX systems, so the refusal has to come from
    // from_file.
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(CompoundFile::from_file(std::move(folder)).ok());
}

}  // namespace
}  // namespace vantorel::extract
