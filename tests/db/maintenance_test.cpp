/*
 * Checks the summary counters and the choice of the next file, the statistics, and the calls that
 * clear or compact the database. `add` and `folder` set the columns that decide whether a file or
 * folder takes part, and the tests vary one reason for exclusion at a time. The counters and the
 * two pick queries must agree on these reasons; otherwise the totals would promise work that is
 * never picked.
 */
#include <gtest/gtest.h>

#include "db_test_support.h"

namespace vantorel {
namespace {

using testing::DbFixture;
using testing::must;

struct Maintenance : DbFixture {
    // The extension is passed in and not taken from the path, so the two must be kept in step by
    // the caller. The summary status is set by a second call because it needs the new row's id.
    int64_t add(const std::string& path, const std::string& ext, const char* meta = nullptr,
                const char* status = "none", int64_t chunk_count = 2,
                const std::string& indexed_at = "2025-01-01T00:00:00+00:00") {
        FileRecord f{.path = path,
                     .filename = "f",
                     .extension = ext,
                     .indexed_at = indexed_at,
                     .chunk_count = chunk_count};
        if (meta) f.metadata_json = meta;
        int64_t id = must(db.insert_file(f));
        must(db.set_file_summary_status(id, status));
        return id;
    }
    // A null `fully_indexed` means the folder isn't finished. `enabled` has three states: null
    // stores NULL, "0" and "1" store the number.
    void folder(const std::string& path, int priority, const char* fully_indexed,
                const char* enabled) {
        must(db.insert_folder(path));
        ASSERT_TRUE(db.execute("UPDATE folders SET priority = ?, fully_indexed_at = ?, enabled = "
                               "? WHERE path = ?",
                               {priority, fully_indexed ? SqlValue(fully_indexed) : SqlValue(),
                                enabled ? SqlValue(std::stoi(enabled)) : SqlValue(), path})
                        .ok());
    }
};

// In "/lib", a.PDF and b.md are waiting and c.md is done. The others drop out one reason each: d
// failed, e is an image and f has no chunks.
TEST_F(Maintenance, SummaryCountersAndTheNextFileToSummarise) {
    folder("/lib", 0, "2025-01-02T00:00:00+00:00", nullptr);  // enabled NULL takes part
    folder("/off", 9, "2025-01-01T00:00:00+00:00", "0");
    folder("/new", 9, nullptr, "1");
    add("/lib/a.PDF", "PDF", nullptr, "none", 2, "2025-01-03T00:00:00+00:00");
    int64_t oldest = add("/lib/b.md", "md", nullptr, "none", 2, "2025-01-01T00:00:00+00:00");
    add("/lib/c.md", "md", R"({"summary":"done"})");
    add("/lib/d.md", "md", nullptr, "failed");
    add("/lib/e.png", "png");
    add("/lib/f.md", "md", nullptr, "none", 0);
    add("/off/g.md", "md");
    add("/new/h.md", "md");

    EXPECT_EQ(must(db.count_files_without_summary_for_folder("/lib")), 2);
    EXPECT_EQ(must(db.count_files_with_summary_for_folder("/lib")), 1);
    // The pair is files with a summary, then files without. "/off" is disabled and "/new" isn't
    // fully indexed, so neither adds to it.
    EXPECT_EQ(must(db.count_library_summary_totals()), (std::pair<int64_t, int64_t>(1, 2)));
    EXPECT_EQ(must(db.count_files_without_summary()), 2);
    // The other two folders have the higher priority 9 but don't take part, so "/lib" wins with 0.
    EXPECT_EQ(must(db.pick_next_folder_for_summary()), "/lib");
    auto next = must(db.find_next_file_to_summarise("/lib"));
    ASSERT_TRUE(next);
    // The file indexed earliest goes first, although a.PDF was inserted before it.
    EXPECT_EQ(next->first, oldest);

    EXPECT_EQ(must(db.reset_interrupted_summaries()), 1);  // the failed one
    // d.md is waiting again after the reset, which raises the count from 2 to 3.
    EXPECT_EQ(must(db.count_files_without_summary_for_folder("/lib")), 3);
    EXPECT_EQ(must(db.clear_all_summaries()), 1);
    EXPECT_EQ(must(db.count_summaries_in_progress()), 0);
    // The column is lowercased before the comparison; that is how the extension "PDF" above was
    // counted.
    EXPECT_TRUE(
        summarisable_ext_clause("extension").starts_with("LOWER(extension) IN ('pdf', 'docx', "));
}

TEST_F(Maintenance, EqualPriorityGoesToTheFolderIndexedFirst) {
    folder("/late", 1, "2025-03-01T00:00:00+00:00", "1");
    folder("/early", 1, "2025-02-01T00:00:00+00:00", "1");
    // Indexed before the others, but its only file has a summary already. A folder with nothing
    // left must not be picked, or the work would stall there.
    folder("/done", 1, "2025-01-01T00:00:00+00:00", "1");
    add("/late/a.txt", "txt");
    add("/early/a.txt", "txt");
    add("/done/a.txt", "txt", R"({"summary":"s"})");
    EXPECT_EQ(must(db.pick_next_folder_for_summary()), "/early");
}

TEST_F(Maintenance, StatsCountRowsAndTheIndexFiles) {
    auto empty = must(db.get_stats(dir.path()));
    EXPECT_EQ(empty.file_count, 0);
    EXPECT_EQ(empty.chunk_count, 0);
    EXPECT_FALSE(empty.last_indexed);
    EXPECT_GT(empty.index_size_bytes, 0u);  // the database itself

    testing::write_file(dir / "vectors.bin", std::string(1000, 'v'));
    testing::write_file(dir / "clip_vectors.bin", std::string(5000, 'c'));  // not counted
    must(db.insert_folder("/x"));
    must(db.insert_file_with_chunks(
        {.path = "/x/a", .filename = "a", .indexed_at = "2025-01-05T00:00:00+00:00"},
        {ChunkRecord{.chunk_index = 0, .text = "t", .created_at = "t"}}));
    auto full = must(db.get_stats(dir.path()));
    EXPECT_EQ(full.file_count, 1);
    EXPECT_EQ(full.chunk_count, 1);
    EXPECT_EQ(full.folder_count, 1);
    EXPECT_EQ(full.last_indexed, "2025-01-05T00:00:00+00:00");
    // A lower bound, because the rows written since the first reading may have enlarged the
    // database as well as the 1,000 bytes of vectors.
    EXPECT_GE(full.index_size_bytes, empty.index_size_bytes + 1000);
    EXPECT_LT(full.index_size_bytes, empty.index_size_bytes + 1000 + 5000 + 200000);
}

TEST_F(Maintenance, CompactAndClearOnEmptyAndFullDatabases) {
    // On an empty database these calls have nothing to do and must still succeed.
    must(db.compact());
    must(db.clear_indexed_content());
    must(db.clear_all_content());

    must(db.insert_folder("/x"));
    must(db.update_folder_stats("/x", 3, "2025-01-01T00:00:00+00:00"));
    must(db.insert_file_with_chunks(
        {.path = "/x/a", .filename = "a", .indexed_at = "t"},
        {ChunkRecord{.chunk_index = 0, .text = "secret words", .created_at = "t"}}));
    must(db.set_setting("theme", "dark"));
    must(db.save_view("v", "{}"));
    must(db.add_search_history("secret", "m", 1, 1));
    must(db.upsert_chat_job({.job_id = "j",
                             .conversation_id = "c",
                             .question = "q",
                             .status = "done",
                             .answer = "it quotes secret words",
                             .created_at = "t"}));

    must(db.clear_indexed_content());
    EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 0);
    // One matching row proves two things: the folder itself was kept, and its file count and last
    // scan were reset.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE file_count = 0 AND last_scan IS NULL"), 1);

    // This goes further and removes folders, searches and chat jobs, which can repeat words from
    // the files, as the answer above does. Settings and saved views stay.
    must(db.clear_all_content());
    must(db.compact());
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_history"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_jobs"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM saved_views"), 1);
}

}  // namespace
}  // namespace vantorel
