/*
 * Checks how file rows and their chunks are written, replaced, read back and counted. The tests
 * write records made by `file` and `chunks`, which fill the unimportant fields with fixed values,
 * then read them through the typed queries. Where a typed read could miss a leftover row, `count`
 * asks the tables directly. The fixture opens a new database for each test, so the expected ids
 * and totals depend only on what that test wrote.
 */
#include <gtest/gtest.h>

#include "db_test_support.h"

namespace vantorel {
namespace {

using testing::DbFixture;
using testing::must;

// Name and extension come from the path and keep their case: "/d/p.JPG" gives "p.JPG" and "JPG". A
// path without a slash is its own filename, because npos + 1 wraps to 0.
FileRecord file(const std::string& path,
                const std::string& indexed_at = "2025-01-01T00:00:00+00:00") {
    FileRecord f;
    f.path = path;
    f.filename = path.substr(path.rfind('/') + 1);
    // A name without a dot needs its own case: rfind would give npos, npos + 1 is 0, and the whole
    // name would become the extension.
    f.extension = f.filename.find('.') == std::string::npos
                      ? ""
                      : f.filename.substr(f.filename.rfind('.') + 1);
    f.size_bytes = 100;
    f.modified_at = "2024-12-31T00:00:00+00:00";
    f.indexed_at = indexed_at;
    return f;
}

// Indexes count up from 0 in the order of the texts, so the third text has chunk_index 2, which
// the trigger in the failed-write test waits for.
std::vector<ChunkRecord> chunks(const std::vector<std::string>& texts) {
    std::vector<ChunkRecord> out;
    for (size_t i = 0; i < texts.size(); ++i)
        out.push_back({.chunk_index = static_cast<int64_t>(i),
                       .text = texts[i],
                       .token_count = 3,
                       .created_at = "t",
                       .source_location = R"({"type":"page","value":1})"});
    return out;
}

struct FileQueries : DbFixture {};

// Writing a known path again makes a new row with a new id, so an id kept from the first write no
// longer finds anything.
TEST_F(FileQueries, WritingAChangedFileReplacesItsRowAndChunks) {
    int64_t first =
        must(db.insert_file_with_chunks(file("/d/a.txt"), chunks({"old one", "old two"})));
    FileRecord changed = file("/d/a.txt", "2025-02-01T00:00:00+00:00");
    changed.content_hash = "h2";
    int64_t second = must(db.insert_file_with_chunks(changed, chunks({"new"})));
    EXPECT_NE(first, second);
    auto got = must(db.get_file_by_path("/d/a.txt"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, second);
    EXPECT_EQ(got->content_hash, "h2");
    EXPECT_TRUE(must(db.get_chunks_by_file(first)).empty());
    auto now = must(db.get_chunks_by_file(second));
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].text, "new");
    EXPECT_EQ(now[0].source_location, R"({"type":"page","value":1})");
    // The reads by id above can't show chunks left under some other id; the whole-table counts
    // can.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1);
    // `file` sets no version, yet the stored row has 3. The stale-config checks further down use
    // the same number as the current one.
    EXPECT_EQ(count("SELECT index_config_version FROM files"), 3);

