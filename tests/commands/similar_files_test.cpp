// The read-only commands beside the search: files like a given one (content similarity from
// the text vectors, plus closeness of extension, size, folder and date), the values of a
// metadata field for the filter pickers, and the page of recently indexed files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_harness.h"
#include "sched/app_mode.h"
#include "support/dev_tool.h"

namespace vantorel {
namespace {

using testing::CommandHarness;

// With one nonzero entry, similarities can be worked out by hand: the same axis and sign give
// cosine 1, sign -1 gives -1. The index is unchecked, so i has to be below
// ml::kTextVectorDimension.
std::vector<float> axis(size_t i, float sign = 1.0f) {
    std::vector<float> v(ml::kTextVectorDimension, 0.0f);
    v[i] = sign;
    return v;
}

struct Row {
    std::string path;
    std::string extension;
    int64_t size;
    std::string modified_at;
};

// A file row with one chunk, and the chunk's vector when one is given.
int64_t similar_files_add_file(const CommandHarness& h, const Row& row,
                               std::optional<std::vector<float>> vector,
                               std::optional<std::string> metadata = std::nullopt) {
    FileRecord f;
    f.path = row.path;
    // Both separators count, so \docs\a\near.pdf gives near.pdf. A path without one gives npos,
    // and npos + 1 wraps to 0, which keeps the whole path.
    f.filename = row.path.substr(row.path.find_last_of("/\\") + 1);
    f.extension = row.extension;
    f.size_bytes = row.size;
    f.modified_at = row.modified_at;
    f.indexed_at = "2024-06-01T00:00:00+00:00";
    f.metadata_json = std::move(metadata);
    ChunkRecord c;
    c.text = "text of " + f.filename;
    c.created_at = f.indexed_at;
    auto id = h.db().insert_file_with_chunks(f, {c});
    EXPECT_TRUE(id.ok());
    if (!id.ok()) return 0;
    // Rows and vectors live in separate stores, tied by the file id in the second place. The first
    // number is ten times that id and stays distinct, because a file gets at most one vector here.
    if (vector) h.state().vector_store->lock()->entries.push_back({*id * 10, *id, *vector});
    return *id;
}

// A failed call is recorded as a test failure before it turns into an empty list, so a caller that
// expects "[]" can't mistake an error for it.
Json similar(CommandHarness& h, int64_t id, Json top_k) {
    auto r = h.call("find_similar_files", {{"fileId", id}, {"topK", std::move(top_k)}});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Json::array();
}

TEST(SimilarFiles, BadArgumentsAndOtherWindowsAreRefused) {
    CommandHarness h;
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    // Each case has one wrong value, so the error names just that argument. The -1 is an integer
    // but lies outside u64, hence "invalid value" where the others say "invalid type".
    const Case cases[] = {
        {"find_similar_files",
         {{"fileId", "x"}, {"topK", 5}},
         testing::invalid_arg_text("find_similar_files", "fileId",
                                   "invalid type: string \"x\", expected i64")},
        {"find_similar_files",
         {{"fileId", 1}, {"topK", -1}},
         testing::invalid_arg_text("find_similar_files", "topK",
                                   "invalid value: integer `-1`, expected u64")},
        {"get_recent_files",
         {{"limit", 1.5}},
         testing::invalid_arg_text("get_recent_files", "limit",
                                   "invalid type: floating point `1.5`, expected i64")},
        {"get_distinct_metadata_values",
         {{"field", 3}},
         testing::invalid_arg_text("get_distinct_metadata_values", "field",
                                   "invalid type: integer `3`, expected a string")},
        {"find_all_duplicates",
         {{"threshold", "high"}},
         testing::invalid_arg_text("find_all_duplicates", "threshold",
                                   "invalid type: string \"high\", expected f32")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(h.text(c.command, c.args), c.error);
    }
    for (const char* command :
         {"find_similar_files", "get_recent_files", "get_distinct_metadata_values",
          "find_duplicates", "find_all_duplicates"}) {
        // The arguments are empty, yet the refusal is about the window and not about a missing
        // fileId, so the grant has to be checked before the arguments.
        EXPECT_EQ(h.text(command, Json::object(), "other"),
                  std::string("error: ") + command + " not allowed on window other");
    }
}

TEST(SimilarFiles, ContentSimilarityWithTheClosenessTermsInTheirOrder) {
    CommandHarness h;
    const std::string day = "2024-01-01T00:00:00+00:00";
    const int64_t source =
        similar_files_add_file(h, {"/docs/a/source.PDF", "PDF", 1000, day}, axis(0));
    // Each the source's direction (similarity 1) unless said otherwise; by hand:
    // 0.86 s + 0.05 same extension + 0.03 (1 - size gap) + 0.04 shared pieces + 0.02 date.
    const int64_t near =
        similar_files_add_file(h, {"\\docs\\a\\near.pdf", "pdf", 1000, day}, axis(0));
    // Half the size leaves 0.03 * 0.5, and the pieces "" and "docs" are two of the source's four.
    // The date is 400 days later, and the expected score has no date term at that distance.
    const int64_t far = similar_files_add_file(
        h, {"/docs/b/far.docx", "docx", 500, "2025-02-04T00:00:00+00:00"}, axis(0));
    // Twice the size scores like half the size, as the gap is taken against the larger file: 1000
    // / 2000 = 0.5. An empty date adds nothing.
    const int64_t undated =
        similar_files_add_file(h, {"/other/undated.pdf", "pdf", 2000, ""}, axis(0));
    // An unreadable date counts like an empty one, so this ties with undated.pdf at 0.86 + 0.05 +
    // 0.015 + 0.01 = 0.935.
    const int64_t tied =
        similar_files_add_file(h, {"/other/tied.pdf", "pdf", 2000, "not a date"}, axis(0));
    const int64_t opposite =
        similar_files_add_file(h, {"/x.txt", "txt", 1000, day}, axis(0, -1.0f));
    // Without a vector this file is no hit, although its extension, size, folder and date match
    // the source.
    similar_files_add_file(h, {"/docs/a/keyword_only.pdf", "pdf", 1000, day}, std::nullopt);

    const Json out = similar(h, source, 10);
    struct Expected {
        int64_t id;
        double score;
    };
    // Best first. near.pdf reaches 0.99: "", "docs" and "a" are three of four pieces, with
    // backslashes split like slashes and PDF equal to pdf. The tied files come in the order they
    // were added, and the source itself is left out.
    const Expected expected[] = {
        {near, 0.86 + 0.05 + 0.03 + 0.04 * 3 / 4 + 0.02},
        {undated, 0.86 + 0.05 + 0.03 * 0.5 + 0.04 * 1 / 4},
        {tied, 0.86 + 0.05 + 0.03 * 0.5 + 0.04 * 1 / 4},
        {far, 0.86 + 0.03 * 0.5 + 0.04 * 2 / 4},
        {opposite, 0.03 + 0.04 * 1 / 4 + 0.02},  // every hit negative: similarity 0
    };
    ASSERT_EQ(out.size(), std::size(expected)) << dump_json(out);
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i]["file_id"], expected[i].id);
        EXPECT_NEAR(out[i]["score"].get<double>(), expected[i].score, 1e-6);
    }
    EXPECT_EQ(
        testing::json_keys(out[0]),
        (std::vector<std::string>{"chunk_text", "extension", "file_id", "file_path", "filename",
                                  "match_type", "modified_at", "score", "size_bytes"}));
    EXPECT_EQ(out[0]["chunk_text"], "");
    EXPECT_EQ(out[0]["match_type"], "similar");
    EXPECT_EQ(out[0]["file_path"], "\\docs\\a\\near.pdf");
    // The cut keeps the best.
    const Json two = similar(h, source, 2);
    ASSERT_EQ(two.size(), 2u);
    // The cut falls between the two tied files, and the one added first stays.
    EXPECT_EQ(two[1]["file_id"], undated);
}

