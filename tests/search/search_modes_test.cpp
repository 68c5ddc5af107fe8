// The keyword and exact modes and the search entry over small corpora in a temporary database.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "db/db_test_support.h"
#include "search/search_engine.h"
#include "search/search_fixture.h"

namespace vantorel::search {
namespace {

using testing::must;

// A chunk text of `words` whitespace-separated words: the given words, then one-letter fillers
// (words that are no tokens).
std::string padded(const std::string& words, size_t total) {
    std::string s = words;
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != ' ' && (i == 0 || s[i - 1] == ' ')) ++n;
    }
    for (; n < total; ++n) s += " x";
    return s;
}

std::string repeat(const std::string& word, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + word;
    return s;
}

// BM25 of one query token as the channel sums it: k1 1.2, b 0.75, plus 1 x idf.
double term(double n, double df, double tf, double length, double avg) {
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    return idf * (tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * length / avg)) + 1.0);
}

struct SearchModesTest : ::testing::Test {
    testing::TempDir dir;
    Database db = must(Database::open(dir / "vantorel.db", testing::test_key()));
    ml::SharedVectorStore store{ml::VectorStore(), dir / "vectors.bin"};
    SearchEngine engine = quiet_engine();

    SearchEngine quiet_engine() {
        SearchEngine e(db, store);
        e.set_diagnostic_sink([](std::string_view) {});
        return e;
    }

    int64_t add(const std::string& path, const std::vector<std::string>& texts,
                const std::string& extension = "txt") {
        return testing_support::add_file(db, path, texts, extension, "2025-01-01T00:00:00+00:00",
                                         "2025-01-02T00:00:00+00:00");
    }

    // Keyword results with the cache warm and without any cache; each test says whether they
    // must agree.
    std::vector<SearchResult> cached(const std::string& query, SearchFilters filters = {},
                                     size_t limit = 20) {
        must(engine.warm_bm25_cache());
        return must(engine.keyword_search(query, limit, filters));
    }
    std::vector<SearchResult> uncached(const std::string& query, SearchFilters filters = {},
                                       size_t limit = 20) {
        SearchEngine cold = quiet_engine();
        return must(cold.keyword_search(query, limit, filters));
    }

    static double score_of(const std::vector<SearchResult>& results, int64_t file) {
        for (const auto& r : results) {
            if (r.file_id == file) return r.score;
        }
        return -1;
    }
};

// ---- Keyword channel --------------------------------------------------------------------------

TEST_F(SearchModesTest, KeywordScoresMatchHandComputedFigures) {
    const int64_t capped = add("/d/capped.txt", {padded(repeat("alpha", 15), 60)});
    const int64_t two = add("/d/two.txt", {padded("alpha zebra", 60)});
    const int64_t other = add("/d/other.txt", {padded("zebra", 60)});
    add("/d/none.txt", {padded("weather", 60)});
    for (auto results : {cached("alpha"), uncached("alpha")}) {
        ASSERT_EQ(results.size(), 2u);  // chunks without the word yield nothing, cached or not
        // 15 occurrences count as 10; "alpha" stands as a whole word: x 3.
        EXPECT_DOUBLE_EQ(score_of(results, capped), term(4, 2, 10, 60, 60) * 3);
        EXPECT_DOUBLE_EQ(score_of(results, two), term(4, 2, 1, 60, 60) * 3);
        EXPECT_EQ(results[0].file_id, capped);
        EXPECT_EQ(results[0].match_type, MatchType::Content);
        EXPECT_EQ(results[0].relevance, "medium");
    }
    // A token missing from the chunk still adds its idf; one of two groups: x 0.65.
    for (auto results : {cached("alpha zebra"), uncached("alpha zebra")}) {
        ASSERT_EQ(results.size(), 3u);
        EXPECT_DOUBLE_EQ(score_of(results, two),
                         (term(4, 2, 1, 60, 60) + term(4, 2, 1, 60, 60)) * 3);
        EXPECT_DOUBLE_EQ(score_of(results, capped),
                         (term(4, 2, 10, 60, 60) + term(4, 2, 0, 60, 60)) * 0.65);
        EXPECT_DOUBLE_EQ(score_of(results, other),
                         (term(4, 2, 0, 60, 60) + term(4, 2, 1, 60, 60)) * 0.65);
    }
}

