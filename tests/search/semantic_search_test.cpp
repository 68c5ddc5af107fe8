// The semantic channel: query vectors through the cache, chunk-length and log damping, the
// filters, the keyword answer when no vector can be had.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_query_embedder.h"
#include "search/search_fixture.h"
#include "search/snippet.h"
#include "support/log_capture.h"

namespace vantorel::search {
namespace {

using testing_support::ChannelFixture;
using testing_support::words;
using vantorel::testing::FakeQueryEmbedder;
using vantorel::testing::must;

struct SemanticTest : ChannelFixture {
    std::shared_ptr<FakeQueryEmbedder> embedder = std::make_shared<FakeQueryEmbedder>();

    void SetUp() override { engine.set_embedder(embedder); }

    // A file of one chunk whose vector is `v`.
    int64_t embedded(const std::string& path, const std::string& text, std::vector<float> v,
                     const std::string& extension = "txt") {
        const int64_t file = add(path, {text}, extension);
        put(store, chunk_id(file), file, std::move(v));
        return file;
    }
};

TEST_F(SemanticTest, ChunkLengthAndLogDamping) {
    struct Case {
        size_t words;
        std::string extension;
        double factor;
    };
    const std::vector<Case> cases = {{19, "txt", 0.2}, {20, "txt", 0.5},  {39, "txt", 0.5},
                                     {40, "txt", 1.0}, {10, "eml", 1.0},  {10, "EML", 1.0},
                                     {10, "msg", 1.0}, {50, "log", 0.15}, {10, "log", 0.03}};
    std::vector<int64_t> files;
    for (size_t i = 0; i < cases.size(); ++i) {
        files.push_back(embedded("/d/f" + std::to_string(i) + "." + cases[i].extension,
                                 words(cases[i].words), {1, 0, 0}, cases[i].extension));
    }
    auto results = must(engine.semantic_search("q", 20, {}));
    ASSERT_EQ(results.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const SearchResult* r = find(results, files[i]);
        ASSERT_NE(r, nullptr) << i;
        EXPECT_NEAR(r->score, cases[i].factor, 1e-9) << cases[i].words << " " << cases[i].extension;
        EXPECT_EQ(r->match_type, MatchType::Semantic);
        EXPECT_EQ(r->relevance, "medium");
    }
    // Best first.
    EXPECT_TRUE(std::is_sorted(results.begin(), results.end(),
                               [](const auto& a, const auto& b) { return a.score > b.score; }));
}

// A store of vectors wider than the model's gives nothing by meaning; the search says why.
TEST_F(SemanticTest, StoredVectorsOfAnotherWidthAreNamedInTheDiagnostics) {
    embedded("/d/a.txt", words(40), {1, 0, 0});
    embedder->answer("narrow", {1, 0});
    EXPECT_TRUE(must(engine.semantic_search("narrow", 5, {})).empty());
    EXPECT_EQ(std::count(printed.begin(), printed.end(),
                         "[Vantorel] Semantic search: the stored vectors are 3 wide and the "
                         "model gives 2: re-embedding"),
              1);
    printed.clear();
    EXPECT_EQ(must(engine.semantic_search("q", 5, {})).size(), 1u);
    EXPECT_TRUE(printed.empty());
}

TEST_F(SemanticTest, RepeatedTextEmbedsOnceAndLogsTheHit) {
    testing::LogCapture log;
    embedded("/d/a.txt", words(40), {1, 0, 0});
    // Byte 30 falls inside the second byte of an "é": the logged head stops before it.
    const std::string text = std::string(29, 'a') + "é \"tail\"";
    must(engine.semantic_search(text, 5, {}));
    must(engine.semantic_search(text, 5, {}));
    EXPECT_EQ(embedder->calls(), 1);
    auto hits = log.matching("Query embedding cache hit: ");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NE(hits[0].find("DEBUG"), std::string::npos) << hits[0];
    EXPECT_NE(hits[0].find("cache hit: q\u00ab" + std::string(29, 'a') + "\u00bb"),
              std::string::npos)
        << hits[0];
    // The query is logged as user text between its marks: control characters and the marks
    // escaped ("say \"hi\"\n" and a typed "»"), whose backslashes the log file doubles in turn.
    const std::string odd = "say \"hi\"\n\u00bb";
    must(engine.semantic_search(odd, 5, {}));
    must(engine.semantic_search(odd, 5, {}));
    EXPECT_EQ(log.count("cache hit: q\u00absay \"hi\"\\\\n\\\\u00bb\u00bb"), 1u);
}

TEST_F(SemanticTest, KeywordAnswerWithoutAVector) {
    const int64_t file = add("/d/budget.txt", {words(60, "budget")});
    const auto keyword = must(engine.keyword_search("budget", 20, {}));
    ASSERT_EQ(keyword.size(), 1u);
    ASSERT_EQ(keyword[0].match_type, MatchType::Content);

    // An embedder but nothing embedded yet.
    EXPECT_EQ(must(engine.semantic_search("budget", 20, {})), keyword);
    // No embedder at all.
    engine.set_embedder(std::shared_ptr<const QueryEmbedder>());
    put(store, chunk_id(file), file, {1, 0, 0});
    EXPECT_EQ(must(engine.semantic_search("budget", 20, {})), keyword);

    // A failing embedder: a warning, then the keyword answer.
    testing::LogCapture log;
    auto failing = std::make_shared<FakeQueryEmbedder>();
    failing->fail_with("model exploded");
    engine.set_embedder(failing);
    EXPECT_EQ(must(engine.semantic_search("budget", 20, {})), keyword);
    auto warned = log.matching("Failed to embed query: model exploded");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
}

TEST_F(SemanticTest, NarrowingFiltersSearchOnlyAllowedFilesOthersApplyPerHit) {
    // Three text files nearer the query than the one PDF: with limit 1 the two vector hits of
    // an unfiltered search would both be text files.
    for (int i = 0; i < 3; ++i) embedded("/d/t" + std::to_string(i) + ".txt", words(40), {1, 0, 0});
    const int64_t pdf = embedded("/d/p.pdf", words(40), {0.6f, 0.8f, 0}, "pdf");
    SearchFilters pdfs;
    pdfs.file_types = {"pdf"};
    auto narrowed = must(engine.semantic_search("q", 1, pdfs));
    ASSERT_EQ(narrowed.size(), 1u);
    EXPECT_EQ(narrowed[0].file_id, pdf);
    EXPECT_NEAR(narrowed[0].score, 0.6, 1e-6);

    // A type matches extensions in any case (also beyond ASCII); a type listed twice counts once.
    const int64_t upper = embedded("/d/q.PDF", words(40), {0.8f, 0.6f, 0}, "PDF");
    const int64_t eps = embedded("/d/é.ÉPS", words(40), {0.7f, 0.7f, 0.1f}, "ÉPS");
    pdfs.file_types = {"pdf", "éps", "pdf"};
    auto typed = must(engine.semantic_search("q", 3, pdfs));
    ASSERT_EQ(typed.size(), 3u);
    EXPECT_EQ(typed[0].file_id, upper);
    EXPECT_EQ(typed[1].file_id, eps);
    EXPECT_EQ(typed[2].file_id, pdf);

    // With another filter beside the types, the listed files are tested one by one.
    pdfs.size_min = 11;
    EXPECT_TRUE(must(engine.semantic_search("q", 3, pdfs)).empty());

    // A size bound narrows nothing up front; it drops hits as they are mapped.
    SearchFilters large;
    large.size_min = 11;
    EXPECT_TRUE(must(engine.semantic_search("q", 20, large)).empty());
}

TEST_F(SemanticTest, HitsOfOneFileBecomeOneResultAndStaleHitsDrop) {
    const int64_t file = add("/d/two.txt", {words(40), words(40)});
    put(store, chunk_id(file, 0), file, {1, 0, 0});
    put(store, chunk_id(file, 1), file, {0.8f, 0.6f, 0});
    put(store, 9999, file, {1, 0, 0});               // its chunk is gone
    put(store, chunk_id(file, 0), 8888, {1, 0, 0});  // its file is gone
    auto results = must(engine.semantic_search("q", 20, {}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].matching_chunk_count, 2u);
    EXPECT_EQ(results[0].chunk_index, 0);
    EXPECT_NEAR(results[0].score, 1.0, 1e-6);
    EXPECT_TRUE(must(engine.semantic_search("q", 0, {})).empty());
    // The largest limit saturates instead of wrapping to a small hit count.
    EXPECT_EQ(must(engine.semantic_search("q", SIZE_MAX, {})).size(), 1u);
}

TEST_F(SemanticTest, EachResultShowsTheSnippetOfTheChunkItKeeps) {
    // Chunks longer than a snippet, holding the query word at their start and at their end.
    const std::string early = "budget " + words(60, "early");
    const std::string late = words(60, "late") + " budget";
    const int64_t two = add("/d/two.txt", {early, late});
    put(store, chunk_id(two, 0), two, {0.6f, 0.8f, 0});
    put(store, chunk_id(two, 1), two, {0.8f, 0.6f, 0});  // the file's better hit
    // The nearest hit, damped as junk below the other file once the hits are one per file.
    const std::string bundle = words(60, "minified") + " budget";
    const int64_t junk = add("/d/app.min.js", {bundle}, "js");
    put(store, chunk_id(junk), junk, {1, 0, 0});

    auto results = must(engine.semantic_search("budget", 20, {}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].file_id, two);
    EXPECT_EQ(results[0].chunk_index, 1);
    EXPECT_EQ(results[0].matching_chunk_count, 2u);
    EXPECT_EQ(results[0].chunk_text, best_snippet(late, "budget", 150));
    EXPECT_TRUE(results[0].chunk_text.starts_with("...")) << results[0].chunk_text;
    EXPECT_EQ(results[1].file_id, junk);
    EXPECT_NEAR(results[1].score, 0.15, 1e-6);
    EXPECT_EQ(results[1].chunk_text, best_snippet(bundle, "budget", 150));
}

}  // namespace
}  // namespace vantorel::search