    must(db.delete_file("/d/a.txt"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
}

TEST_F(FileQueries, AFailedChunkWriteLeavesNoHalfIndexedFile) {
    // RAISE(ABORT) undoes only the statement that failed. What earlier statements of the same
    // insert wrote goes away only if the call rolls its transaction back, which the empty tables
    // below prove.
    ASSERT_TRUE(db.execute("CREATE TRIGGER fail_third BEFORE INSERT ON chunks WHEN "
                           "NEW.chunk_index = 2 BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                    .ok());
    auto r = db.insert_file_with_chunks(file("/d/b.txt"), chunks({"a", "b", "c"}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "disk full");
    EXPECT_FALSE(must(db.get_file_by_path("/d/b.txt")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
}

// Folder ownership compares case: "/home/u/docs" is not inside "/home/u/Docs", so the second file
// is stored with no owner instead of being refused.
TEST_F(FileQueries, OwnerFolderIsStampedOrLeftNull) {
    must(db.insert_folder("/home/u/Docs"));
    int64_t owned = must(db.insert_file(file("/home/u/Docs/x.pdf")));
    int64_t loose = must(db.insert_file(file("/home/u/docs/x.pdf")));
    EXPECT_EQ(count("SELECT folder_id FROM files WHERE id = ?", {owned}),
              *must(db.folder_id_by_path("/home/u/Docs")));
    // Asked as IS NULL so that the answer is an integer, 1 or 0, which `count` can read.
    EXPECT_EQ(count("SELECT folder_id IS NULL FROM files WHERE id = ?", {loose}), 1);
}

// Five files indexed on five successive days: f0 to f2 share a hash, f3 has one of its own and f4
// has none.
TEST_F(FileQueries, ReadsByIdsPagesAndDuplicates) {
    std::vector<int64_t> ids;
    for (int i = 0; i < 5; ++i) {
        FileRecord f = file("/d/f" + std::to_string(i),
                            "2025-01-0" + std::to_string(i + 1) + "T00:00:00+00:00");
        if (i < 3) f.content_hash = "same";
        if (i == 3) f.content_hash = "alone";
        ids.push_back(must(db.insert_file(f)));
    }
    EXPECT_TRUE(must(db.get_files_by_ids({})).empty());
    // An unknown id is skipped without an error, so callers can get fewer files than they asked
    // for.
    EXPECT_EQ(must(db.get_files_by_ids({ids[0], 9999, ids[4]})).size(), 2u);
    // More ids than one statement may bind.
    std::vector<int64_t> many(40000, 9999);
    // The one real id stands last, at position 40,000, so a look-up that stopped after its first
    // batch would miss it.
    many.push_back(ids[2]);
    auto found = must(db.get_files_by_ids(many));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, ids[2]);

    auto [page, total] = must(db.get_recent_files_paginated(2, 0));
    EXPECT_EQ(total, 5);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].path, "/d/f4");
    // An offset past the end gives an empty page, but the total still counts all five rows.
    auto [past, total2] = must(db.get_recent_files_paginated(10, 50));
    EXPECT_TRUE(past.empty());
    EXPECT_EQ(total2, 5);

    auto groups = must(db.find_duplicate_hashes());
    // Neither the single hash of f3 nor the missing hash of f4 makes a group.
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].size(), 3u);
    EXPECT_EQ(groups[0][0].path, "/d/f0");  // oldest indexed first
    EXPECT_EQ(groups[0][2].path, "/d/f2");
}

TEST_F(FileQueries, ChunkSearchIgnoresCaseAndTakesWildcardsLiterally) {
    int64_t id = must(db.insert_file_with_chunks(
        file("/d/c.txt"), chunks({"Quarterly REPORT", "50% off", "5000 off", "nothing"})));
    (void)id;
    auto hits = must(db.find_chunks_containing({"report"}));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].second, "Quarterly REPORT");
    // As a LIKE pattern, "50%" would also find "5000 off"; one hit shows the percent sign is
    // matched as itself.
    auto pct = must(db.find_chunks_containing({"50%"}));
    ASSERT_EQ(pct.size(), 1u);
    EXPECT_EQ(pct[0].second, "50% off");
    // A chunk needs only one of the terms: "off" finds two and "quarterly" a third.
    EXPECT_EQ(must(db.find_chunks_containing({"off", "quarterly"})).size(), 3u);
}

TEST_F(FileQueries, CaptionAndReindexBookkeeping) {
    FileRecord pending = file("/d/p.JPG");
    pending.metadata_json = R"({"caption_pending":1,"camera":"X100"})";
    int64_t p = must(db.insert_file(pending));
    FileRecord captioned = file("/d/q.png");
    captioned.metadata_json = R"({"ai_caption":"a cat"})";
    must(db.insert_file(captioned));
    must(db.insert_file(file("/d/r.heic")));
    must(db.insert_file(file("/d/s.txt")));

    EXPECT_EQ(must(db.count_files_with_pending_captions()), 1);
    EXPECT_EQ(must(db.get_files_with_pending_captions(64)),
              (std::vector<std::pair<int64_t, std::string>>{{p, "/d/p.JPG"}}));
    // Only the caption_pending key goes; the rest of the metadata, here the camera, must survive.
    must(db.clear_caption_pending(p));
    EXPECT_EQ(must(db.count_files_with_pending_captions()), 0);
    EXPECT_EQ(must(db.get_file_by_id(p))->metadata_json, R"({"camera":"X100"})");
    EXPECT_EQ(must(db.count_images_without_caption()), 2);  // p.JPG and r.heic
    EXPECT_EQ(must(db.list_image_files_without_caption()).size(), 2u);

    // A NULL version counts as stale. It needs care in SQL, where comparing NULL with 3 is never
    // true.
    ASSERT_TRUE(db.execute("UPDATE files SET index_config_version = NULL WHERE id = ?", {p}).ok());
    EXPECT_EQ(must(db.count_files_with_stale_index_config(3)), 1);
    EXPECT_EQ(must(db.get_files_with_stale_index_config(3, 64)).size(), 1u);
    must(db.mark_index_config_current(p, 3));
    EXPECT_EQ(must(db.count_files_with_stale_index_config(3)), 0);
}

TEST_F(FileQueries, FilterValuesAndExtensionCounts) {
    const char* metas[] = {R"({"camera":"Nikon"})", R"({"camera":"Canon"})",
                           R"({"camera":"Canon"})", R"({"camera":42})", R"({"camera":""})"};
    int i = 0;
    for (const char* m : metas) {
        FileRecord f = file("/d/i" + std::to_string(i++) + ".jpg");
        f.metadata_json = m;
        must(db.insert_file(f));
    }
    must(db.insert_file(file("/d/noext")));
    // The two Canon rows merge, the values come sorted, and the number 42 and the empty string are
    // left out.
    EXPECT_EQ(must(db.get_distinct_metadata_values("camera")),
              (std::vector<std::string>{"Canon", "Nikon"}));
    EXPECT_TRUE(must(db.get_distinct_metadata_values("Camera")).empty());
    EXPECT_TRUE(must(db.get_distinct_metadata_values("year")).empty());
    // A key with SQL text in it must yield no values and leave the statement's meaning alone.
    EXPECT_TRUE(must(db.get_distinct_metadata_values("camera') OR 1=1 --")).empty());

    auto counts = must(db.get_extension_counts());
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].extension, "jpg");
    EXPECT_EQ(counts[0].cnt, 5);
    // Five files of 100 bytes each. The file without an extension forms its own group under the
    // empty string.
    EXPECT_EQ(counts[0].total_size, 500);
    EXPECT_EQ(counts[1].extension, "");
}

}  // namespace
}  // namespace vantorel
