// The pure steps of a question's context: search text, near-duplicate keys, the thinning of
// the merged hits with the top hit's neighbours, the per-file cap and the excerpt budgets.
#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <string>
#include <vector>

#include "chat/qa_context.h"
#include "chat_fixture.h"

namespace vantorel::chat {
namespace {

using testing::must;

// Makes a hit whose name, path and text follow from its ids. The default text, such as "text of
// 1/0", differs for every file and chunk, so two hits count as near-duplicates only where a test
// passes a text to make them so.
SearchResult hit(int64_t file, int64_t chunk, double score, std::string text = "") {
    SearchResult r;
    r.file_id = file;
    r.chunk_index = chunk;
    r.score = score;
    r.filename = "f" + std::to_string(file) + ".txt";
    r.file_path = "/docs/" + r.filename;
    r.chunk_text = text.empty() ? "text of " + std::to_string(file) + "/" + std::to_string(chunk)
                                : std::move(text);
    return r;
}

// Reduces hits to pairs of file and chunk index. Scores and texts are left out, so tests that care
// about them check them separately.
std::vector<std::pair<int64_t, int64_t>> ids(const std::vector<SearchResult>& hits) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& h : hits) out.emplace_back(h.file_id, h.chunk_index);
    return out;
}

// Chunks 0 .. count-1 of `file`, texts "chunk N", read back by index.
ChunkReader qa_context_chunks_of(int64_t file, int64_t count,
                                 std::vector<int64_t>* asked = nullptr) {
    // The reader captures its arguments by value and can be used after this function returns. The
    // vector behind `asked` is captured as a pointer and has to outlive the reader.
    return [=](int64_t f, std::span<const int64_t> indexes) -> Result<std::vector<ChunkRecord>> {
        if (asked) asked->assign(indexes.begin(), indexes.end());
        std::vector<ChunkRecord> out;
        if (f != file) return out;
        for (int64_t i : indexes) {
            // An index outside the file is skipped without an error, as for a chunk that does not
            // exist. This is how the cases at the ends of a file lose a neighbour.
            if (i < 0 || i >= count) continue;
            ChunkRecord c;
            c.file_id = f;
            c.chunk_index = i;
            c.text = "chunk " + std::to_string(i);
            // Pages count from 1 and chunks from 0, so chunk 4 is given page 5.
            c.source_location = "{\"type\":\"page\",\"value\":" + std::to_string(i + 1) + "}";
            out.push_back(c);
        }
        return out;
    };
}

// A reader that finds nothing. With it no neighbours are inserted, and the tests of merging,
// capping and cutting see the effect of those steps alone.
const ChunkReader kNoChunks = [](int64_t, std::span<const int64_t>) {
    return Result<std::vector<ChunkRecord>>(std::vector<ChunkRecord>{});
};

TEST(QaExpandQuery, PlainQuestionStaysAndDatesAndSynonymsAreAppended) {
    EXPECT_EQ(qa_expand_query("xyzzy plugh frobnicate"), "xyzzy plugh frobnicate");
    // The question stays at the front unchanged and the extra terms follow it: "march 2023" brings
    // in the form 03-2023.
    const std::string dated = qa_expand_query("report from march 2023");
    EXPECT_TRUE(dated.starts_with("report from march 2023")) << dated;
    EXPECT_NE(dated.find("03-2023"), std::string::npos) << dated;
    const std::string synonyms = qa_expand_query("invoice total");
    // The space at the end of the expected prefix proves that something was appended, without
    // tying the test to particular synonyms.
    EXPECT_TRUE(synonyms.starts_with("invoice total ")) << synonyms;
}

