// The fused search: rank fusion of the channels, the merge of their hits, re-weighting,
// coverage, the cut, labels, cancellation and the image channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>
#include <thread>

#include "core/thread_priority.h"
#include "fakes/fake_query_embedder.h"
#include "search/hybrid_ranking.h"
#include "search/query_analysis.h"
#include "search/search_fixture.h"
#include "search/type_weights.h"

namespace vantorel::search {
namespace {

using testing_support::ChannelFixture;
using testing_support::kToday;
using vantorel::testing::FakeQueryEmbedder;
using vantorel::testing::must;
using Channel = SearchEngine::Channel;
using Hits = std::vector<SearchResult>;

// Builds a canned channel hit whose weights stay out of the way: a modification time of today
// keeps the recency factor at 1, and a single matching chunk earns no multi-chunk boost. Tests
// change only the fields they are about. File ids need not exist in the index.
SearchResult hit(int64_t file, double score, const std::string& text = "a snippet") {
    SearchResult r;
    r.file_id = file;
    r.file_path = "/d/f" + std::to_string(file) + ".txt";
    r.filename = "f" + std::to_string(file) + ".txt";
    r.extension = "txt";
    r.modified_at = kToday;
    r.chunk_text = text;
    r.score = score;
    r.relevance = "medium";
    r.matching_chunk_count = 1;
    return r;
}

struct HybridTest : ChannelFixture {
    // Answers a channel with a fixed list, counting its calls and running `also` first.
    void answer(Channel channel, Hits hits, std::function<void()> also = {}) {
        // The lambda holds its own copies of the list and of `also`, so it outlives this call and
        // returns the same hits on every search. A second answer() for the same channel replaces
        // the first.
        engine.set_channel(channel, [=, this](std::string_view, size_t, const SearchFilters&) {
            ++calls[static_cast<size_t>(channel)];
            if (also) also();
            return Result<Hits>(hits);
        });
    }
    // Indexed by the Channel value, so those values must stay within 0 to 2.
    // CancelAtEachOfTheFourChecks also relies on them following the running order: keyword, file
    // name, semantic.
    int calls[3] = {0, 0, 0};
};

// Each channel adds weight / (60 + rank), with ranks counted from 1. Keyword weighs 1, semantic
// 1.8, and a file-name score of 50 weighs 5. File 1 gets 1/61 + 5/61 = 0.0984, file 2 gets 1/62 +
// 1.8/61 = 0.0456, file 3 gets 1.8/62 = 0.0290. Against the top score, file 2 stands at 0.46 and
// is "medium", while file 3 stands at 0.295 and falls just into "low".
TEST_F(HybridTest, WorkedExampleOfThreeChannels) {
    answer(Channel::Keyword, {hit(1, 5.0, "keyword text of A"), hit(2, 4.0)});
    answer(Channel::Semantic, {hit(2, 0.9, "semantic text of B"), hit(3, 0.8)});
    SearchResult name = hit(1, 50.0, "File: /d/f1.txt");
    answer(Channel::FileName, {name});
    // The expected scores carry no file-type factor, which holds only while this query is neutral.
    ASSERT_EQ(detect_intent("quarterly"), QueryIntent::Neutral);
    auto results = must(engine.hybrid_search("quarterly", 20, {}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].file_id, 1);
    EXPECT_EQ(results[1].file_id, 2);
    EXPECT_EQ(results[2].file_id, 3);
    EXPECT_NEAR(results[0].score, 1.0 / 61 + 5.0 / 61, 1e-12);
    EXPECT_NEAR(results[1].score, 1.0 / 62 + 1.8 / 61, 1e-12);
    EXPECT_NEAR(results[2].score, 1.8 / 62, 1e-12);
    EXPECT_EQ(results[0].relevance, "high");
    EXPECT_EQ(results[1].relevance, "medium");
    EXPECT_EQ(results[2].relevance, "low");
    // A's file-name score beat its keyword score: "filename", with the keyword snippet.
    EXPECT_EQ(results[0].match_type, MatchType::Filename);
    EXPECT_EQ(results[0].chunk_text, "keyword text of A");
    // Labels follow the channels' raw scores, not their share of the fused score: keyword's 4.0
    // beats semantic's 0.9 for file 2, although the semantic rank contributed more.
    EXPECT_EQ(results[1].match_type, MatchType::Content);
    EXPECT_EQ(results[2].match_type, MatchType::Semantic);

    // Checked before the zero-limit search below, so the count covers exactly one search.
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        printed[0],
        std::regex(R"(\[Vantorel\] Hybrid channels: keyword=\d+ms filename=\d+ms semantic=\d+ms)")))
        << printed[0];
    EXPECT_TRUE(must(engine.hybrid_search("quarterly", 0, {})).empty());
}