TEST_F(SearchModesTest, PrefixAndTypoMatchesWithTheirWeights) {
    const int64_t prefixed = add("/d/a.txt", {padded(repeat("invoices", 15), 60)});
    const int64_t mixed = add("/d/b.txt", {padded("budget invoices invoice", 60)});
    const int64_t typo = add("/d/c.txt", {padded("budget invoice", 60)});
    // Uncached: 15 prefix matches give tf 10.5, not capped at 10; no whole word, no x 3; a
    // text file suits the document intent of "invoice": x 2.
    auto cold = uncached("invoice");
    EXPECT_DOUBLE_EQ(score_of(cold, prefixed), term(3, 2, 10.5, 60, 60) * 2);
    // Cached: a chunk that holds the word only in a longer form is no hit.
    auto warm = cached("invoice");
    EXPECT_EQ(score_of(warm, prefixed), -1);
    EXPECT_DOUBLE_EQ(score_of(warm, typo), score_of(cold, typo));
    EXPECT_DOUBLE_EQ(score_of(warm, mixed), score_of(cold, mixed));

    // "invoce" is within one edit of "invoice" (tf 0.5 per token) and a prefix of nothing;
    // "budget" makes the chunks candidates of the cache, so both ways agree.
    for (auto results : {cached("budget invoce"), uncached("budget invoce")}) {
        EXPECT_DOUBLE_EQ(score_of(results, typo), term(3, 2, 1, 60, 60) + term(3, 0, 0.5, 60, 60));
        EXPECT_DOUBLE_EQ(score_of(results, mixed), term(3, 2, 1, 60, 60) + term(3, 0, 0.5, 60, 60));
    }
}

// The cache finds the typo candidates among the candidates' terms (a cheap character-count
// refusal first, then the edit distance); the uncached path measures every token. Both must
// count the same tokens: transpositions, two edits for long words, characters outside ASCII,
// anagrams (equal character counts, more edits) and words just past the bound.
TEST_F(SearchModesTest, CachedTypoCandidatesAreThoseOfTheEditDistance) {
    struct Case {
        std::string query;  // "anchor" makes every chunk a candidate of the cache
        std::string words;
        bool typo;  // whether the second query word gains a typo match
    };
    const std::vector<Case> cases = {
        {"anchor recieve", "receive", true},              // a transposition
        {"anchor abstraction", "abstrcatoin", true},      // two transpositions, 11 bytes
        {"anchor abstraction", "abstrcatoni", false},     // three edits
        {"anchor listen", "silent", false},               // the same characters, 4 edits
        {"anchor gr\xC3\xB6sse", "grosse", true},         // one character, two bytes
        {"anchor caf\xC3\xA9s", "cafis", true},           // é and i count in one bucket
        {"anchor caf\xC3\xA9s", "cafiz", false},          // ... yet two edits stay two
        {"anchor budget", "budgte budgte bduget", true},  // three tokens, two distinct
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query + " / " + c.words);
        const int64_t id = add("/d/t.txt", {padded("anchor " + c.words, 60)});
        add("/d/other.txt", {padded("anchor unrelated", 60)});
        const auto warm = cached(c.query);
        const auto cold = uncached(c.query);
        ASSERT_EQ(warm.size(), cold.size());
        EXPECT_DOUBLE_EQ(score_of(warm, id), score_of(cold, id));
        // With a typo match the chunk covers both groups and leads.
        EXPECT_EQ(score_of(warm, id) > score_of(warm, id + 1), c.typo);
    }
}