TEST(QaDedupeKey, SpacesAreJoinedTextLowerCasedAndCut) {
    struct Case {
        std::string text;
        std::string key;
    };
    // Three long texts fix the cut at 240 characters, not bytes: 240 two-byte letters, 480 bytes
    // in all, are kept whole.
    const std::string long_text(300 * 2, 'x');
    std::string e300;
    for (int i = 0; i < 300; ++i) e300 += "\u00e9";
    std::string e240;
    for (int i = 0; i < 240; ++i) e240 += "\u00e9";
    // A sigma as the 240th character: final before a space, medial inside a word that runs on
    // past the cut; a word of capitals across the cut.
    const std::string alpha239 = "\u0391" + std::string(238, 'a');
    // A run of white space counts as one character towards the cut. In the third case 230 letters
    // and one space leave room for 9 of the 20 capitals. Wide, non-breaking and paragraph
    // separators count as white space too.
    const std::vector<Case> cases = {
        {alpha239 + "\u03a3 more words", "\u03b1" + std::string(238, 'a') + "\u03c2"},
        {alpha239 + "\u03a3\u0391 more", "\u03b1" + std::string(238, 'a') + "\u03c3"},
        {std::string(230, 'a') + "  " + std::string(20, 'B') + " c",
         std::string(230, 'a') + " " + std::string(9, 'b')},
        {"  Hello \t World\n", "hello world"},
        {"\u3000\u00c4rzte\u00a0Stra\u00dfe\u2029", "\u00e4rzte stra\u00dfe"},
        {"\u0130stanbul", "i\u0307stanbul"},           // full mapping: the dot stays
        {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2"},  // final sigma
        {long_text, std::string(240, 'x')},
        {e300, e240},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(qa_dedupe_key(c.text), c.key) << c.text;
}

TEST(PerFileCap, FollowsTheChunkSize) {
    // The values match 1024 divided by the chunk size, rounded down and held between 2 and 8: 300
    // gives 3, 2000 is raised to 2 and 96 is lowered to 8. A size of 0 gives 8 and must not be
    // divided by.
    const std::vector<std::pair<size_t, size_t>> cases = {{96, 8},   {128, 8}, {256, 4}, {512, 2},
                                                          {2000, 2}, {300, 3}, {0, 8}};
    for (auto [words, cap] : cases) EXPECT_EQ(per_file_cap(words), cap) << words;
}

TEST(RefineHits, MergesByIdentityAtTheSemanticPlaceAndDropsNearDuplicates) {
    std::vector<SearchResult> semantic = {hit(1, 0, 0.9), hit(2, 0, 0.8)};
    // File 2 is in both lists and keeps its semantic place and its score of 0.8, not 0.95. The
    // text of file 3 has the same key as the default text of file 1, "text of 1/0", so it is
    // dropped although it is another file.
    std::vector<SearchResult> fused = {hit(2, 0, 0.95), hit(3, 0, 0.7, "Text OF  1/0"),
                                       hit(4, 0, 0.6)};
    auto out = must(refine_hits(semantic, fused, {}, kNoChunks, 96));
    EXPECT_EQ(ids(out), (std::vector<std::pair<int64_t, int64_t>>{{1, 0}, {2, 0}, {4, 0}}));
    EXPECT_DOUBLE_EQ(out[1].score, 0.8);
}

TEST(RefineHits, RerankStepOrdersAndItsFailureIsTheError) {
    // Reversing is an order that no earlier step would produce, so file 2 in front shows that the
    // result of the step is used.
    RerankStep reverse = [](std::vector<SearchResult> hits) -> Result<std::vector<SearchResult>> {
        std::reverse(hits.begin(), hits.end());
        return hits;
    };
    auto out = must(refine_hits({hit(1, 0, 0.9), hit(2, 0, 0.8)}, {}, reverse, kNoChunks, 96));
    EXPECT_EQ(out.front().file_id, 2);
    RerankStep failing = [](std::vector<SearchResult>) -> Result<std::vector<SearchResult>> {
        // The message of the step is passed on unchanged. A rerank failure fails the whole
        // refinement, unlike a failed chunk read.
        return Error("rerank join: worker gone");
    };
    auto failed = refine_hits({hit(1, 0, 0.9)}, {}, failing, kNoChunks, 96);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "rerank join: worker gone");
    // Nothing found: the step is never asked.
    EXPECT_TRUE(must(refine_hits({}, {}, failing, kNoChunks, 96)).empty());
}

TEST(RefineHits, CapsHitsPerFileByChunkSize) {
    std::vector<SearchResult> semantic;
    // Twelve chunks of one file exceed every cap tried here. Their scores run from 0.90 down to
    // 0.79, so the score floor removes none of them.
    for (int i = 0; i < 12; ++i) semantic.push_back(hit(7, i + 10, 0.9 - i * 0.01));
    semantic.push_back(hit(8, 0, 0.2));
    // The hit of file 8 has its own allowance, so the sizes are the cap plus one: 8 + 1, 4 + 1 and
    // 2 + 1.
    EXPECT_EQ(must(refine_hits(semantic, {}, {}, kNoChunks, 96)).size(), 9u);
    EXPECT_EQ(must(refine_hits(semantic, {}, {}, kNoChunks, 256)).size(), 5u);
    EXPECT_EQ(must(refine_hits(semantic, {}, {}, kNoChunks, 512)).size(), 3u);
}

TEST(RefineHits, KeepsTheFirstFiveAndThenScoresFromTheFloorUpToSeventeen) {
    std::vector<SearchResult> semantic;
    // Every hit is in a file of its own, which keeps the per-file cap out of this test.
    for (int i = 0; i < 5; ++i) semantic.push_back(hit(100 + i, 0, 0.01));
    // At the sixth place the floor applies: 0.049 is dropped, and 0.05 is just enough to stay.
    semantic.push_back(hit(200, 0, 0.049));
    for (int i = 0; i < 20; ++i) semantic.push_back(hit(300 + i, 0, 0.05));
    auto out = must(refine_hits(semantic, {}, {}, kNoChunks, 96));
    // Five hits are kept whatever their score, and twelve of the twenty at the floor fill the list
    // up to 17, so the last one is file 311.
    ASSERT_EQ(out.size(), 17u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i].file_id, 100 + i);
    EXPECT_EQ(out[5].file_id, 300);
    EXPECT_EQ(out[16].file_id, 311);
}