TEST_F(HybridTest, ReweightingByAgeChunksAndType) {
    // 139 days old: recency 0.5; three matching chunks: x 1.1; an unparsable time: 0.5.
    SearchResult old = hit(1, 3.0);
    old.modified_at = "2025-01-13T18:00:00+00:00";
    old.matching_chunk_count = 3;
    old.matching_locations = {"{\"page\":1}", "{\"page\":2}"};
    SearchResult broken = hit(2, 1.0);
    broken.modified_at = "yesterday";
    answer(Channel::Keyword, {old, broken});
    const double txt = file_type_weight("txt", detect_intent("quarterly"));
    auto results = must(engine.hybrid_search("quarterly", 20, {}));
    ASSERT_EQ(results.size(), 2u);
    // Factors multiply the fused score: rank 1 gives 1/61, then 0.5 for age, 1.1 for three chunks
    // and the type weight. The second file has rank 2, hence 1/62, and no chunk boost.
    EXPECT_NEAR(find(results, 1)->score, 1.0 / 61 * 0.5 * 1.1 * txt, 1e-12);
    EXPECT_EQ(find(results, 1)->matching_chunk_count, 3u);
    EXPECT_EQ(find(results, 1)->matching_locations, old.matching_locations);
    EXPECT_NEAR(find(results, 2)->score, 1.0 / 62 * 0.5 * txt, 1e-12);
    EXPECT_EQ(find(results, 2)->matching_locations, std::vector<std::string>{});

    // A visual query on an image file modified today that no content channel counted
    // chunks for: x 2.0 (a file-name score of 0 weighs 1).
    SearchResult photo = hit(3, 0.0, "File: /d/beach.jpg");
    // Upper case on purpose of the check: the image weight must apply whatever the case of the
    // extension.
    photo.extension = "JPG";
    photo.filename = "beach.jpg";
    // Replaces the earlier keyword answer; otherwise files 1 and 2 would show up in this search
    // too.
    answer(Channel::Keyword, {});
    answer(Channel::FileName, {photo});
    ASSERT_EQ(detect_intent("beach photo"), QueryIntent::Visual);
    auto visual = must(engine.hybrid_search("beach photo", 20, {}));
    ASSERT_EQ(visual.size(), 1u);
    EXPECT_NEAR(visual[0].score, 1.0 / 61 * 2.0, 1e-12);
}

// The factor is exp(-0.005 x whole days), never below 0.5. At 139 days the formula gives about
// 0.4991, so the lower bound takes over; at 138 days it gives about 0.5016 and still counts. A
// time that cannot be parsed gets the same 0.5 instead of an error.
TEST(HybridRankingTest, RecencyFactor) {
    const TimePoint now = must(parse_rfc3339("2025-06-01T18:00:00+00:00"));
    EXPECT_DOUBLE_EQ(recency_factor("2025-01-13T18:00:00+00:00", now), 0.5);  // 139 days
    EXPECT_DOUBLE_EQ(recency_factor("2025-01-14T18:00:00+00:00", now), std::exp(-0.005 * 138));
    // Whole days: 138 days and 23 hours count as 138.
    EXPECT_DOUBLE_EQ(recency_factor("2025-01-13T19:00:00+00:00", now), std::exp(-0.005 * 138));
    EXPECT_DOUBLE_EQ(recency_factor("2026-01-01T00:00:00Z", now), 1.0);  // future: 0 days
    EXPECT_DOUBLE_EQ(recency_factor("", now), 0.5);
    EXPECT_DOUBLE_EQ(recency_factor("2025-13-45", now), 0.5);
}

