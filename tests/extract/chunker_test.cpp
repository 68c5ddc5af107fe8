#include <gtest/gtest.h>

#include <cstdlib>

#include "extract/chunker.h"
#include "extract/location_marker.h"

namespace vantorel::extract {
namespace {

using chunker::chunk;

// "w1 w2 ... wn" separated by `sep`.
std::string words(size_t from, size_t to, const char* sep = " ") {
    std::string s;
    for (size_t i = from; i <= to; ++i) {
        if (i > from) s += sep;
        s += "w" + std::to_string(i);
    }
    return s;
}

std::string page(int n) {
    return " " + location_marker(marker_kind::kPage, n) + " ";
}

// Scoped environment variable for one test.
class EnvVar {
  public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar() { unsetenv(name_); }

  private:
    const char* name_;
};

TEST(Chunker, EmptyTextAndMarkersOnly) {
    EXPECT_TRUE(chunk("", 96, 10).empty());
    EXPECT_TRUE(chunk(" \n\t " + page(1) + page(2), 96, 10).empty());
}

TEST(Chunker, HardWindowsWithOverlap) {
    auto one = chunk(words(1, 50, " \t\n "), 96, 10, false);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].text, words(1, 50));
    EXPECT_FALSE(one[0].source_location);

    EXPECT_EQ(chunk(words(1, 95), 96, 10).size(), 1u);

    auto c97 = chunk(words(1, 97), 96, 10);
    ASSERT_EQ(c97.size(), 2u);
    EXPECT_EQ(c97[0].text, words(1, 96));
    EXPECT_EQ(c97[1].text, words(87, 97));

    auto c300 = chunk(words(1, 300), 96, 10);
    ASSERT_EQ(c300.size(), 4u);
    EXPECT_EQ(c300[1].text, words(87, 182));
    EXPECT_EQ(c300[2].text, words(173, 268));
    EXPECT_EQ(c300[3].text, words(259, 300));
}

TEST(Chunker, NoChunkRepeatsOnlyWordsOfThePreviousOne) {
    // A full last window leaves a tail of exactly the overlap: it is not stored again.
    auto c96 = chunk(words(1, 96), 96, 10);
    ASSERT_EQ(c96.size(), 1u);
    EXPECT_EQ(c96[0].text, words(1, 96));

    // A marker right after a full window: the overlap window would end at the marker.
    auto m = chunk(words(1, 96) + page(2) + words(97, 120), 96, 10);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].text, words(1, 96));
    EXPECT_EQ(m[1].text, words(97, 120));
    EXPECT_EQ(m[1].source_location, R"({"type":"page","value":2})");
}

TEST(Chunker, MarkersCutAndLocate) {
    auto c = chunk(page(1) + words(1, 40) + page(2) + words(41, 100), 96, 10);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].text, words(1, 40));
    EXPECT_EQ(c[0].source_location, R"({"type":"page","value":1})");
    EXPECT_EQ(c[1].text, words(41, 100));
    EXPECT_EQ(c[1].source_location, R"({"type":"page","value":2})");

    // Three empty pages before the text: the last of the markers at word 0 wins.
    auto e = chunk(page(1) + page(2) + page(3) + words(1, 5), 96, 10);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].source_location, R"({"type":"page","value":3})");

    // Hard cut inside a page: the overlap chunk keeps the page it starts on.
    auto h = chunk(page(1) + words(1, 150) + page(2) + words(151, 160), 96, 10);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[1].text, words(87, 150));
    EXPECT_EQ(h[1].source_location, R"({"type":"page","value":1})");
    EXPECT_EQ(h[2].source_location, R"({"type":"page","value":2})");
}

TEST(Chunker, MalformedMarkers) {
    const std::string prefix(kMarkerPrefix);
    auto open = chunk("alpha " + prefix + "page:2 beta", 96, 10);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].text, "alpha " + prefix + "page:2 beta");

    struct Case {
        std::string body;
        std::optional<std::string> location;
    };
    const Case cases[] = {
        {"page:x", R"({"type":"page","value":0})"},
        {"sheet:1:2", R"({"type":"sheet","value":0})"},
        {"slide:-4", R"({"type":"slide","value":-4})"},
        {"slide:+4", R"({"type":"slide","value":4})"},
        {"slide:+-4", R"({"type":"slide","value":0})"},
        {"page:", R"({"type":"page","value":0})"},
        {"page:99999999999999999999", R"({"type":"page","value":0})"},
        {"nocolon", std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = chunk(prefix + c.body + std::string(kMarkerSuffix) + " word", 96, 10);
        ASSERT_EQ(r.size(), 1u) << c.body;
        EXPECT_EQ(r[0].text, "word");
        EXPECT_EQ(r[0].source_location, c.location) << c.body;
    }
}

