/*
 * Checks how a list of search hits is reduced for display: first to one result per file, then to a
 * limited number of files with nearly the same name. Small hand-made lists pin down the rules for
 * scores, order, junk files and name keys. A last test builds random rows and uses those two
 * steps, followed by a cut, as the reference for `collapse_row_hits`, which must reach the same
 * list straight from the rows.
 */
#include "search/result_dedupe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "search/type_weights.h"

using namespace vantorel::search;
using ::testing::ElementsAre;

namespace {

// Chunk number and text are derived from the score, so a test can tell from a result's content
// which hit it was taken from: a score of 0.9 gives chunk 90 with the text "chunk 90". Without a
// name, the file is called after its id, so different files get different names.
SearchResult result_dedupe_hit(int64_t file, double score,
                               std::optional<std::string> location = std::nullopt,
                               std::string name = "") {
    SearchResult r;
    r.file_id = file;
    r.filename = name.empty() ? "file" + std::to_string(file) + ".txt" : name;
    r.file_path = "/home/u/" + r.filename;
    r.score = score;
    r.chunk_index = static_cast<int64_t>(score * 100);
    r.chunk_text = "chunk " + std::to_string(r.chunk_index);
    r.source_location = std::move(location);
    return r;
}

std::vector<double> scores(const std::vector<SearchResult>& rs) {
    std::vector<double> out;
    for (const auto& r : rs) out.push_back(r.score);
    return out;
}

TEST(DedupeByFileTest, OneResultPerFileWithItsBestHit) {
    const std::string p1 = R"({"type":"page","value":1})";
    const std::string p2 = R"({"type":"page","value":2})";
    // File 1 has three hits, with 0.9 ahead of 0.7 and 0.8, so its result keeps the first hit's
    // content, while the count and the locations still cover all three.
    const auto out = dedupe_by_file({result_dedupe_hit(1, 0.9, p1), result_dedupe_hit(2, 0.85),
                                     result_dedupe_hit(1, 0.7, p2), result_dedupe_hit(1, 0.8, p1),
                                     result_dedupe_hit(3, 0.5)});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].file_id, 1);
    EXPECT_EQ(out[0].score, 0.9);
    EXPECT_EQ(out[0].chunk_index, 90);  // the first hit's content
    EXPECT_EQ(out[0].matching_chunk_count, 3u);
    // Every hit's location in input order, repeats of one page included.
    EXPECT_THAT(out[0].matching_locations, ElementsAre(p1, p2, p1));
    EXPECT_EQ(out[1].matching_chunk_count, 1u);
    // A hit without a location adds to the count but puts no empty entry in the list, so the two
    // lengths may differ.
    EXPECT_TRUE(out[1].matching_locations.empty());
    EXPECT_TRUE(dedupe_by_file({}).empty());
}

// A later hit takes over a file's content only when its score is strictly higher. On a tie the
// earlier hit stays.
TEST(DedupeByFileTest, EqualScoresKeepTheFirstHigherScoresReplaceInPlace) {
    SearchResult first = result_dedupe_hit(1, 0.5);
    first.chunk_text = "first";
    SearchResult second = result_dedupe_hit(1, 0.5);
    second.chunk_text = "second";
    EXPECT_EQ(dedupe_by_file({first, second})[0].chunk_text, "first");

    // Without junk the order is that of first appearance, even when a later hit raised a
    // file's score above the one before it.
    const auto out = dedupe_by_file(
        {result_dedupe_hit(1, 0.6), result_dedupe_hit(2, 0.5), result_dedupe_hit(2, 0.9)});
    // File 2 rises from 0.5 to 0.9 but keeps its second place behind 0.6, so the output need not
    // be in descending order when no junk file is present.
    EXPECT_THAT(scores(out), ElementsAre(0.6, 0.9));
    EXPECT_EQ(out[1].file_id, 2);
}