// Two decisions are made separately when hits of one file merge. Score and match type come from
// the higher-scoring hit, here 25.25 over 5.0. The snippet, with its chunk index and locations,
// comes from real text whenever there is some, because a "File: " text is only a placeholder.
TEST(HybridRankingTest, UpdateBestKeepsRealText) {
    SearchResult keyword = hit(1, 5.0, "the keyword snippet");
    keyword.chunk_index = 4;
    keyword.matching_locations = {"{\"page\":3}"};
    const SearchResult name = hit(1, 25.25, "File: /d/f1.txt");

    BestResults best;
    update_best(best, keyword, MatchType::Content);
    update_best(best, name, MatchType::Filename);
    ASSERT_EQ(best.results.size(), 1u);
    const SearchResult& merged = best.results[0];
    EXPECT_EQ(merged.match_type, MatchType::Filename);
    EXPECT_DOUBLE_EQ(merged.score, 25.25);
    EXPECT_EQ(merged.chunk_text, "the keyword snippet");
    EXPECT_EQ(merged.chunk_index, 4);
    EXPECT_EQ(merged.matching_locations, keyword.matching_locations);

    // The placeholder first: a lower-scoring real text still replaces it, score and type stay.
    BestResults other;
    update_best(other, name, MatchType::Filename);
    update_best(other, keyword, MatchType::Content);
    EXPECT_EQ(other.results[0].match_type, MatchType::Filename);
    EXPECT_DOUBLE_EQ(other.results[0].score, 25.25);
    EXPECT_EQ(other.results[0].chunk_text, "the keyword snippet");

    // Real text against real text: only a higher score replaces.
    update_best(other, hit(1, 1.0, "weaker"), MatchType::Semantic);
    EXPECT_EQ(other.results[0].chunk_text, "the keyword snippet");
    // 30.0 is compared with the merged score 25.25, not with the 5.0 of the hit that supplied the
    // snippet.
    update_best(other, hit(1, 30.0, "stronger"), MatchType::Semantic);
    EXPECT_EQ(other.results[0].chunk_text, "stronger");
    EXPECT_EQ(other.results[0].match_type, MatchType::Semantic);
}

// A record holds weight, matched and present, in that order. The factor is 0.3 + 0.7 x matched
// weight / present weight, but drops to 0.3 when the heaviest present group is unmatched and heavy
// enough: 3.0 is, 2.9 is not. So weights 1.0 matched and 2.9 unmatched give 0.3 + 0.7 x 1.0 / 3.9,
// about 0.48. Among equal weights the last counts as heaviest, which makes the order of records
// matter. A total weight of 0 yields 1.0 rather than a division by zero.
TEST(HybridRankingTest, CoverageFactorAndRelevance) {
    using R = CoverageRecord;
    struct Case {
        std::vector<R> records;
        double factor;
    };
    const std::vector<Case> cases = {
        {{}, 1.0},
        {{{2.0, false, false}}, 1.0},                    // nothing present
        {{{1.0, true, true}, {2.0, true, true}}, 1.0},   // all matched
        {{{1.0, true, true}, {3.0, false, true}}, 0.3},  // the heaviest unmatched
        {{{1.0, true, true}, {2.9, false, true}}, 0.3 + 0.7 * 1.0 / 3.9},
        {{{3.0, false, true}, {3.0, true, true}}, 0.3 + 0.7 * 0.5},  // last of equal wins
        {{{3.0, true, true}, {3.0, false, true}}, 0.3},
        {{{1.0, true, true}, {9.0, false, false}}, 1.0},  // absent groups ignored
        {{{0.0, false, true}}, 1.0},                      // total weight 0
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_DOUBLE_EQ(coverage_factor(cases[i].records), cases[i].factor) << i;
    }
    EXPECT_EQ(classify_relevance(0.8, 1.0), "high");
    // The bounds belong to the lower class: exactly 0.7 of the top is not "high", and exactly 0.3
    // is not "medium". A top score that is zero or negative, or a NaN score, gives "low".
    EXPECT_EQ(classify_relevance(0.7, 1.0), "medium");
    EXPECT_EQ(classify_relevance(0.3, 1.0), "low");
    EXPECT_EQ(classify_relevance(0.0, 0.0), "low");
    EXPECT_EQ(classify_relevance(1.0, -1.0), "low");
    EXPECT_EQ(classify_relevance(std::nan(""), 1.0), "low");
}