TEST(SimilarFiles, NothingToCompareGivesAnEmptyList) {
    CommandHarness h;
    const std::string day = "2024-01-01T00:00:00+00:00";
    const int64_t source = similar_files_add_file(h, {"/d/s.txt", "txt", 10, day}, axis(1));
    const int64_t keyword_only =
        similar_files_add_file(h, {"/d/k.txt", "txt", 10, day}, std::nullopt);
    similar_files_add_file(h, {"/d/o.txt", "txt", 10, day}, axis(1));
    EXPECT_EQ(dump_json(similar(h, source, 0)), "[]");
    EXPECT_EQ(dump_json(similar(h, keyword_only, 5)), "[]");
    EXPECT_EQ(dump_json(similar(h, 987654, 5)), "[]");
    // The same store does give a hit here, o.txt, so the empty lists above come from the zero
    // limit, the missing vector and the unknown id, not from an empty store.
    EXPECT_EQ(similar(h, source, 5).size(), 1u);
    h.state().app_mode.exchange(AppMode::Gaming);
    EXPECT_EQ(h.text("find_similar_files", {{"fileId", source}, {"topK", 5}}),
              "error: mode_blocked:gaming");
}

// 1,100 files, all like the source, written in one statement each.
void add_many(const CommandHarness& h, int n) {
    // The query counts i from 1 to n and makes one row per number. The seconds cycle with i % 60,
    // so for n = 1100 each indexed_at is shared by 18 or 19 files. A failed ASSERT leaves just
    // this function, not the calling test.
    ASSERT_TRUE(h.db()
                    .execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                             "i < ?) INSERT INTO files (path, filename, extension, size_bytes, "
                             "modified_at, indexed_at, chunk_count) SELECT '/many/f' || i || "
                             "'.txt', 'f' || i || '.txt', 'txt', 10, '', "
                             "printf('2020-01-01T00:00:%02d+00:00', i % 60), 1 FROM n",
                             {int64_t{n}})
                    .ok());
    // The database assigns the ids, so they are read back for the vectors. Files added earlier
    // would get an entry too, so a test adds its own source after this call.
    auto files = h.db().get_all_files();
    ASSERT_TRUE(files.ok());
    auto store = h.state().vector_store->lock();
    for (const FileRecord& f : *files) store->entries.push_back({f.id * 10, f.id, axis(2)});
}

