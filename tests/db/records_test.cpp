/*
 * Checks how rows become records and how records become JSON. Reading has to cope with NULL in
 * older or partly filled rows: some columns fall back to a default, others stay absent, and a
 * value of the wrong type fails the whole query. The JSON tests compare the exact text, so key
 * names, key order and the writing of absent values are all fixed by them.
 */
#include "db/records.h"

#include <gtest/gtest.h>

#include "db_test_support.h"

namespace vantorel {
namespace {

using testing::DbFixture;
using testing::must;

struct RecordsTest : DbFixture {
    // The column list in `sql` must be the one that `read` expects, which is why the callers build
    // the statement from the matching constant.
    template <typename T, typename Read>
    std::vector<T> read_all(const std::string& sql, Read read) {
        std::vector<T> out;
        must(db.query(sql, {}, [&](RowReader& r) {
            out.push_back(read(r));
            return Status();
        }));
        return out;
    }
};

TEST_F(RecordsTest, NullFolderColumnsReadAsTheirDefaultsAndTheJsonKeepsItsOrder) {
    // The NULLs are written out because a column left out would take any default the table
    // declares, and the reader's own fallback would go untested.
    ASSERT_TRUE(db.execute("INSERT INTO folders (path, created_at, enabled, watcher_enabled, "
                           "transcribe_audio, analyze_video, indexing_in_progress, "
                           "schedule_interval, max_media_minutes, scope) VALUES ('/n', 't', NULL, "
                           "NULL, NULL, NULL, NULL, NULL, NULL, NULL)")
                    .ok());
    auto folders = read_all<FolderRecord>(std::string("SELECT ") + kFolderColumns + " FROM folders",
                                          read_folder_record);
    ASSERT_EQ(folders.size(), 1u);
    const FolderRecord& f = folders[0];
    // A NULL here reads as disabled, while the choice of folders for summaries lets a NULL take
    // part; the watcher flag, by contrast, falls back to true.
    EXPECT_FALSE(f.enabled);
    EXPECT_TRUE(f.watcher_enabled);
    EXPECT_FALSE(f.transcribe_audio);
    EXPECT_FALSE(f.analyze_video);
    EXPECT_FALSE(f.indexing_in_progress);
    EXPECT_EQ(f.schedule_interval, 0);
    EXPECT_EQ(f.max_media_minutes, 30);
    EXPECT_EQ(f.scope, "picked");
    // The keys keep the order of this text and are not sorted, and absent values are written as
    // null so that the set of keys stays the same.
    EXPECT_EQ(dump_json(to_json(f)),
              R"({"id":1,"path":"/n","enabled":false,"priority":0,"last_scan":null,)"
              R"("file_count":0,"schedule_interval":0,"transcribe_audio":false,)"
              R"("analyze_video":false,"max_media_minutes":30,"active_hours_start":null,)"
              R"("active_hours_end":null,"indexing_in_progress":false,"watcher_enabled":true,)"
              R"("scheduled_at":null,"fully_indexed_at":null,"scope":"picked"})");
}

TEST_F(RecordsTest, NullFileColumnsReadAsZeroEmptyOrAbsent) {
    // chunk_count is set to NULL explicitly; size, extension and modification time are simply not
    // given.
    ASSERT_TRUE(db.execute("INSERT INTO files (path, filename, indexed_at, chunk_count) VALUES "
                           "('/f', 'f', 't', NULL)")
                    .ok());
    ASSERT_TRUE(db.execute("UPDATE files SET indexed_at = indexed_at").ok());
    auto files = read_all<FileRecord>(std::string("SELECT ") + kFileColumns + " FROM files",
                                      read_file_record);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].size_bytes, 0);
    EXPECT_EQ(files[0].chunk_count, 0);
    EXPECT_EQ(files[0].extension, "");
    EXPECT_EQ(files[0].modified_at, "");
    // Hash and metadata stay absent and don't become empty strings, so "never computed" can be
    // told from "empty".
    EXPECT_FALSE(files[0].content_hash);
    EXPECT_FALSE(files[0].metadata_json);
}

TEST_F(RecordsTest, MistypedValueIsAnErrorNotAPartialRecord) {
    // SQLite stores text that isn't a number in an integer column unchanged, so this insert
    // succeeds and the mismatch shows up only on reading.
    ASSERT_TRUE(db.execute("INSERT INTO files (path, filename, indexed_at, size_bytes) VALUES "
                           "('/f', 'f', 't', 'not a number')")
                    .ok());
    // The callback reports success even after the bad read, so the error has to come from the
    // query itself, which notices what the reader recorded.
    Status st =
        db.query(std::string("SELECT ") + kFileColumns + " FROM files", {}, [&](RowReader& r) {
            read_file_record(r);
            return Status();
        });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "column 4 (size_bytes) holds text where an integer was expected");
}

TEST(RecordJson, ChatJobsKeepJsonTextAsStringsAndSmallRecordsSortTheirKeys) {
    ChatJobRecord job{.job_id = "j1",
                      .conversation_id = "c1",
                      .question = "why?",
                      .pinned_ids_json = "[3,4]",
                      .status = "done",
                      .answer = "because",
                      .citations_json = std::nullopt,
                      .error = std::nullopt,
                      .created_at = "t0",
                      .started_at = "t1",
                      .finished_at = std::nullopt};
    // "[3,4]" stays a quoted string and is not expanded into an array; whoever reads this JSON has
    // to parse that field a second time.
    EXPECT_EQ(dump_json(to_json(job)),
              R"({"job_id":"j1","conversation_id":"c1","question":"why?",)"
              R"("pinned_ids_json":"[3,4]","status":"done","answer":"because",)"
              R"("citations_json":null,"error":null,"created_at":"t0","started_at":"t1",)"
              R"("finished_at":null})");
    // Here the keys are sorted, unlike in the folder and chat job records, and the search mode
    // appears under the shorter key "mode".
    EXPECT_EQ(dump_json(to_json(SearchHistoryRecord{1, "q", "hybrid", 3, 12, "t"})),
              R"({"created_at":"t","id":1,"mode":"hybrid","query":"q","result_count":3,)"
              R"("search_time_ms":12})");
    EXPECT_EQ(dump_json(to_json(SavedViewRecord{2, "v", "{\"a\":1}", "t"})),
              R"({"created_at":"t","filters_json":"{\"a\":1}","id":2,"name":"v"})");
    // The conversation's last time is written as created_at and its first question as question.
    EXPECT_EQ(dump_json(to_json(RecentConversation{"c", "first", "last"})),
              R"({"conversation_id":"c","created_at":"last","question":"first"})");
    EXPECT_EQ(dump_json(to_json(ExtensionCount{"", 2, 10}, false)),
              R"({"count":2,"extension":"","total_size_bytes":10})");
    // The flag changes only the name of the counter: "file_count" when true, "count" when false.
    EXPECT_EQ(dump_json(to_json(ExtensionCount{"pdf", 2, 10}, true)),
              R"({"extension":"pdf","file_count":2,"total_size_bytes":10})");
}

}  // namespace
}  // namespace vantorel