// The hits are canned, but the files are really indexed, because coverage is judged on the stored
// text: the snippets of f.txt and g.txt are identical here. f.txt scores about 1/62 x 0.5 against
// 6/61 for the top, roughly 8 %, and stays because it holds both query words. g.txt holds only
// "alpha" and is cut.
TEST_F(HybridTest, FullyCoveredFileSurvivesTheCut) {
    const std::string old = "2024-06-01T00:00:00+00:00";
    const int64_t top = add("/d/alpha_beta.txt", {"gamma"});
    const int64_t covered = add("/d/f.txt", {"alpha beta"}, "txt", old);
    const int64_t partial = add("/d/g.txt", {"alpha"}, "txt", old);
    must(engine.warm_bm25_cache());
    auto h = [&](int64_t id, const std::string& name) {
        SearchResult r = hit(id, 1.0);
        r.filename = name;
        r.file_path = "/d/" + name;
        // The old date halves the two weaker files' scores, which pushes them well under a quarter
        // of the top.
        r.modified_at = id == top ? kToday : old;
        return r;
    };
    SearchResult name = h(top, "alpha_beta.txt");
    name.score = 50.0;
    name.chunk_text = "File: /d/alpha_beta.txt";
    answer(Channel::FileName, {name});
    answer(Channel::Keyword, {h(top, "alpha_beta.txt"), h(covered, "f.txt"), h(partial, "g.txt")});
    SearchFilters filters;
    filters.raw_query = "alpha beta";
    auto results = must(engine.hybrid_search("alpha beta", 20, filters));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].file_id, top);
    const double txt = file_type_weight("txt", detect_intent("alpha beta"));
    EXPECT_NEAR(results[0].score, 6.0 / 61 * txt, 1e-12);  // its name covers both groups
    EXPECT_EQ(results[1].file_id, covered);
    EXPECT_LT(results[1].score, 0.25 * results[0].score);
    EXPECT_EQ(results[1].relevance, "low");
}