// Each ranking rule can be switched off alone (benchmarks measure what a rule does), and every
// search runs with all of them on by default.
TEST_F(SearchModesTest, RankingRulesSwitchOffOneByOne) {
    EXPECT_EQ(engine.keyword_rules(), KeywordRules{});
    const int64_t short_chunk = add("/d/short.txt", {padded("alpha beta gamma", 30)});
    const int64_t phrase = add("/d/phrase.txt", {padded("alpha beta gamma", 80)});
    const int64_t one = add("/d/one.txt", {padded("alpha", 80)});
    add("/d/none.txt", {padded("weather", 80)});
    const double all = score_of(cached("alpha beta gamma"), phrase);
    const double all_short = score_of(cached("alpha beta gamma"), short_chunk);
    const double all_one = score_of(cached("alpha beta gamma"), one);

    KeywordRules rules;
    rules.phrase_boost = false;
    engine.set_keyword_rules(rules);
    EXPECT_DOUBLE_EQ(score_of(cached("alpha beta gamma"), phrase), all / 3);

    rules = {};
    rules.length_damping = false;
    engine.set_keyword_rules(rules);
    EXPECT_DOUBLE_EQ(score_of(cached("alpha beta gamma"), short_chunk), all_short / 0.4);

    rules = {};
    rules.coverage = false;
    engine.set_keyword_rules(rules);
    EXPECT_DOUBLE_EQ(score_of(cached("alpha beta gamma"), one), all_one / (0.3 + 0.7 / 3));

    rules = {};
    rules.idf_floor = false;
    engine.set_keyword_rules(rules);
    // Plain BM25 over lengths 30, 80, 80 and 80 (mean 67.5): "alpha" alone counts, without the
    // idf of every query word.
    const double idf_alpha = std::log((4 - 3 + 0.5) / (3 + 0.5) + 1.0);
    const double coverage = 0.3 + 0.7 / 3;
    EXPECT_DOUBLE_EQ(all_one, (term(4, 3, 1, 80, 67.5) + 2 * term(4, 2, 0, 80, 67.5)) * coverage);
    EXPECT_DOUBLE_EQ(score_of(cached("alpha beta gamma"), one),
                     (term(4, 3, 1, 80, 67.5) - idf_alpha) * coverage);
}

TEST_F(SearchModesTest, ShortChunksAreDampedByLength) {
    const std::vector<std::pair<size_t, double>> cases = {{19, 0.15}, {20, 0.4}, {39, 0.4},
                                                          {40, 0.7},  {59, 0.7}, {60, 1.0}};
    std::vector<int64_t> ids;
    double total = 0;
    for (const auto& [words, factor] : cases) {
        ids.push_back(
            add("/d/len" + std::to_string(words) + ".txt", {padded("superGamma", words)}));
        total += static_cast<double>(words);
    }
    const double avg = total / static_cast<double>(cases.size());
    for (auto results : {cached("gamma"), uncached("gamma")}) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const double length = static_cast<double>(cases[i].first);
            EXPECT_DOUBLE_EQ(score_of(results, ids[i]),
                             term(6, 6, 1, length, avg) * cases[i].second)
                << cases[i].first << " words";
        }
    }
}

TEST_F(SearchModesTest, PhraseBoostOnlyForAWholeWord) {
    const int64_t whole = add("/d/a.txt", {padded("gamma super", 60)});
    const int64_t inside = add("/d/b.txt", {padded("superGamma", 60)});
    auto results = cached("gamma");
    EXPECT_DOUBLE_EQ(score_of(results, whole), 3 * score_of(results, inside));
}