TEST(SimilarFiles, AtMostAThousandWhateverThePageAsks) {
    CommandHarness h;
    add_many(h, 1100);
    const int64_t source = similar_files_add_file(h, {"/s.txt", "txt", 10, ""}, axis(2));
    // Without the source there are 1100 candidates, so both the request and the supply exceed the
    // cap.
    EXPECT_EQ(similar(h, source, 5000).size(), 1000u);
}

TEST(MetadataValues, OnlyTheFiveFieldsAndOnlyTextValues) {
    CommandHarness h;
    const std::string day = "2024-01-01T00:00:00+00:00";
    similar_files_add_file(h, {"/p/1.jpg", "jpg", 1, day}, std::nullopt,
                           R"({"camera":"Nikon","title":"x"})");
    similar_files_add_file(h, {"/p/2.jpg", "jpg", 1, day}, std::nullopt, R"({"camera":"Canon"})");
    similar_files_add_file(h, {"/p/3.jpg", "jpg", 1, day}, std::nullopt,
                           R"({"camera":"Canon","author":42})");
    similar_files_add_file(h, {"/p/4.pdf", "pdf", 1, day}, std::nullopt,
                           R"({"author":"Ann","camera":""})");
    struct Case {
        const char* field;
        const char* values;
    };
    // Canon is stored twice and after Nikon, yet comes once and first: values are distinct and
    // sorted. The number 42 and the empty camera are dropped. title has a stored value and still
    // gives nothing, and Camera fails by its case alone; an unserved name is no error.
    const Case cases[] = {{"camera", R"(["Canon","Nikon"])"},
                          {"author", R"(["Ann"])"},
                          {"Camera", "[]"},
                          {"title", "[]"},
                          {"camera') --", "[]"},
                          {"genre", "[]"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(h.text("get_distinct_metadata_values", {{"field", c.field}}), c.values);
    }
}

TEST(RecentFiles, PagesOfAtMostAThousandNewestFirst) {
    CommandHarness h;
    add_many(h, 1100);
    auto page = [&](Json args) {
        auto r = h.call("get_recent_files", std::move(args));
        EXPECT_TRUE(r.ok()) << r.error().message();
        return r.ok() ? *r : Json::object();
    };
    const Json big = page({{"limit", 5000}});
    EXPECT_EQ(big["files"].size(), 1000u);
    EXPECT_EQ(big["total"], 1100);
    // A negative limit gives no rows, though SQLite itself reads LIMIT -1 as no limit. The total
    // still counts the whole table.
    const Json none = page({{"limit", -1}});
    EXPECT_EQ(dump_json(none["files"]), "[]");
    EXPECT_EQ(none["total"], 1100);
    const Json first = page({{"limit", 3}});
    ASSERT_EQ(first["files"].size(), 3u);
    EXPECT_EQ(testing::json_keys(first), (std::vector<std::string>{"files", "total"}));
    EXPECT_EQ(testing::json_keys(first["files"][0]),
              (std::vector<std::string>{"chunk_count", "extension", "filename", "id", "indexed_at",
                                        "modified_at", "path", "size_bytes"}));
    // Equal times are allowed because 18 files share second 59, which covers the first three rows.
    EXPECT_GE(first["files"][0]["indexed_at"].get<std::string>(),
              first["files"][2]["indexed_at"].get<std::string>());
    // A null or negative offset means the start. Equality with the first page also needs tied rows
    // to keep their order from call to call.
    EXPECT_EQ(page({{"limit", 3}, {"offset", nullptr}}), first);
    EXPECT_EQ(page({{"limit", 3}, {"offset", -5}}), first);
    const Json second = page({{"limit", 3}, {"offset", 3}});
    ASSERT_EQ(second["files"].size(), 3u);
    EXPECT_NE(second["files"][0]["id"], first["files"][0]["id"]);
}

}  // namespace
}  // namespace vantorel
