// The keyword channel with its pruning on and off over random corpora: the same results, bit
// for bit, for every shape of query (one term, common terms together, rare with common, prefix
// and typo matches, phrases, type words and filters) at limits 1, 5 and 20. The largest corpus
// gives common terms enough candidates for the pick's sampled threshold.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "db/db_test_support.h"
#include "search/search_engine.h"
#include "search/search_fixture.h"

namespace vantorel::search {
namespace {

using testing::must;

// Words by how many chunks hold them: a few in most, some in a tenth, some in a handful; forms
// that only the prefix and typo rules reach; words outside ASCII and joined words whose
// phrase test the tokens cannot decide.
const std::vector<std::string> kCommon = {"alpha", "Beta", "gamma", "ALPHA", "the"};
const std::vector<std::string> kMiddle = {"delta",    "epsilon", "invoices",    "receive", "report",
                                          "fileName", "Bericht", "caf\xC3\xA9", "x1"};
const std::vector<std::string> kRare = {"zeta",
                                        "invoice",
                                        "get_fileName",
                                        "\xC4\xB0stanbul",
                                        "Gr\xC3\xB6\xC3\x9F"
                                        "e",
                                        "recieve",
                                        "rechnung"};
const std::vector<std::string> kPunctuation = {" ",  " ", " ", ", ", ". ", " - ", " \xE2\x80\x94 ",
                                               "\n", "_"};
const std::vector<std::string> kExtensions = {"txt", "md", "LOG", "py", "html", "pdf"};

std::string random_chunk(std::mt19937& rng) {
    // Lengths across the damping bands: under 20, 20 to 59, and longer.
    const size_t words = std::vector<size_t>{8, 19, 20, 35, 45, 60, 90, 140}[rng() % 8];
    std::string text;
    for (size_t w = 0; w < words; ++w) {
        const unsigned roll = rng() % 100;
        const std::vector<std::string>& from = roll < 40   ? kCommon
                                               : roll < 52 ? kMiddle
                                               : roll < 54 ? kRare
                                                           : std::vector<std::string>{"w", "y"};
        text += from[rng() % from.size()];
        // Phrases of the queries below, now and then.
        if (rng() % 23 == 0) text += " beta gamma";
        if (rng() % 61 == 0) text += " alpha beta gamma";
        text += kPunctuation[rng() % kPunctuation.size()];
    }
    return text;
}

struct KeywordPruningTest : ::testing::Test {
    testing::TempDir dir;
    Database db = must(Database::open(dir / "vantorel.db", testing::test_key()));
    ml::SharedVectorStore store{ml::VectorStore(), dir / "vectors.bin"};
    SearchEngine engine = make_engine();

    SearchEngine make_engine() {
        SearchEngine e(db, store);
        e.set_diagnostic_sink([](std::string_view) {});
        return e;
    }

    // `count` files of 1 to 9 chunks each.
    void fill(uint32_t seed, int count) {
        std::mt19937 rng(seed);
        for (int f = 0; f < count; ++f) {
            std::vector<std::string> texts;
            for (size_t c = 1 + rng() % 9; c > 0; --c) texts.push_back(random_chunk(rng));
            const std::string ext = kExtensions[rng() % kExtensions.size()];
            testing_support::add_file(
                db, "/d/" + std::to_string(f % 7) + "/f" + std::to_string(f) + "." + ext, texts,
                ext, "2025-01-01T00:00:00+00:00", "2025-01-02T00:00:00+00:00");
        }
        must(engine.warm_bm25_cache());
    }

    std::vector<SearchResult> run(bool prune, const std::string& query, size_t limit,
                                  const SearchFilters& filters) {
        engine.set_keyword_pruning(prune);
        return must(engine.search(query, limit, filters));
    }
};

TEST_F(KeywordPruningTest, SameResultsAsFullScoring) {
    struct Shape {
        const char* what;
        const char* query;
        std::vector<std::string> file_types;  // given filters, else the query's own
    };
    const std::vector<Shape> shapes = {
        {"one common term", "alpha", {}},
        {"one rare term", "zeta", {}},
        {"common terms together", "alpha beta gamma", {}},
        {"rare with common", "zeta gamma", {}},
        {"prefix match among few candidates", "invoice zeta", {}},
        {"typo match among few candidates", "recieve zeta", {}},
        {"phrase of common terms", "beta gamma", {}},
        {"phrase whose words also meet across other separators", "beta. gamma", {}},
        {"phrase of three common terms", "alpha beta gamma", {}},
        {"phrase outside ASCII", "caf\xC3\xA9 alpha", {}},
        {"phrase the tokens cannot decide", "filename", {}},
        {"synonyms", "invoice report", {}},
        {"type word of the query", "alpha code", {}},
        {"file types given", "alpha beta", {"md", "log"}},
        {"no chunk holds it", "omega", {}},
    };
    for (const auto& [seed, files] :
         std::vector<std::pair<uint32_t, int>>{{1, 120}, {2, 120}, {3, 700}}) {
        engine.invalidate_caches();
        fill(seed, files);
        for (const Shape& shape : shapes) {
            for (size_t limit : {1u, 5u, 20u}) {
                SearchFilters filters;
                filters.mode = "keyword";
                filters.file_types = shape.file_types;
                SCOPED_TRACE(std::string(shape.what) + ", seed " + std::to_string(seed) +
                             ", limit " + std::to_string(limit));
                const auto pruned = run(true, shape.query, limit, filters);
                const auto full = run(false, shape.query, limit, filters);
                ASSERT_EQ(pruned.size(), full.size());
                for (size_t i = 0; i < full.size(); ++i) {
                    EXPECT_EQ(pruned[i].file_id, full[i].file_id) << i;
                    EXPECT_EQ(pruned[i].chunk_index, full[i].chunk_index) << i;
                    EXPECT_EQ(std::bit_cast<uint64_t>(pruned[i].score),
                              std::bit_cast<uint64_t>(full[i].score))
                        << i << ": " << pruned[i].score << " vs " << full[i].score;
                    EXPECT_EQ(pruned[i].chunk_text, full[i].chunk_text) << i;
                    EXPECT_EQ(pruned[i].matching_chunk_count, full[i].matching_chunk_count) << i;
                }
                if (std::string(shape.query) != "omega") {
                    EXPECT_FALSE(full.empty());
                }
            }
        }
    }
}

}  // namespace
}  // namespace vantorel::search