// The phrase test runs only on chunks that can still reach the results, in batches of the
// chunks ordered by their score with the boost; a boosted chunk read late must still rank first.
TEST_F(SearchModesTest, PhraseBoostedChunkReadLateStillRanksFirst) {
    for (int i = 0; i < 100; ++i) {
        add("/d/f" + std::to_string(i) + ".txt", {padded("beta beta beta alpha alpha alpha", 60)});
    }
    const int64_t phrase = add("/d/phrase.txt", {padded("alpha beta", 60)});
    for (size_t limit : {1u, 20u}) {
        for (auto results : {cached("alpha beta", {}, limit), uncached("alpha beta", {}, limit)}) {
            ASSERT_EQ(results.size(), limit);
            EXPECT_EQ(results[0].file_id, phrase);
            EXPECT_DOUBLE_EQ(results[0].score, 2 * term(101, 101, 1, 60, 60) * 3);
            for (size_t k = 1; k < results.size(); ++k) {
                EXPECT_DOUBLE_EQ(results[k].score, 2 * term(101, 101, 3, 60, 60));
                if (k > 1) {
                    EXPECT_LT(results[k - 1].file_id, results[k].file_id) << "chunk order";
                }
            }
        }
    }
}

TEST_F(SearchModesTest, CoverageOfTermGroups) {
    const int64_t one = add("/d/one.txt", {padded("alpha", 60)});
    const int64_t outside = add("/d/outside.txt", {padded("delta", 60)});
    SearchFilters filters;
    filters.raw_query = "alpha beta gamma";
    for (auto results :
         {cached("alpha beta gamma delta", filters), uncached("alpha beta gamma delta", filters)}) {
        // One of three groups (33 %) keeps the chunk with 0.3 + 0.7 / 3; "delta" belongs to no
        // group, so its chunk covers 0 of 3 and is dropped.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_DOUBLE_EQ(
            score_of(results, one),
            (term(2, 1, 1, 60, 60) + 2 * term(2, 0, 0, 60, 60) + term(2, 1, 0, 60, 60)) *
                (0.3 + 0.7 / 3));
        EXPECT_EQ(score_of(results, outside), -1);
    }
    // A raw query without tokens gives no groups: the factor is 1 (not 0 / 0). An empty raw
    // query counts as absent: one group per query token.
    filters.raw_query = "?!";
    EXPECT_DOUBLE_EQ(score_of(cached("alpha", filters), one), term(2, 1, 1, 60, 60));
    filters.raw_query = "";
    EXPECT_DOUBLE_EQ(score_of(cached("alpha", filters), one), term(2, 1, 1, 60, 60) * 3);
}

TEST_F(SearchModesTest, LogFilesAndTypeWeightsByIntent) {
    const int64_t text = add("/d/a.txt", {padded("invoice", 60)});
    const int64_t log = add("/d/b.LOG", {padded("invoice", 60)}, "LOG");
    const int64_t code = add("/d/c.py", {padded("invoice", 60)}, "py");
    const int64_t other = add("/d/d.xyz", {padded("invoice", 60)}, "xyz");
    // "invoice" seeks documents: txt x 2, py x 0.5, unknown x 1; LOG x 0.15 x 1.
    auto results = cached("invoice");
    const double base = score_of(results, other);
    ASSERT_GT(base, 0);
    EXPECT_DOUBLE_EQ(score_of(results, text), base * 2.0);
    EXPECT_DOUBLE_EQ(score_of(results, code), base * 0.5);
    EXPECT_DOUBLE_EQ(score_of(results, log), base * 0.15);
    // Listed by the weighted score, not by the chunk score that picked them.
    std::vector<int64_t> order;
    for (const auto& r : results) order.push_back(r.file_id);
    EXPECT_EQ(order, (std::vector<int64_t>{text, other, code, log}));
}

TEST_F(SearchModesTest, FuzzyMatchingStopsAt400CachedCandidates) {
    const int64_t special = add("/d/special.txt", {padded(repeat("budget", 5) + " invoices", 60)});
    std::vector<std::string> plain(398, padded("budget", 60));
    add("/d/many.md", plain, "md");
    // 399 chunks hold "budget": fuzzy on, the prefix match of "invoices" counts as uncached.
    const double fuzzy = score_of(uncached("budget invoice", {}, 5), special);
    EXPECT_DOUBLE_EQ(score_of(cached("budget invoice", {}, 5), special), fuzzy);
    // One more makes 400: off, so the chunk scores less than uncached (which is always fuzzy).
    add("/d/one-more.txt", {padded("budget", 60)});
    engine.invalidate_caches();
    const double off = score_of(cached("budget invoice", {}, 5), special);
    ASSERT_GT(off, 0);
    EXPECT_LT(off, score_of(uncached("budget invoice", {}, 5), special));
    // The count is taken before any filter: one that leaves two of those chunks changes no score.
    SearchFilters text_only;
    text_only.file_types = {"txt"};
    EXPECT_DOUBLE_EQ(score_of(cached("budget invoice", text_only, 5), special), off);
}

