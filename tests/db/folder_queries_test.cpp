/*
 * Checks folder settings and which files belong to which folder. A file is tied to a folder either
 * by a stored folder id or, for rows without one, by its path, and the tests mix both kinds.
 * `add_unstamped` writes the second kind with plain SQL, because the insert calls look up the
 * owner themselves. The recurring rule is that a folder owns whole path components below it,
 * compared with case, and that the innermost registered folder wins.
 */
#include <gtest/gtest.h>

#include "db_test_support.h"

namespace vantorel {
namespace {

using testing::DbFixture;
using testing::must;

struct FolderQueries : DbFixture {
    // A file row written before folder ids existed: found by its path only.
    void add_unstamped(const std::string& path, const std::string& ext = "txt") {
        // folder_id is left out and so stays NULL. A failing ASSERT here returns from this helper
        // only; the calling test records the failure and runs on.
        ASSERT_TRUE(db.execute("INSERT INTO files (path, filename, extension, size_bytes, "
                               "indexed_at, chunk_count) VALUES (?, 'f', ?, 10, 't', 1)",
                               {path, ext})
                        .ok());
    }
};

TEST_F(FolderQueries, RowsAreReadInPathOrderWithTheirSettings) {
    must(db.insert_folder("/b"));
    must(db.insert_folder("/a"));
    must(db.update_folder_priority("/a", 5));
    // Replacing the row would lose the priority of 5 set just before, which is checked below.
    must(db.insert_folder("/a"));  // an existing path keeps its row
    must(db.set_folder_scope("/b", "home"));
    must(db.update_folder_active_hours("/b", 60, 1380));
    must(db.update_folder_ai_flags("/b", true, false, 45));
    must(db.set_folder_watcher_enabled("/b", false));
    must(db.set_folder_indexing_in_progress("/b", true));
    must(db.set_folder_scheduled_at("/b", std::string("2025-05-01T02:00:00+00:00")));
    must(db.update_folder_stats("/b", 12, "2025-04-01T00:00:00+00:00"));
    must(db.mark_folder_fully_indexed("/b"));

    auto folders = must(db.get_folders());
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].path, "/a");
    EXPECT_EQ(folders[0].priority, 5);
    // "/b" was inserted first but is read second, because rows come sorted by path.
    const FolderRecord& b = folders[1];
    EXPECT_EQ(b.scope, "home");
    EXPECT_EQ(b.active_hours_start, 60);
    EXPECT_EQ(b.active_hours_end, 1380);
    EXPECT_TRUE(b.transcribe_audio);
    EXPECT_FALSE(b.analyze_video);
    EXPECT_EQ(b.max_media_minutes, 45);
    EXPECT_FALSE(b.watcher_enabled);
    EXPECT_TRUE(b.indexing_in_progress);
    EXPECT_EQ(b.scheduled_at, "2025-05-01T02:00:00+00:00");
    EXPECT_EQ(b.file_count, 12);
    // The call takes no time from its caller, so the test can only ask that one was stored.
    EXPECT_TRUE(b.fully_indexed_at);

    auto hours = must(db.get_folder_active_hours("/b"));
    ASSERT_TRUE(hours);
    EXPECT_EQ(hours->first, 60);
    must(db.update_folder_active_hours("/b", std::nullopt, std::nullopt));
    // Two levels of absence: the outer optional is empty when the folder doesn't exist, the inner
    // ones when the folder has no hours set.
    EXPECT_FALSE(must(db.get_folder_active_hours("/b"))->first);
    EXPECT_FALSE(must(db.get_folder_active_hours("/none")));
    EXPECT_EQ(must(db.get_folder_scope("/b")), "home");
    EXPECT_FALSE(must(db.get_folder_scope("/none")));
    EXPECT_FALSE(must(db.folder_id_by_path("/none")));
    must(db.delete_folder("/a"));
    EXPECT_EQ(must(db.get_folders()).size(), 1u);
}

// A failed look-up must stay apart from "no such folder", which is a success without a value. If
// an insert confused the two, it would store the file with no owner.
TEST_F(FolderQueries, AFailedFolderReadIsAnErrorAndWritesNoFolderlessFile) {
    must(db.insert_folder("/data"));
    // Renaming the table makes every folder look-up below fail while the files table can still be
    // read.
    must(db.run("ALTER TABLE folders RENAME TO folders_gone"));
    EXPECT_FALSE(db.get_folder_scope("/data").ok());
    EXPECT_FALSE(db.folder_id_by_path("/data").ok());
    EXPECT_FALSE(db.folder_for_path("/data/a.txt").ok());

    const FileRecord f{
        .path = "/data/a.txt", .filename = "a.txt", .extension = "txt", .indexed_at = "t"};
    EXPECT_FALSE(db.insert_file(f).ok());
    EXPECT_FALSE(db.insert_file_with_chunks(
                       f, {ChunkRecord{.chunk_index = 0, .text = "x", .created_at = "t"}})
                     .ok());
    EXPECT_FALSE(db.count_files_without_summary_for_folder("/data").ok());
    EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 0);
}