TEST(RefineHits, InsertsTheTopHitsFirstChunkAndNeighboursAfterIt) {
    struct Case {
        const char* name;
        int64_t top_chunk;
        int64_t file_chunks;
        std::vector<SearchResult> rest;
        std::vector<std::pair<int64_t, int64_t>> expect;
    };
    // The additions follow the top hit by rising index: for chunk 5 these are 0, 4 and 6. Where
    // chunk 0 is also the previous chunk, it is added once. A chunk already listed keeps its own
    // place, and "CHUNK  6" in another file keeps chunk 6 out because their keys are equal.
    const std::vector<Case> cases = {
        {"top at 0", 0, 3, {hit(9, 0, 0.5)}, {{1, 0}, {1, 1}, {9, 0}}},
        {"top at 1", 1, 3, {hit(9, 0, 0.5)}, {{1, 1}, {1, 0}, {1, 2}, {9, 0}}},
        {"top at 5", 5, 8, {hit(9, 0, 0.5)}, {{1, 5}, {1, 0}, {1, 4}, {1, 6}, {9, 0}}},
        {"one chunk", 0, 1, {hit(9, 0, 0.5)}, {{1, 0}, {9, 0}}},
        {"already listed", 5, 8, {hit(1, 4, 0.5)}, {{1, 5}, {1, 0}, {1, 6}, {1, 4}}},
        {"same text listed", 5, 8, {hit(9, 0, 0.5, "CHUNK  6")}, {{1, 5}, {1, 0}, {1, 4}, {9, 0}}},
        {"shorter list", 5, 8, {}, {{1, 5}, {1, 0}, {1, 4}, {1, 6}}},
    };
    for (const auto& c : cases) {
        std::vector<SearchResult> semantic = {hit(1, c.top_chunk, 0.9)};
        semantic.insert(semantic.end(), c.rest.begin(), c.rest.end());
        // The top hit carries the default text, not "chunk N", so its own text cannot make a
        // neighbour look like a duplicate.
        auto out = must(refine_hits(semantic, {}, {}, qa_context_chunks_of(1, c.file_chunks), 96));
        EXPECT_EQ(ids(out), c.expect) << c.name;
    }
    // A neighbour is the top hit with the chunk's text, index and location.
    auto out = must(refine_hits({hit(1, 5, 0.9)}, {}, {}, qa_context_chunks_of(1, 8), 96));
    // Place 2 holds the chunk before the top hit, after the top hit and chunk 0. Text and location
    // come from the chunk that was read, while score and file name are those of the top hit.
    EXPECT_EQ(out[2].chunk_text, "chunk 4");
    EXPECT_EQ(out[2].source_location, "{\"type\":\"page\",\"value\":5}");
    EXPECT_DOUBLE_EQ(out[2].score, 0.9);
    EXPECT_EQ(out[2].filename, "f1.txt");
}