// The 400 are chunks, not postings: 251 chunks holding both query words keep fuzzy matching on,
// with a filter as without.
TEST_F(SearchModesTest, FuzzyCountIsOfChunksHoldingAnyQueryWord) {
    const int64_t special =
        add("/d/special.txt", {padded(repeat("budget", 5) + " ledger invoices", 60)});
    add("/d/many.md", std::vector<std::string>(250, padded("budget ledger", 60)), "md");
    const double fuzzy = score_of(uncached("budget ledger invoice", {}, 5), special);
    EXPECT_DOUBLE_EQ(score_of(cached("budget ledger invoice", {}, 5), special), fuzzy);
    SearchFilters text_only;
    text_only.file_types = {"txt"};
    EXPECT_DOUBLE_EQ(score_of(cached("budget ledger invoice", text_only, 5), special), fuzzy);
}

TEST_F(SearchModesTest, KeywordLimitsCancelAndShortQueries) {
    add("/d/a.txt", {padded("alpha", 60), padded("alpha alpha", 60)});
    add("/d/b.txt", {padded("alpha a1", 60)});
    EXPECT_TRUE(cached("alpha", {}, 0).empty());
    auto one = cached("alpha", {}, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].matching_chunk_count, 2u);           // both chunks of the file, de-duplicated
    EXPECT_EQ(cached("alpha", {}, SIZE_MAX).size(), 2u);  // 3 x limit saturates
    EXPECT_TRUE(cached("al").empty());
    EXPECT_EQ(cached("a1").size(), 1u);
    EXPECT_TRUE(cached("a b c").empty());

    SearchFilters filters;
    filters.cancel.emplace();
    filters.cancel->raise();
    EXPECT_TRUE(cached("alpha", filters).empty());
    EXPECT_TRUE(uncached("alpha", filters).empty());
}

TEST_F(SearchModesTest, OnTheFlyStatistics) {
    add("/d/a.txt", {"alpha beta alpha", "", "beta"});
    auto chunks = must(engine.get_chunks());
    const std::vector<std::string> tokens = {"alpha", "alpha", "beta", "zebra"};
    BM25Stats stats = SearchEngine::compute_bm25_stats(chunks->records(), tokens);
    EXPECT_EQ(stats.doc_count, 3.0);
    EXPECT_DOUBLE_EQ(stats.avg_len, 4.0 / 3.0);
    EXPECT_EQ(stats.doc_freq,
              (std::unordered_map<std::string, uint64_t>{{"alpha", 1}, {"beta", 2}}));
    EXPECT_EQ(SearchEngine::compute_bm25_stats({}, tokens).avg_len, 1.0);
    std::vector<ChunkRecord> wordless(2);
    EXPECT_EQ(SearchEngine::compute_bm25_stats(wordless, tokens).avg_len, 1.0);
}

// ---- Exact mode -------------------------------------------------------------------------------

