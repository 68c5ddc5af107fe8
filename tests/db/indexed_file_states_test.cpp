/*
 * Checks the compact list of indexed files, first by itself and then as filled by a folder query.
 * Rows are added one by one and reached either by position or by `find`, which turns an exact path
 * into a position. Paths and states come back as views into text the list holds, so the tests also
 * check that those views stay good as the list grows.
 */
#include "db/indexed_file_states.h"

#include <gtest/gtest.h>

#include <string>

#include "db_test_support.h"

namespace vantorel {
namespace {

using testing::DbFixture;
using testing::must;

TEST(IndexedFileStates, FindsExactPathsOnlyAndKeepsTheOrderAdded) {
    IndexedFileStates s;
    // `find` returns an optional position, so a row at position 0 still counts as found.
    EXPECT_FALSE(s.find("/a"));  // empty: no table yet
    s.add("/f/b.txt", "h1", "2024-01-01T00:00:00+00:00");
    s.add("/f/a.txt", std::nullopt, "t2");
    s.add("/f/c.txt", "", "");
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s.path(0), "/f/b.txt");
    EXPECT_EQ(s.path(1), "/f/a.txt");

    EXPECT_EQ(s.find("/f/a.txt"), 1u);
    // No hash and an empty hash stay apart.
    EXPECT_FALSE(s.state(1).content_hash);
    ASSERT_TRUE(s.state(2).content_hash);
    EXPECT_EQ(*s.state(2).content_hash, "");
    EXPECT_EQ(s.state(0).content_hash, "h1");
    EXPECT_EQ(s.state(0).indexed_at, "2024-01-01T00:00:00+00:00");
    // Near misses: shorter, longer, different case, empty, and the bare folder.
    for (const char* other : {"/f/a.tx", "/f/a.txt2", "/f/a.txt/", "/F/a.txt", "", "/f"})
        EXPECT_FALSE(s.find(other)) << other;

    // The same path again takes the earlier row's place with the later state.
    s.add("/f/a.txt", "h3", "t3");
    // Still three rows: the repeated path replaced the state at position 1 and added nothing.
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s.find("/f/a.txt"), 1u);
    EXPECT_EQ(s.state(1).content_hash, "h3");
    EXPECT_EQ(s.path(1), "/f/a.txt");
}

TEST(IndexedFileStates, ViewsOutliveGrowthAndLongTextsFit) {
    IndexedFileStates s;
    s.add("/first", "hash", "time");
    // Taken before the growth below and compared after it. Storage that moved its text while
    // growing would leave these views dangling.
    const std::string_view first = s.path(0);
    const std::string_view first_time = s.state(0).indexed_at;
    // Enough rows to fill many text blocks and re-slot the table several times, and one text
    // larger than a block.
    const std::string long_path = "/" + std::string(200 * 1024, 'x');
    for (int i = 0; i < 20000; ++i)
        s.add("/dir/file" + std::to_string(i), "h" + std::to_string(i), "t");
    s.add(long_path, std::nullopt, "long");
    EXPECT_EQ(first, "/first");
    EXPECT_EQ(first_time, "time");
    ASSERT_EQ(s.size(), 20002u);
    // Checks a sample of 21 rows spread over the whole range.
    for (int i = 0; i < 20000; i += 997) {
        const auto n = s.find("/dir/file" + std::to_string(i));
        ASSERT_TRUE(n) << i;
        EXPECT_EQ(s.state(*n).content_hash, "h" + std::to_string(i));
    }
    EXPECT_FALSE(s.find("/dir/file20000"));
    // One first row and 20,000 numbered ones come before it, so its position is 20,001.
    ASSERT_EQ(s.find(long_path), 20001u);
    EXPECT_EQ(s.state(20001).indexed_at, "long");
}

struct IndexedStateQuery : DbFixture {};

TEST_F(IndexedStateQuery, RowsOfTheFolderComeInPathOrderWithTheirStates) {
    // Written out of path order, with a sibling folder that shares the prefix.
    const struct {
        const char* path;
        const char* hash;  // null: NULL
        const char* at;
    } rows[] = {
        {"/d/z.txt", "hz", "2025-01-01T00:00:00+00:00"},
        {"/d/a/b.txt", nullptr, "2024-01-01T00:00:00+00:00"},
        {"/d-x/c.txt", "hc", "t"},
        {"/d/a.txt", "nameonly:1:2", "2023-01-01T00:00:00+00:00"},
    };
    for (const auto& r : rows)
        must(
            db.execute("INSERT INTO files (path, filename, indexed_at, content_hash) VALUES "
                       "(?, 'f', ?, ?)",
                       {r.path, r.at, r.hash ? SqlValue(std::string(r.hash)) : SqlValue(nullptr)}));
    const IndexedFileStates s = must(db.get_indexed_file_states("/d"));
    ASSERT_EQ(s.size(), 3u);
    // The order is by bytes over the full path: "." sorts just before "/", so "/d/a.txt" precedes
    // "/d/a/b.txt".
    EXPECT_EQ(s.path(0), "/d/a.txt");
    EXPECT_EQ(s.path(1), "/d/a/b.txt");
    EXPECT_EQ(s.path(2), "/d/z.txt");
    EXPECT_EQ(s.state(0).content_hash, "nameonly:1:2");
    EXPECT_FALSE(s.state(1).content_hash);
    EXPECT_EQ(s.state(2).indexed_at, "2025-01-01T00:00:00+00:00");
    // Starts with "/d" but isn't inside that folder, so the query must leave it out.
    EXPECT_FALSE(s.find("/d-x/c.txt"));
}

}  // namespace
}  // namespace vantorel