TEST_F(HybridTest, NameClustersThinTheListBeforeTheLimit) {
    Hits hits;
    for (int64_t f = 1; f <= 5; ++f) {
        SearchResult r = hit(f, 10.0 - static_cast<double>(f));
        // The names differ only in one digit, which puts all five files into one name cluster.
        r.filename = "Screenshot 2024-05-01 at 10.00.0" + std::to_string(f) + ".png";
        r.file_path = "/d/" + r.filename;
        r.extension = "png";
        hits.push_back(r);
    }
    hits.push_back(hit(6, 1.0));
    answer(Channel::Keyword, hits);
    auto ids = [](const Hits& results) {
        std::vector<int64_t> out;
        for (const SearchResult& r : results) out.push_back(r.file_id);
        return out;
    };
    // Three of the screenshots' cluster, then the next file; the limit counts what is kept.
    const Hits four = must(engine.hybrid_search("quarterly", 4, {}));
    // Cutting to four before thinning would leave 1, 2, 3 and lose file 6.
    EXPECT_EQ(ids(four), (std::vector<int64_t>{1, 2, 3, 6}));
    // Fusion uses ranks, so file 6 is close to the top despite its raw score of 1.0 against 9.0:
    // before type weights, 1/66 is 92 % of 1/61.
    for (const SearchResult& r : four) EXPECT_EQ(r.relevance, "high") << r.file_id;
    EXPECT_EQ(ids(must(engine.hybrid_search("quarterly", 2, {}))), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(ids(must(engine.hybrid_search("quarterly", 20, {}))),
              (std::vector<int64_t>{1, 2, 3, 6}));
}

// The flag is raised before the search (0) or inside the first, second or third channel (1 to 3);
// -1 is the run without a cancel. With at = 1 the keyword channel runs and raises, and the next
// check stops the other two. With at = 3 all three have run, and the last check still discards
// their hits. This needs replaced channels to run one after another.
TEST_F(HybridTest, CancelAtEachOfTheFourChecks) {
    for (int at = -1; at < 4; ++at) {
        SearchCancel cancel;
        SearchFilters filters;
        // Copies of a SearchCancel share one flag, so raising the copy held by a lambda reaches
        // the search.
        filters.cancel = cancel;
        auto raise_if = [cancel, at](int point) {
            return [cancel, at, point] {
                if (at == point) cancel.raise();
            };
        };
        answer(Channel::Keyword, {hit(1, 1.0)}, raise_if(1));
        answer(Channel::FileName, {hit(2, 10.0, "File: /d/f2.txt")}, raise_if(2));
        answer(Channel::Semantic, {hit(3, 0.5)}, raise_if(3));
        if (at == 0) cancel.raise();
        // The fixture lives through the whole loop, so the counts of the previous round must go.
        calls[0] = calls[1] = calls[2] = 0;
        auto results = engine.hybrid_search("quarterly", 20, filters);
        // A cancelled search is a success with no results, not an error.
        ASSERT_TRUE(results.ok()) << at;
        if (at < 0) {
            EXPECT_EQ(results->size(), 3u);
            continue;
        }
        EXPECT_TRUE(results->empty()) << at;
        // The channels after the check that saw the flag never ran.
        for (int c = 0; c < 3; ++c) EXPECT_EQ(calls[c], c < at ? 1 : 0) << at << " " << c;
    }
}

// The channel's error is passed on unchanged, and no partial list from the other channels is
// returned.
TEST_F(HybridTest, ChannelErrorsEndTheSearch) {
    engine.set_channel(Channel::FileName, [](std::string_view, size_t, const SearchFilters&) {
        return Result<Hits>(Error("no files table"));
    });
    auto r = engine.hybrid_search("quarterly", 20, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no files table");
}

TEST_F(HybridTest, EmptyTextStoreCountsTheKeywordListOnce) {
    const int64_t file = add("/d/notes.txt", {testing_support::words(60, "budget")});
    must(engine.warm_bm25_cache());
    SearchFilters filters;
    filters.raw_query = "budget";
    auto without = must(engine.hybrid_search("budget", 20, filters));
    engine.set_embedder(std::make_shared<FakeQueryEmbedder>(std::vector<float>{1, 0, 0}));
    auto with = must(engine.hybrid_search("budget", 20, filters));
    ASSERT_EQ(with.size(), 1u);
    EXPECT_EQ(with, without);
    EXPECT_EQ(with[0].file_id, file);
    EXPECT_EQ(with[0].match_type, MatchType::Content);
    // Only the keyword rank counts. If the same list were also fused as the semantic channel's
    // answer, the score would be 2.8/61 instead of 1/61.
    EXPECT_NEAR(with[0].score, 1.0 / 61 * file_type_weight("txt", detect_intent("budget")), 1e-12);
    // The pool of the largest limit saturates; nothing is sized by it.
    EXPECT_EQ(must(engine.hybrid_search("budget", SIZE_MAX, filters)), with);
}

TEST_F(HybridTest, OwnChannelsAnswerAlikeBesideTheKeywordChannelAndInTurn) {
    const int64_t notes = add("/d/notes.txt", {testing_support::words(60, "budget")});
    const int64_t plan = add("/d/plans/budget.md", {testing_support::words(50, "travel")}, "md");
    must(engine.warm_bm25_cache());
    SearchFilters filters;
    filters.raw_query = "budget";
    // The baseline must be taken before the vector and the embedder are added, as the ratio at the
    // end divides by it.
    const Hits without_vectors = must(engine.hybrid_search("budget", 20, filters));
    put(store, chunk_id(notes), notes, {1, 0, 0});
    engine.set_embedder(std::make_shared<FakeQueryEmbedder>(std::vector<float>{1, 0, 0}));

    // On this thread the file-name and semantic channels run on the workers; a background
    // thread runs all three in turn.
    const Hits beside = must(engine.hybrid_search("budget", 20, filters));
    std::optional<Result<Hits>> in_turn;
    // Priority belongs to the thread, so a separate one keeps the test's own thread in the normal
    // mode. The join must come before `in_turn` is read, since the lambda writes it by reference.
    std::thread([&] {
        enter_background_priority();
        in_turn = engine.hybrid_search("budget", 20, filters);
    }).join();
    ASSERT_TRUE(in_turn && in_turn->ok());
    EXPECT_EQ(beside, **in_turn);

    // Every channel took part: the keyword and file-name hits, and the vector's rank.
    ASSERT_EQ(beside.size(), 2u);
    ASSERT_NE(find(beside, plan), nullptr);
    EXPECT_EQ(find(beside, plan)->match_type, MatchType::Filename);
    ASSERT_NE(find(beside, notes), nullptr);
    ASSERT_NE(find(without_vectors, notes), nullptr);
    EXPECT_EQ(find(without_vectors, notes)->match_type, MatchType::Content);
    // Keyword rank 1 gives 1/61 and the vector's rank 1 adds 1.8/61, so the score grows 2.8 times.
    // Dividing cancels the type and recency factors common to both.
    EXPECT_NEAR(find(beside, notes)->score / find(without_vectors, notes)->score, 2.8, 1e-9);
    // One timing line for each of the three searches, the background one included.
    EXPECT_EQ(std::count_if(printed.begin(), printed.end(),
                            [](const std::string& l) {
                                return l.starts_with("[Vantorel] Hybrid channels: ");
                            }),
              3);
}

struct ImageChannelTest : HybridTest {
    std::shared_ptr<FakeQueryEmbedder> clip = std::make_shared<FakeQueryEmbedder>();

    void SetUp() override {
        engine.set_clip_embedder(clip);
        engine.set_clip_store(clip_store);
        // The keyword and file-name channels stay silent, so scores come from image ranks alone
        // unless a test answers a channel again.
        for (Channel c : {Channel::Keyword, Channel::FileName}) answer(c, {});
    }
    // An image vector whose cosine with the query (1, 0, 0) is `s`.
    void image(int64_t file, float s) {
        // The vector has length 1, so its dot product with the query is `s` itself: 0.5 gives
        // (0.5, 0.866, 0). `s` must lie within -1 to 1, or the root is NaN.
        put(clip_store, 0, file, {s, std::sqrt(1.0f - s * s), 0.0f});
    }
};

TEST_F(ImageChannelTest, FloorKeptHitsAndMissingFiles) {
    const std::string caption(400, 'c');
    std::vector<int64_t> files;
    for (int i = 0; i < 12; ++i) {
        files.push_back(i == 0 ? add("/d/img0.jpg", {caption, "second"}, "jpg")
                               : add("/d/img" + std::to_string(i) + ".jpg", {}, "jpg"));
    }
    const int64_t below = add("/d/dim.jpg", {}, "jpg");
    // Similarities 0.90, 0.89, ...; the fourth hit's file is gone but keeps its position.
    for (int i = 0; i < 12; ++i)
        image(i == 3 ? 9999 : files[static_cast<size_t>(i)], 0.9f - 0.01f * i);
    image(below, 0.229f);
    const std::string query = "quarterly";
    // Image ranks weigh 6.0 for a visual query and 1.5 otherwise.
    const double weight = detect_intent(query) == QueryIntent::Visual ? 6.0 : 1.5;
    const double type = file_type_weight("jpg", detect_intent(query));

    auto results = must(engine.hybrid_search(query, 20, {}));
    ASSERT_EQ(results.size(), 9u);  // 10 kept hits, one of them without a file
    for (int r = 0; r < 10; ++r) {
        if (r == 3) continue;
        const SearchResult* found = find(results, files[static_cast<size_t>(r)]);
        ASSERT_NE(found, nullptr) << r;
        // `r` counts from 0, so r + 61 is 60 plus the rank. The missing file's place is not closed
        // up: files[4] still gets weight / 65, not weight / 64.
        EXPECT_NEAR(found->score, weight / (r + 61) * type, 1e-12) << r;
        EXPECT_EQ(found->match_type, MatchType::Image);
        EXPECT_EQ(found->file_path, "/d/img" + std::to_string(r) + ".jpg");
    }
    // With similarities 0.80 and 0.79 these are the 11th and 12th hits, beyond the ten that are
    // kept.
    EXPECT_EQ(find(results, files[10]), nullptr);
    EXPECT_EQ(find(results, files[11]), nullptr);
    EXPECT_EQ(find(results, below), nullptr);
    // The first chunk's whole text, else the name.
    EXPECT_EQ(find(results, files[0])->chunk_text, caption);
    EXPECT_EQ(find(results, files[1])->chunk_text, "Image: img1.jpg");

    // A failing image embedder skips the channel.
    clip->fail_with("no model");
    // Unlike a channel that returns an error, this leaves the search successful, here with nothing
    // to show.
    EXPECT_TRUE(must(engine.hybrid_search(query, 20, {})).empty());
}

TEST_F(ImageChannelTest, ImageHitsJoinOtherChannelsAndFilters) {
    const int64_t both = add("/d/both.jpg", {}, "jpg");
    const int64_t png = add("/d/other.png", {}, "png");
    image(both, 0.5f);
    image(png, 0.4f);
    SearchResult keyword = hit(both, 3.0, "keyword text");
    keyword.file_path = "/d/both.jpg";
    keyword.filename = "both.jpg";
    keyword.extension = "jpg";
    answer(Channel::Keyword, {keyword});
    SearchFilters filters;
    // The type filter applies to image hits as well, so the png is left out despite its similarity
    // of 0.4.
    filters.file_types = {"jpg"};
    const std::string query = "quarterly";
    const double weight = detect_intent(query) == QueryIntent::Visual ? 6.0 : 1.5;
    const double type = file_type_weight("jpg", detect_intent(query));
    auto results = must(engine.hybrid_search(query, 20, filters));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].file_id, both);
    EXPECT_EQ(results[0].match_type, MatchType::Content);  // the image hit adds only its rank
    EXPECT_EQ(results[0].chunk_text, "keyword text");
    // The file is first in both lists, so a neutral query gives (1 + 1.5) / 61 before the type
    // weight.
    EXPECT_NEAR(results[0].score, (1.0 / 61 + weight / 61) * type, 1e-12);
}

}  // namespace
}  // namespace vantorel::search