TEST_F(SearchModesTest, ExactScoresNamesPathsAndOccurrences) {
    const int64_t named = add("/d/budget", {"the budget", "budget review", "budget and budget"});
    const int64_t both = add("/d/memo.txt", {"see memo.txt here"});
    const int64_t name_only = add("/e/memo.txt", {"nothing"});
    const int64_t middle = add("/d/OldBUDGETplan.txt", {"unrelated"});
    const int64_t eight = add("/f/notes.md", {repeat("budget", 8)});
    const int64_t path = add("C:\\Users\\me\\plan.txt", {"nothing"});

    auto results = must(engine.exact_search("budget", 20, {}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].file_id, named);
    EXPECT_DOUBLE_EQ(results[0].score, 103.5);
    EXPECT_EQ(results[0].match_type, MatchType::Exact);
    EXPECT_EQ(results[0].chunk_text, "budget and budget");  // the most occurrences
    EXPECT_EQ(results[0].chunk_index, 2);
    EXPECT_EQ(results[1].file_id, middle);
    EXPECT_DOUBLE_EQ(results[1].score, 50);
    EXPECT_EQ(results[1].match_type, MatchType::Filename);
    EXPECT_EQ(results[2].file_id, eight);
    EXPECT_DOUBLE_EQ(results[2].score, 2.5);
    for (const auto& r : results) {
        EXPECT_EQ(r.relevance, "high");
        EXPECT_EQ(r.matching_chunk_count, 1u);
    }

    auto memo = must(engine.exact_search("memo.txt", 20, {}));
    ASSERT_EQ(memo.size(), 2u);
    EXPECT_EQ(memo[0].file_id, both);
    EXPECT_DOUBLE_EQ(memo[0].score, 101);
    EXPECT_EQ(memo[1].file_id, name_only);
    EXPECT_DOUBLE_EQ(memo[1].score, 100);
    EXPECT_EQ(memo[1].chunk_text, "File: /e/memo.txt");
    EXPECT_EQ(memo[1].chunk_index, 0);
    EXPECT_FALSE(memo[1].source_location);

    auto users = must(engine.exact_search("users", 20, {}));
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].file_id, path);
    EXPECT_DOUBLE_EQ(users[0].score, 30);
    EXPECT_EQ(users[0].chunk_text, "File: C:/Users/me/plan.txt");
    EXPECT_EQ(users[0].file_path, "C:\\Users\\me\\plan.txt");

    EXPECT_TRUE(must(engine.exact_search("budget", 0, {})).empty());
}

TEST_F(SearchModesTest, ExactTiesKeepTheFirstChunkAndFiltersApply) {
    const int64_t id = add("/d/a.md", {"first budget", "second budget"}, "md");
    add("/d/b.txt", {"budget"});
    SearchFilters filters;
    filters.file_types = {"md"};
    auto results = must(engine.exact_search("budget", 20, filters));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].file_id, id);
    EXPECT_DOUBLE_EQ(results[0].score, 2);
    EXPECT_EQ(results[0].chunk_text, "first budget");
}

// ---- The entry --------------------------------------------------------------------------------

TEST_F(SearchModesTest, BlankQueryTouchesNoDatabase) {
    add("/d/a.txt", {"alpha"});
    must(db.execute("DROP TABLE chunks"));
    must(db.execute("DROP TABLE files"));
    SearchFilters filters;
    filters.mode = "keyword";
    EXPECT_FALSE(engine.search("alpha", 20, filters).ok());  // every read fails
    auto blank = engine.search(" \t \u3000", 20, filters);
    ASSERT_TRUE(blank.ok()) << blank.error().message();
    EXPECT_TRUE(blank->empty());
}

// Stored text is composed (NFC); a query typed or pasted decomposed finds it in every mode.
TEST_F(SearchModesTest, ADecomposedQueryFindsComposedText) {
    const std::string composed = "prot\u00E9g\u00E9";      // é as one character
    const std::string decomposed = "prote\u0301ge\u0301";  // e + combining acute
    const int64_t id = add("/d/a.txt", {padded("the " + composed + " of the firm", 60)});
    for (const char* mode : {"keyword", "exact", "hybrid"}) {
        SearchFilters filters;
        filters.mode = mode;
        auto found = must(engine.search(decomposed, 20, filters));
        ASSERT_EQ(found.size(), 1u) << mode;
        EXPECT_EQ(found[0].file_id, id) << mode;
    }
}