TEST(DedupeByFileTest, JunkIsDampedAndTheListResorted) {
    SearchResult junk = result_dedupe_hit(1, 1.0, std::nullopt, "app.min.js");
    const auto out = dedupe_by_file(
        {junk, result_dedupe_hit(2, 0.5), result_dedupe_hit(3, 0.2), result_dedupe_hit(4, 0.1)});
    // The junk file's 1.0 is multiplied by 0.15, which moves it from first place to third, between
    // 0.2 and 0.1.
    EXPECT_THAT(scores(out), ElementsAre(0.5, 0.2, 0.15, 0.1));
    EXPECT_EQ(out[2].file_id, 1);

    // The origins follow the results through the re-sort and name the hit whose content each
    // holds (a later, higher hit of file 2 here).
    std::vector<size_t> origins;
    const auto traced = dedupe_by_file({junk, result_dedupe_hit(2, 0.5), result_dedupe_hit(3, 0.2),
                                        result_dedupe_hit(2, 0.7), result_dedupe_hit(3, 0.1)},
                                       &origins);
    ASSERT_EQ(traced.size(), 3u);
    // Origins are positions in the input list. File 2 is represented by its 0.7 hit at position 3,
    // file 3 by its 0.2 hit at position 2, as the later 0.1 is lower, and the damped junk file by
    // position 0.
    EXPECT_THAT(origins, ElementsAre(3, 2, 0));
    EXPECT_EQ(traced[0].chunk_text, "chunk 70");

    // A NaN score sorts last instead of breaking the sort.
    const auto odd =
        dedupe_by_file({junk, result_dedupe_hit(2, std::nan("")), result_dedupe_hit(3, 0.5)});
    // The junk file is in this list to trigger the re-sort. Its damped 0.15 still comes before the
    // NaN, which has no order against other numbers and so needs a rule of its own in the
    // comparison.
    EXPECT_EQ(odd[0].file_id, 3);
    EXPECT_EQ(odd[1].file_id, 1);
    EXPECT_EQ(odd[2].file_id, 2);
}

// The key is the lowercased name without its last extension, cut further at a second "$" or at "
// at ". Names with equal keys count as one cluster, so a change to a row here changes which files
// are grouped. A name whose only dot comes first, such as ".bashrc", has an empty key.
TEST(ClusterKeyTest, Table) {
    struct Row {
        const char* name;
        const char* key;
    };
    const Row rows[] = {
        {"Screenshot 2024-05-01 at 10.00.01.png", "screenshot 2024-05-01"},
        {"Report.txt", "report"},
        {"Makefile", "makefile"},
        {".bashrc", ""},
        {"a$b$c.txt", "a$b"},
        {"a$b at c.txt", "a$b"},  // a single "$" falls through to the " at " rule
        {"Meeting AT noon.doc", "meeting"},
        {"archive.tar.gz", "archive.tar"},
        {"ÄRGER.md", "ärger"},
    };
    for (const Row& r : rows) EXPECT_EQ(cluster_key(r.name), r.key) << r.name;
}

TEST(ClusterDedupeTest, AtMostLimitPerKeyInOrder) {
    std::vector<SearchResult> shots;
    for (const char* time : {"10.00.01", "11.30.12", "12.00.00", "13.15.59"})
        shots.push_back(
            result_dedupe_hit(static_cast<int64_t>(shots.size()) + 1, 1.0, std::nullopt,
                              std::string("Screenshot 2024-05-01 at ") + time + ".png"));
    shots.push_back(
        result_dedupe_hit(9, 0.5, std::nullopt, "Screenshot 2024-05-02 at 09.00.00.png"));
    // The first four names share the key "screenshot 2024-05-01", so the fourth is dropped at a
    // limit of three. File 9 is from another day, has its own key and stays.
    auto kept = cluster_dedupe(shots, 3);
    std::vector<int64_t> ids;
    for (const auto& r : kept) ids.push_back(r.file_id);
    EXPECT_THAT(ids, ElementsAre(1, 2, 3, 9));

    std::vector<SearchResult> reports = {result_dedupe_hit(1, 1, std::nullopt, "report.pdf"),
                                         result_dedupe_hit(2, 1, std::nullopt, "other.pdf"),
                                         result_dedupe_hit(3, 1, std::nullopt, "report.docx"),
                                         result_dedupe_hit(4, 1, std::nullopt, "Report.txt"),
                                         result_dedupe_hit(5, 1, std::nullopt, "report.md")};
    ids.clear();
    for (const auto& r : cluster_dedupe(reports, 3)) ids.push_back(r.file_id);
    // Files 1, 3, 4 and 5 share the key "report" whatever their extension or case. File 5 is the
    // fourth of them and goes, while "other.pdf" keeps its place in between.
    EXPECT_THAT(ids, ElementsAre(1, 2, 3, 4));

    // A limit of zero turns clustering off instead of dropping everything. With a limit of one,
    // "report.pdf" and "other.pdf" remain.
    EXPECT_EQ(cluster_dedupe(reports, 0).size(), 5u);
    EXPECT_EQ(cluster_dedupe(reports, 1).size(), 2u);
    EXPECT_TRUE(cluster_dedupe({}, 3).empty());
}