TEST_F(FolderQueries, NestedFoldersAndCaseDifferingSiblingsOwnTheirOwnFiles) {
    for (const char* f : {"/data", "/data/Docs", "/data/docs"}) must(db.insert_folder(f));
    // "/data" also contains this path; the longest matching folder is the owner.
    EXPECT_EQ(must(db.folder_for_path("/data/Docs/a.txt"))->path, "/data/Docs");
    EXPECT_EQ(must(db.folder_for_path("/data/docs/a.txt"))->path, "/data/docs");
    EXPECT_EQ(must(db.folder_for_path("/data/other/a.txt"))->path, "/data");
    EXPECT_FALSE(must(db.folder_for_path("/elsewhere/a.txt")));

    add_unstamped("/data/Docs/1.txt");
    add_unstamped("/data/docs/2.txt");
    // Shares the text "/data/docs" but lies in another folder, so a bare prefix match would
    // wrongly take it.
    add_unstamped("/data/docsX/3.txt");
    auto upper = must(db.get_indexed_file_hashes("/data/Docs"));
    ASSERT_EQ(upper.size(), 1u);
    EXPECT_TRUE(upper.count("/data/Docs/1.txt"));
    // A trailing slash on the folder makes no difference to the match.
    auto lower = must(db.get_indexed_file_states("/data/docs/"));
    ASSERT_EQ(lower.size(), 1u);
    ASSERT_TRUE(lower.find("/data/docs/2.txt"));
    EXPECT_EQ(lower.state(0).indexed_at, "t");

    auto deleted =
        must(db.delete_files_by_folder_id(must(db.folder_id_by_path("/data/Docs")), "/data/Docs"));
    EXPECT_EQ(deleted.size(), 1u);
    // Only the file under "/data/Docs" went; those under "docs" and "docsX" remain.
    EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 2);
}

TEST_F(FolderQueries, WildcardCharactersInFolderNamesMatchOnlyThemselves) {
    must(db.insert_folder("/d/50%_x"));
    add_unstamped("/d/50%_x/in.txt");
    // Read as a LIKE pattern, "50%_x" would match "50ab_x", with % taking "ab" and _ taking the
    // underscore. The next row instead tests that the name ends at a slash.
    add_unstamped("/d/50ab_x/out.txt");
    add_unstamped("/d/50%_xy/out.txt");
    auto hashes = must(db.get_indexed_file_hashes("/d/50%_x"));
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_TRUE(hashes.count("/d/50%_x/in.txt"));
    auto breakdown = must(db.get_folder_extension_breakdown("/d/50%_x"));
    ASSERT_EQ(breakdown.size(), 1u);
    EXPECT_EQ(breakdown[0].cnt, 1);
}

// One file carries the folder's id and the other is known by its path alone; a delete that used
// only one of these ties would leave a row behind.
TEST_F(FolderQueries, DeletingAFolderTakesItsStampedAndUnstampedFilesWithTheirChunks) {
    must(db.insert_folder("/f"));
    FileRecord stamped{
        .path = "/f/a.txt", .filename = "a.txt", .extension = "txt", .indexed_at = "t"};
    int64_t a = must(db.insert_file_with_chunks(
        stamped, {ChunkRecord{.chunk_index = 0, .text = "x", .created_at = "t"}}));
    add_unstamped("/f/sub/b.txt");
    add_unstamped("/g/c.txt");
    // With no folder id and no matching path, the result is an empty list and not an error.
    EXPECT_TRUE(must(db.delete_files_by_folder_id(std::nullopt, "/empty")).empty());

    auto ids = must(db.delete_files_by_folder_id(must(db.folder_id_by_path("/f")), "/f"));
    EXPECT_EQ(ids.size(), 2u);
    // The order of the returned ids is not promised, so the stamped one is searched for.
    EXPECT_NE(std::find(ids.begin(), ids.end(), a), ids.end());
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1);
}

TEST_F(FolderQueries, BackfillStampsOwnedRowsInBoundedStatements) {
    must(db.insert_folder("/big"));
    must(db.insert_folder("/big/inner"));
    {
        // 6,200 rows: two pages, and 1,200 rows of one folder in three UPDATEs.
        PooledConnection conn = must(db.connection());
        // One transaction around all the inserts avoids 6,200 separate commits. BEGIN, the inserts
        // and COMMIT must use the same connection, and the block ends its use before the backfill
        // starts.
        ASSERT_TRUE(conn->execute("BEGIN").ok());
        for (int i = 0; i < 6200; ++i) {
            // This gives 1,200 rows in the inner folder, 4,800 in the outer one and 200 in none,
            // hence the 6,000 stamped rows expected below.
            std::string path = i < 1200   ? "/big/inner/" + std::to_string(i)
                               : i < 6000 ? "/big/" + std::to_string(i)
                                          : "/loose/" + std::to_string(i);
            ASSERT_TRUE(
                conn->execute("INSERT INTO files (path, filename, indexed_at) VALUES (?, 'f', 't')",
                              {path})
                    .ok());
        }
        ASSERT_TRUE(conn->execute("COMMIT").ok());
    }
    EXPECT_EQ(must(db.backfill_file_folder_ids()), 6000u);
    // These paths lie under "/big" as well; the count shows they went to the inner folder.
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE folder_id = ?",
                    {*must(db.folder_id_by_path("/big/inner"))}),
              1200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE folder_id IS NULL"), 200);
    // The 200 loose rows still have no id, but the result counts rows stamped, so a repeated run
    // reports 0.
    EXPECT_EQ(must(db.backfill_file_folder_ids()), 0u);
}

}  // namespace
}  // namespace vantorel