TEST_F(SearchModesTest, EntryDispatchesByTheExactModeText) {
    add("/d/a.txt", {padded("alpha", 60)});
    std::vector<std::string> printed;
    engine.set_diagnostic_sink([&](std::string_view line) { printed.emplace_back(line); });
    SearchFilters filters;
    filters.mode = "exact";
    auto exact = must(engine.search("  alpha ", 20, filters));
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0].match_type, MatchType::Exact);
    // Without an embedder the semantic mode answers with the keyword channel.
    filters.mode = "semantic";
    auto semantic = must(engine.search("alpha", 20, filters));
    ASSERT_EQ(semantic.size(), 1u);
    EXPECT_EQ(semantic[0].match_type, MatchType::Content);
    // Any other text, in any case, is the fused search (its timing line shows it ran).
    for (const std::string mode : {"Exact", "hybrid", ""}) {
        filters.mode = mode;
        printed.clear();
        auto fused = must(engine.search("alpha", 20, filters));
        ASSERT_EQ(fused.size(), 1u) << mode;
        EXPECT_EQ(printed.size(), 1u) << mode;
    }
}

TEST_F(SearchModesTest, AutomaticTypeFilterAndItsExceptions) {
    const int64_t pdf = add("/d/a.pdf", {padded("budget", 60)}, "pdf");
    const int64_t txt = add("/d/b.txt", {padded("budget", 60)});
    must(engine.warm_bm25_cache());
    SearchFilters filters;
    filters.mode = "keyword";
    auto narrowed = must(engine.search("budget pdf", 20, filters));
    ASSERT_EQ(narrowed.size(), 1u);  // the type word narrows the types and stays in the query
    EXPECT_EQ(narrowed[0].file_id, pdf);
    filters.no_auto_type_filter = true;
    EXPECT_EQ(must(engine.search("budget pdf", 20, filters)).size(), 2u);
    filters.no_auto_type_filter = false;
    // A type word whose types hold none of the words: every type is searched instead.
    EXPECT_EQ(must(engine.search("budget photos", 20, filters)).size(), 2u);
    filters.file_types = {"txt"};
    auto chosen = must(engine.search("budget pdf", 20, filters));
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].file_id, txt);
    // Types the caller chose stay, even when they leave nothing.
    filters.file_types = {"png"};
    EXPECT_TRUE(must(engine.search("budget", 20, filters)).empty());
}

TEST_F(SearchModesTest, ExpansionRawQueryAndSkipping) {
    const int64_t synonym = add("/d/rechnung.txt", {padded("rechnung", 60)});
    SearchFilters filters;
    filters.mode = "keyword";
    auto expanded = must(engine.search("invoice", 20, filters));
    ASSERT_EQ(expanded.size(), 1u);
    EXPECT_EQ(expanded[0].file_id, synonym);
    filters.skip_expansion = true;
    EXPECT_TRUE(must(engine.search("invoice", 20, filters)).empty());
    // Skipping with an empty raw query: exact mode uses the query and ends.
    filters.raw_query = "";
    filters.mode = "exact";
    EXPECT_EQ(must(engine.search("rechnung", 20, filters)).size(), 1u);
    filters.mode = "keyword";
    auto keyword = must(engine.search("rechnung", 20, filters));
    ASSERT_EQ(keyword.size(), 1u);
    EXPECT_TRUE(std::isfinite(keyword[0].score));
}

TEST_F(SearchModesTest, LongQueryIsCutOnACharacterBoundary) {
    std::string held = "budget ";
    for (int i = 0; i < 1020; ++i) held += "é";  // 2047 bytes
    add("/d/a.txt", {held + " end"});
    std::string query = "budget ";
    for (int i = 0; i < 1500; ++i) query += "é";
    SearchFilters filters;
    filters.mode = "exact";
    // Byte 2048 falls inside an 'é': the cut keeps 2047 bytes, which the chunk holds.
    auto results = must(engine.search(query, 20, filters));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].match_type, MatchType::Exact);
}

}  // namespace
}  // namespace vantorel::search
