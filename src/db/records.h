// The rows the database hands out: plain records that own their text, filled by column
// position from explicit column lists, plus the JSON forms the front end receives. Value
// types; copy them freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "db/sql_connection.h"

namespace vantorel {

struct FileRecord {
    int64_t id = 0;
    std::string path;
    std::string filename;
    std::string extension;
    int64_t size_bytes = 0;
    std::string modified_at;
    std::string indexed_at;
    std::optional<std::string> content_hash;
    int64_t chunk_count = 0;
    std::optional<std::string> metadata_json;

    bool operator==(const FileRecord&) const = default;
};

struct ChunkRecord {
    int64_t id = 0;
    int64_t file_id = 0;
    int64_t chunk_index = 0;
    std::string text;
    std::optional<int64_t> token_count;
    std::string created_at;
    std::optional<std::string> source_location;

    bool operator==(const ChunkRecord&) const = default;
};

struct FolderRecord {
    int64_t id = 0;
    std::string path;
    bool enabled = false;
    int64_t priority = 0;
    std::optional<std::string> last_scan;
    int64_t file_count = 0;
    int64_t schedule_interval = 0;
    bool transcribe_audio = false;
    bool analyze_video = false;
    int64_t max_media_minutes = 30;
    std::optional<int64_t> active_hours_start;
    std::optional<int64_t> active_hours_end;
    bool indexing_in_progress = false;
    bool watcher_enabled = true;
    std::optional<std::string> scheduled_at;
    std::optional<std::string> fully_indexed_at;
    std::string scope = "picked";

    bool operator==(const FolderRecord&) const = default;
};

struct ChatJobRecord {
    std::string job_id;
    std::string conversation_id;
    std::string question;
    std::optional<std::string> pinned_ids_json;
    std::string status;
    std::optional<std::string> answer;
    std::optional<std::string> citations_json;
    std::optional<std::string> error;
    std::string created_at;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;

    bool operator==(const ChatJobRecord&) const = default;
};

struct SearchHistoryRecord {
    int64_t id = 0;
    std::string query;
    std::string search_mode;
    int64_t result_count = 0;
    int64_t search_time_ms = 0;
    std::string created_at;
};

struct SavedViewRecord {
    int64_t id = 0;
    std::string name;
    std::string filters_json;
    std::string created_at;
};

struct RecentConversation {
    std::string conversation_id;
    std::string first_q;
    std::string last_at;
};

struct ExtensionCount {
    std::string extension;
    int64_t cnt = 0;
    int64_t total_size = 0;
};

struct IndexStats {
    int64_t file_count = 0;
    int64_t chunk_count = 0;
    int64_t folder_count = 0;
    uint64_t index_size_bytes = 0;
    std::optional<std::string> last_indexed;
};

struct FolderOwner {
    int64_t id = 0;
    std::string path;
    std::string scope = "picked";
};

// Column lists the readers below expect, in order.
inline constexpr const char* kFileColumns =
    "id, path, filename, extension, size_bytes, modified_at, indexed_at, content_hash, "
    "chunk_count, metadata_json";
inline constexpr const char* kChunkColumns =
    "id, file_id, chunk_index, text, token_count, created_at, source_location";
inline constexpr const char* kFolderColumns =
    "id, path, enabled, priority, last_scan, file_count, COALESCE(schedule_interval, 0), "
    "COALESCE(transcribe_audio, 0), COALESCE(analyze_video, 0), COALESCE(max_media_minutes, 30), "
    "active_hours_start, active_hours_end, COALESCE(indexing_in_progress, 0), "
    "COALESCE(watcher_enabled, 1), scheduled_at, fully_indexed_at, COALESCE(scope, 'picked')";
inline constexpr const char* kChatJobColumns =
    "job_id, conversation_id, question, pinned_ids_json, status, answer, citations_json, error, "
    "created_at, started_at, finished_at";

// Readers: fill a record from the reader's next columns. Check reader.status() afterwards.
FileRecord read_file_record(RowReader& r);
ChunkRecord read_chunk_record(RowReader& r);
FolderRecord read_folder_record(RowReader& r);
ChatJobRecord read_chat_job_record(RowReader& r);

// JSON forms: the folder and chat-job objects keep their field order; the smaller records'
// objects have their keys in alphabetical order, as the commands send them.
Json to_json(const FolderRecord& folder);
Json to_json(const ChatJobRecord& job);
Json to_json(const SearchHistoryRecord& entry);
Json to_json(const SavedViewRecord& view);
Json to_json(const RecentConversation& conversation);
// The library-wide form ({"count", "extension", "total_size_bytes"}) or, with
// `per_folder`, the one-folder form ({"extension", "file_count", "total_size_bytes"}).
Json to_json(const ExtensionCount& count, bool per_folder);

}  // namespace vantorel
