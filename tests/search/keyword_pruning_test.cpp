// The keyword channel with its pruning on and off over random corpora: the same results, bit
// for bit, for every shape of query (one term, common terms together, rare with common, prefix
// and typo matches, phrases, type words and filters) at limits 1, 5 and 20. The largest corpus
// gives common terms enough candidates for the pick's sampled threshold.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/db_test_support.h"
#include "search/keyword_query.h"
#include "search/keyword_scoring.h"
#include "search/search_engine.h"
#include "search/search_fixture.h"
#include "search/tokenize.h"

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
        // A word in a few dozen chunks of the smaller corpora: fewer than the pick wants.
        if (rng() % 997 == 0) text += " xyzzy";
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
        {"phrase the tokens cannot decide, beside a common term", "filename alpha", {}},
        {"rare, middle and common terms", "zeta delta alpha", {}},
        {"a term in fewer chunks than wanted, beside a middle and a common one",
         "xyzzy delta alpha",
         {}},
        {"a term in fewer chunks than wanted, beside a common one", "xyzzy alpha", {}},
        {"one known term beside one no chunk holds", "alpha omega", {}},
        {"synonyms", "invoice report", {}},
        {"type word of the query", "alpha code", {}},
        {"file types given", "alpha beta", {"md", "log"}},
        {"typo match with file types given", "alpha recieve", {"md", "log"}},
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

// The floor-bounded gathering straight over a cache, for floors at several ranks of the full
// scores: every chunk it leaves out of the full union has a bound below the floor, the rows it
// keeps hold the full gathering's counts, and common terms do get left out (with enough chunks,
// even the only term's: blocks of its list are passed over). The chunks holding the rarest terms
// together carry the same rows too.
TEST(KeywordFloorGathering, LeavesOutOnlyChunksBelowTheFloor) {
    std::mt19937 rng(7);
    std::vector<ChunkRecord> records(10000);
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].file_id = static_cast<int64_t>(i + 1);
        records[i].text = random_chunk(rng);
        // The later chunks: one common word among filler, whole blocks of its list too weak for
        // any of the floors below.
        if (i >= 6000) {
            records[i].text = "alpha";
            for (int w = 0; w < 100; ++w) records[i].text += " w";
        }
        // A word in five chunks alone.
        if (i % 2000 == 0) records[i].text += " quux";
    }
    const BM25Cache cache = build_bm25_cache_from_chunks(records, 1);
    // The rows of `part` are those of `full` at the same positions (all of `part`'s are there).
    auto same_rows = [](const Candidates& part, const Candidates& full) {
        size_t row = 0;
        for (size_t at = 0; at < part.positions.size(); ++at) {
            while (row < full.positions.size() && full.positions[row] < part.positions[at]) ++row;
            ASSERT_LT(row, full.positions.size());
            ASSERT_EQ(full.positions[row], part.positions[at]);
            for (size_t column = 0; column < full.columns; ++column) {
                EXPECT_EQ(part.count(at, column), full.count(row, column))
                    << part.positions[at] << ", column " << column;
            }
        }
    };
    struct Case {
        const char* query;
        // 15 chunks or more hold the known terms (the commonest with its highest counts alone
        // when the others hold fewer)
        bool together;
    };
    for (const auto& [query, together_expected] : std::vector<Case>{{"zeta alpha", true},
                                                                    {"zeta delta alpha", true},
                                                                    {"filename alpha", true},
                                                                    {"alpha beta gamma", true},
                                                                    {"quux alpha", true},
                                                                    {"quux zeta alpha", true},
                                                                    {"alpha", true},
                                                                    {"quux", false}}) {
        SCOPED_TRACE(query);
        const std::vector<std::string> tokens = tokenize(query);
        BM25Stats stats;
        stats.doc_count = static_cast<double>(cache.doc_count());
        stats.avg_len = cache.avg_len();
        for (const std::string& t : tokens) {
            if (const uint64_t df = cache.doc_freq(t); df > 0) stats.doc_freq.emplace(t, df);
        }
        KeywordQuery q = build_keyword_query(tokens, query, std::string(query), stats);
        q.fuzzy = false;
        bind_to_cache(q, cache);
        const Candidates full = gather_candidates(cache, q, nullptr);

        const std::optional<Candidates> together =
            gather_rarest_together(cache, q, nullptr, records.size(), 15);
        if (!together_expected) {
            EXPECT_FALSE(together);
        } else {
            ASSERT_TRUE(together);
            EXPECT_GE(together->positions.size(), 15u);
            same_rows(*together, full);
            if (std::string(query) == "quux alpha") {
                // Every chunk of the rare term, and the common term's of the highest counts: all
                // at or above the least count taken, yet a share of them.
                const size_t quux = q.terms[0].text == "quux" ? 0 : 1;
                size_t rare = 0;
                uint8_t least = 255;
                for (size_t row = 0; row < together->positions.size(); ++row) {
                    if (together->count(row, quux) > 0) {
                        ++rare;
                    } else {
                        least = std::min(least, together->count(row, 1 - quux));
                    }
                }
                EXPECT_EQ(rare, cache.doc_freq("quux"));
                size_t at_least = 0;
                for (size_t row = 0; row < full.positions.size(); ++row) {
                    at_least +=
                        full.count(row, quux) == 0 && full.count(row, 1 - quux) >= least ? 1 : 0;
                }
                EXPECT_EQ(at_least, together->positions.size() - rare);
                EXPECT_LT(together->positions.size(), full.positions.size() / 2);
            }
            if (q.terms.size() == 1) {
                // One term: every chunk at or above the least count taken, twice the wanted
                // chunks at least, yet a share of them all.
                uint8_t least = 255;
                for (size_t row = 0; row < together->positions.size(); ++row)
                    least = std::min(least, together->count(row, 0));
                size_t at_least = 0;
                for (size_t row = 0; row < full.positions.size(); ++row)
                    at_least += full.count(row, 0) >= least ? 1 : 0;
                EXPECT_EQ(at_least, together->positions.size());
                EXPECT_GE(together->positions.size(), 30u);
                EXPECT_LT(together->positions.size(), full.positions.size());
            }
        }

        const PositionScores scores =
            score_candidates(q, cache, full, records.size(), true, std::nullopt);
        std::vector<ScoredChunk> ranked = scores.chunks();
        std::sort(ranked.begin(), ranked.end(), ranks_before);
        bool some_left_out = false;
        for (size_t rank : {3u, 30u, 200u}) {
            if (rank >= ranked.size()) continue;
            const double floor = ranked[rank].score;
            const Candidates kept = gather_above_floor(cache, q, nullptr, floor);
            same_rows(kept, full);
            some_left_out = some_left_out || kept.positions.size() < full.positions.size();
            size_t at = 0;
            for (size_t row = 0; row < full.positions.size(); ++row) {
                const uint32_t position = full.positions[row];
                while (at < kept.positions.size() && kept.positions[at] < position) ++at;
                if (at < kept.positions.size() && kept.positions[at] == position) continue;
                const Partial& p = scores.partials[row];
                if (!std::isnan(p.base)) {
                    EXPECT_LT(p.bound(), floor) << position;
                }
            }
        }
        if (std::string(query) != "quux alpha" && std::string(query) != "quux") {
            EXPECT_TRUE(some_left_out);
        }
    }
}

}  // namespace
}  // namespace vantorel::search