// Adding one to the largest index or taking one from the smallest would overflow a signed integer,
// which C++ leaves undefined. The neighbour on that side has to be left out before it is computed.
TEST(RefineHits, ATopHitAtTheEndsOfTheIndexRangeAsksForNoNeighbourPastThem) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // A reader that hands back every chunk asked for and a stray one beside them.
    std::vector<int64_t> asked;
    ChunkReader generous =
        [&](int64_t f, std::span<const int64_t> indexes) -> Result<std::vector<ChunkRecord>> {
        asked.assign(indexes.begin(), indexes.end());
        std::vector<ChunkRecord> out;
        for (int64_t i : indexes) {
            ChunkRecord c;
            c.file_id = f;
            c.chunk_index = i;
            c.text = "chunk " + std::to_string(i);
            out.push_back(c);
        }
        // Chunk 7 was not asked for. Its absence from the lists below shows that the refinement
        // picks the wanted indexes itself and does not insert whatever the reader returns.
        ChunkRecord stray;
        stray.file_id = f;
        stray.chunk_index = 7;
        stray.text = "stray";
        out.push_back(stray);
        return out;
    };
    auto high = must(refine_hits({hit(1, kMax, 0.9)}, {}, {}, generous, 96));
    EXPECT_EQ(asked, (std::vector<int64_t>{0, kMax - 1}));
    EXPECT_EQ(ids(high),
              (std::vector<std::pair<int64_t, int64_t>>{{1, kMax}, {1, 0}, {1, kMax - 1}}));
    auto low = must(refine_hits({hit(1, kMin, 0.9)}, {}, {}, generous, 96));
    // The request is in rising order, and the insertion follows it. With a negative top index the
    // next chunk therefore comes before chunk 0.
    EXPECT_EQ(asked, (std::vector<int64_t>{kMin + 1, 0}));
    EXPECT_EQ(ids(low),
              (std::vector<std::pair<int64_t, int64_t>>{{1, kMin}, {1, kMin + 1}, {1, 0}}));
}

TEST(RefineHits, AFailedChunkReadLeavesTheNeighboursOut) {
    ChunkReader failing = [](int64_t, std::span<const int64_t>) {
        return Result<std::vector<ChunkRecord>>(Error("disk I/O error"));
    };
    // Neighbours are an addition, so a failure to read them is not an error of the question: the
    // hits already found are returned as they were.
    auto out = must(refine_hits({hit(1, 5, 0.9), hit(2, 0, 0.8)}, {}, {}, failing, 96));
    EXPECT_EQ(ids(out), (std::vector<std::pair<int64_t, int64_t>>{{1, 5}, {2, 0}}));
}

struct DatabaseReader : testing::ChatFixture {};