// The rows-only collapse gives what making every hit's result and handing the list to
// `dedupe_by_file`, `cluster_dedupe` and a cut would: over random lists with repeated files,
// equal scores, junk files (whose damping re-sorts the list), near-identical names, locations,
// and each switch of file de-duplication and clustering.
TEST(CollapseRowHitsTest, SameAsDedupeThenClusterThenCut) {
    // The fixed seed makes each run see the same lists, so the round named in a failure trace can
    // be reproduced.
    std::mt19937 rng(5);
    const std::vector<std::string> names = {"report_v1.txt", "report_v2.txt", "report_v3.txt",
                                            "report_v4.txt", "notes.md",      "Thumbs.db",
                                            "a.lnk",         "plan.txt",      "data.csv"};
    for (int round = 0; round < 200; ++round) {
        // The hits below hold pointers into `files` and `chunks`, so both vectors get their full
        // size first and must not grow afterwards. With 40 hits over 12 files, repeated files are
        // certain.
        std::vector<vantorel::FileRecord> files(12);
        for (size_t f = 0; f < files.size(); ++f) {
            files[f].id = static_cast<int64_t>(f + 1);
            files[f].filename = names[rng() % names.size()];
            files[f].path = (rng() % 5 == 0 ? "/p/node_modules/" : "/p/") + files[f].filename;
            files[f].extension = "txt";
        }
        std::vector<vantorel::ChunkRecord> chunks(40);
        std::vector<RowHit> hits;
        for (size_t c = 0; c < chunks.size(); ++c) {
            chunks[c].chunk_index = static_cast<int64_t>(c);
            if (rng() % 3 == 0) chunks[c].source_location = "page " + std::to_string(c);
            const double score = static_cast<double>(rng() % 8) / 4.0;  // equal scores often
            hits.push_back({&files[rng() % files.size()], &chunks[c], score});
        }
        // Hits are ordered best first, and the stable sort leaves equal scores in chunk order, so
        // ties have one defined order that both ways of collapsing start from.
        std::stable_sort(hits.begin(), hits.end(),
                         [](const RowHit& a, const RowHit& b) { return a.score > b.score; });
        for (const bool by_file : {true, false}) {
            for (const size_t per_cluster : {0u, 1u, 3u}) {
                for (const size_t limit : {0u, 3u, 20u}) {
                    SCOPED_TRACE("round " + std::to_string(round) + (by_file ? ", by file" : "") +
                                 ", per cluster " + std::to_string(per_cluster) + ", limit " +
                                 std::to_string(limit));
                    std::vector<SearchResult> made;
                    for (const RowHit& h : hits) {
                        SearchResult& r = made.emplace_back(result_for_file(*h.file));
                        r.chunk_index = h.chunk->chunk_index;
                        r.source_location = h.chunk->source_location;
                        r.relevance = "medium";
                        r.score = h.score;
                        r.match_type = MatchType::Content;
                        r.matching_chunk_count = 1;
                    }
                    // The reference runs the steps in their required order: files, then clusters,
                    // then the cut. Cutting earlier could lose results that move up once
                    // duplicates are gone. `made` is rebuilt for each combination because the
                    // by-file branch moves it away.
                    std::vector<SearchResult> expected = cluster_dedupe(
                        by_file ? dedupe_by_file(std::move(made)) : made, per_cluster);
                    // Here zero means an empty list, unlike the cluster limit, where zero means no
                    // limit.
                    if (expected.size() > limit) expected.resize(limit);
                    std::vector<size_t> shown;
                    const std::vector<SearchResult> got = collapse_row_hits(
                        hits, by_file,
                        [](const vantorel::FileRecord& f) {
                            return is_junk_file(f.path, f.filename);
                        },
                        per_cluster, limit, MatchType::Content, shown);
                    ASSERT_EQ(got.size(), expected.size());
                    ASSERT_EQ(shown.size(), got.size());
                    for (size_t i = 0; i < got.size(); ++i) {
                        EXPECT_EQ(got[i].file_id, expected[i].file_id) << i;
                        EXPECT_EQ(got[i].chunk_index, expected[i].chunk_index) << i;
                        EXPECT_EQ(got[i].score, expected[i].score) << i;
                        EXPECT_EQ(got[i].source_location, expected[i].source_location) << i;
                        EXPECT_EQ(got[i].matching_chunk_count, expected[i].matching_chunk_count);
                        EXPECT_EQ(got[i].matching_locations, expected[i].matching_locations);
                        EXPECT_EQ(got[i].filename, expected[i].filename) << i;
                        EXPECT_EQ(got[i].relevance, "medium");
                        // `shown` holds, for each result, the position in `hits` of the row it was
                        // made from, so a caller can go back to that row's chunk.
                        EXPECT_EQ(hits[shown[i]].chunk->chunk_index, got[i].chunk_index) << i;
                    }
                }
            }
        }
    }
}

}  // namespace