TEST(Chunker, SoftBoundaries) {
    const std::string para70 = words(1, 70) + "\n\n" + words(71, 200);
    auto p = chunk(para70, 96, 10, true);
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p[0].text, words(1, 70));
    EXPECT_EQ(p[1].text.substr(0, 4), "w71 ");

    // Too early in the window (30 < 57): ignored, the window is cut hard.
    auto early = chunk(words(1, 30) + "\n\n" + words(31, 200), 96, 10, true);
    EXPECT_EQ(early[0].text, words(1, 96));

    // A line break only counts when no paragraph break qualifies.
    const std::string mixed = words(1, 60) + "\n\n" + words(61, 80) + "\n" + words(81, 200);
    EXPECT_EQ(chunk(mixed, 96, 10, true)[0].text, words(1, 60));
    const std::string line = words(1, 80) + "\r\n" + words(81, 200);
    EXPECT_EQ(chunk(line, 96, 10, true)[0].text, words(1, 80));
    // "\r\n\r\n" is a paragraph; a heading word after a single line feed is one too.
    const std::string crlf = words(1, 60) + "\r\n\r\n" + words(61, 80) + "\n" + words(81, 200);
    EXPECT_EQ(chunk(crlf, 96, 10, true)[0].text, words(1, 60));
    const std::string heading = words(1, 60) + "\n# Title " + words(61, 80) + "\n" + words(81, 200);
    EXPECT_EQ(chunk(heading, 96, 10, true)[0].text, words(1, 60));

    // Off: only hard cuts, through the environment as well.
    EXPECT_EQ(chunk(para70, 96, 10, false)[0].text, words(1, 96));
    EnvVar off("VANTOREL_DISABLE_SOFT_CHUNKS", "");
    EXPECT_FALSE(chunker::soft_chunks_enabled());
    EXPECT_EQ(chunk(para70, 96, 10)[0].text, words(1, 96));
}

TEST(Chunker, SoftCutLeavesAtLeastTheOverlap) {
    // A paragraph break with fewer than `overlap` words after it is not used.
    auto c = chunk(words(1, 95) + "\n\n" + words(96, 100), 96, 10, true);
    EXPECT_EQ(c[0].text, words(1, 96));
}

TEST(Chunker, ParamsFromEnvironment) {
    struct Case {
        const char* words;
        const char* overlap;
        size_t expect_words, expect_overlap;
    };
    const Case cases[] = {
        {nullptr, nullptr, 96, 10},
        {"7", nullptr, 96, 10},
        {"abc", nullptr, 96, 10},
        {"200", nullptr, 200, 20},
        {"+50", nullptr, 50, 5},
        {" 50", nullptr, 96, 10},
        {"8", nullptr, 8, 1},
        {nullptr, "0", 96, 1},
        {nullptr, "500", 96, 95},
        {"100", "-3", 100, 10},
        {"99999999999999999999", nullptr, 96, 10},
    };
    for (const Case& c : cases) {
        EnvVar w("VANTOREL_CHUNK_WORDS", c.words);
        EnvVar o("VANTOREL_CHUNK_OVERLAP", c.overlap);
        const ChunkParams p = chunker::default_chunk_params();
        EXPECT_EQ(p.words, c.expect_words) << (c.words ? c.words : "-");
        EXPECT_EQ(p.overlap, c.expect_overlap) << (c.overlap ? c.overlap : "-");
    }
}

TEST(Chunker, OverlapOfWindowOrMoreStepsByOne) {
    auto c = chunk(words(1, 12), 10, 10, false);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[1].text, words(2, 11));
    EXPECT_EQ(c[2].text, words(3, 12));
}

}  // namespace
}  // namespace vantorel::extract