TEST_F(DatabaseReader, ReadsOnlyTheNeighbourCandidates) {
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) texts.push_back("part " + std::to_string(i));
    const int64_t file = add("/docs/long.txt", texts);
    // These are the candidates for a top hit at chunk 20: the first chunk and the two on either
    // side. The other 37 chunks of the file must not come back.
    const std::vector<int64_t> wanted = {0, 19, 21};
    auto chunks = must(database_chunk_reader(db)(file, wanted));
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].text, "part 0");
    EXPECT_EQ(chunks[1].text, "part 19");
    EXPECT_EQ(chunks[2].text, "part 21");
    // Through the thinning, the same list as a reader of the whole file would give.
    SearchResult top = hit(file, 20, 0.9, "part 20");
    auto out = must(refine_hits({top}, {}, {}, database_chunk_reader(db), 96));
    EXPECT_EQ(ids(out), (std::vector<std::pair<int64_t, int64_t>>{
                            {file, 20}, {file, 0}, {file, 19}, {file, 21}}));
}

TEST(QaBuildChunks, BudgetsCutsOnCharactersAndDates) {
    struct Case {
        size_t hits;
        size_t budget;
    };
    // The budgets match 14,000 characters shared among the hits and held between 800 and 2,000:
    // one hit gets 2,000, eight get 1,750, seventeen get 823 after rounding down, and twenty get
    // 800 where an equal share would be 700.
    for (const Case c : {Case{1, 2000}, Case{8, 1750}, Case{17, 823}, Case{20, 800}}) {
        std::vector<SearchResult> hits;
        for (size_t i = 0; i < c.hits; ++i) {
            // The text is 3,000 characters, longer than the largest budget, so it is cut in all
            // four cases.
            SearchResult h = hit(static_cast<int64_t>(i + 1), 0, 0.5, std::string(3000, 'a'));
            h.modified_at = "2024-02-29T08:00:00+00:00";
            hits.push_back(h);
        }
        auto excerpts = qa_build_chunks(hits);
        ASSERT_EQ(excerpts.size(), c.hits);
        // The header shows just the day of the timestamp. It is added on top of the budget and
        // does not shorten the quoted text.
        const std::string header = "(file modified 2024-02-29) ";
        for (size_t i = 0; i < c.hits; ++i) {
            // Citations count from 1 in the order of the hits, so excerpt and hit can be matched
            // by position.
            EXPECT_EQ(excerpts[i].citation, i + 1);
            EXPECT_EQ(excerpts[i].file_name, hits[i].filename);
            EXPECT_TRUE(excerpts[i].text.starts_with(header + "A"));
            // The 3 is the size in bytes of the ellipsis in UTF-8, which also comes on top of the
            // budget.
            EXPECT_EQ(excerpts[i].text.size(), header.size() + c.budget + 3) << c.hits;
            EXPECT_TRUE(excerpts[i].text.ends_with("a\u2026"));
        }
    }
    // A two-byte character across the budget is left out whole; no date, no header.
    std::string text = "B";
    for (int i = 0; i < 1500; ++i) text += "\u00e9";
    SearchResult h = hit(1, 0, 0.5, text);
    auto excerpts = qa_build_chunks(std::vector<SearchResult>{h});
    EXPECT_EQ(excerpts[0].text.size(), 1999u + 3);
    EXPECT_TRUE(excerpts[0].text.ends_with("\u00e9\u2026"));
    EXPECT_TRUE(excerpts[0].text.starts_with("B\u00e9"));
    // Text that cleaning empties is quoted raw.
    SearchResult only_label = hit(2, 0, 0.5, "File: x.txt");
    EXPECT_EQ(qa_build_chunks(std::vector<SearchResult>{only_label})[0].text, "File: x.txt");
}

TEST(PinnedNames, EachFileOnceAndNoneWithoutPins) {
    std::vector<SearchResult> hits = {hit(1, 0, 1), hit(2, 0, 1), hit(1, 1, 1)};
    // File 1 has two hits but is named once, at the place of its first hit. Without pins the list
    // is empty even though there are hits.
    EXPECT_EQ(pinned_names(hits, true), (std::vector<std::string>{"f1.txt", "f2.txt"}));
    EXPECT_TRUE(pinned_names(hits, false).empty());
}

}  // namespace
}  // namespace vantorel::chat
