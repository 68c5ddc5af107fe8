// Tricky text folded on the way into the index and on the way in from a query: the tokens a
// stored chunk gives and the tokens of the same text typed as a query must be the same, and
// both search modes must find the file by it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/unicode_library.h"
#include "extract/text_codec.h"
#include "indexer/index_rows.h"
#include "search/search_fixture.h"
#include "search/tokenize.h"

namespace vantorel::search {
namespace {

using testing::must;
using testing_support::ChannelFixture;
using testing_support::kToday;

struct TextFoldingTest : ChannelFixture {};

TEST_F(TextFoldingTest, IndexedAndQueriedTextFoldAlike) {
    struct Row {
        const char* why;
        std::string text;
    };
    // Each damaged row holds a valid character outside ASCII as well, so that the file's bytes
    // are read as damaged UTF-8 rather than as a legacy code page.
    const Row rows[] = {
        {"stray bytes",
         "Caf\xC3\xA9 Rapport\xFF\xFE"
         "Final"},
        {"an overlong form",
         "\xC3\xA9t\xC3\xA9 Slash\xC0\xAF"
         "Path \xE0\x80\xAF"
         "Odd"},
        {"a surrogate",
         "\xC3\xBC"
         "ber Lone\xED\xA0\x80"
         "Half"},
        {"a cut sequence", "na\xC3\xAFve Cut\xF0\x9F\x98"},
        {"Turkish dotted capital I", "\xC4\xB0stanbul D\xC4\xB0YARBAKIR"},
        {"Turkish dotless i", "\xC4\xB1s\xC4\xB1k Irmak"},
        {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91"},
        {"decomposed accents", "Cafe\xCC\x81 Re\xCC\x81sume\xCC\x81"},
        {"the Kelvin sign", "300\xE2\x84\xAA Temperatur"},
    };
    ASSERT_TRUE(unicode_library().ok());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        // The way in: the file's bytes decoded as a reader decodes them, then cut into stored
        // chunks (composed) as a folder run stores them.
        const std::vector<ChunkRecord> stored =
            indexer::chunk_rows(extract::decode_text(r.text), kToday);
        ASSERT_EQ(stored.size(), 1u);
        // The query as the engine prepares it before any mode sees it.
        const std::string query = to_nfc(std::string(trim_white_space(r.text)));
        const std::vector<std::string> indexed_tokens = tokenize(stored[0].text);
        EXPECT_EQ(tokenize(query), indexed_tokens);
        EXPECT_FALSE(indexed_tokens.empty());

        engine.invalidate_caches();
        const std::string path = "/docs/" + std::string(r.why) + ".txt";
        const int64_t id = add(path, {stored[0].text});
        for (const char* mode : {"keyword", "exact"}) {
            SearchFilters f;
            f.mode = mode;
            f.no_auto_type_filter = true;
            const std::vector<SearchResult> hits = must(engine.search(r.text, 10, f));
            EXPECT_NE(find(hits, id), nullptr) << mode;
        }
        must(db.delete_file(path));
    }
}

}  // namespace
}  // namespace vantorel::search
