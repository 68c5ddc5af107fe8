/*
 * Converts in two directions: the readers turn a result row into a record, and the to_json
 * overloads turn a record into the object sent out. Each read call takes the next column, so the
 * statement order in a reader is part of its contract with the matching column list in the header;
 * swapping two lines of the same type would compile and silently swap the fields. The opt_ calls
 * keep NULL apart from an empty text or a zero.
 */
#include "db/records.h"

namespace vantorel {

FileRecord read_file_record(RowReader& r) {
    FileRecord f;
    f.id = r.i64();
    f.path = r.text();
    f.filename = r.text();
    f.extension = r.text();
    f.size_bytes = r.i64();
    f.modified_at = r.text();
    f.indexed_at = r.text();
    f.content_hash = r.opt_text();
    f.chunk_count = r.i64();
    f.metadata_json = r.opt_text();
    return f;
}

// token_count is optional, so a chunk without a count differs from one that counted 0.
ChunkRecord read_chunk_record(RowReader& r) {
    ChunkRecord c;
    c.id = r.i64();
    c.file_id = r.i64();
    c.chunk_index = r.i64();
    c.text = r.text();
    c.token_count = r.opt_i64();
    c.created_at = r.text();
    c.source_location = r.opt_text();
    return c;
}

// Several plain reads rely on the COALESCE calls in kFolderColumns: a NULL max_media_minutes
// arrives as 30 and a NULL watcher_enabled as 1. A query that names the bare columns would lose
// these defaults.
FolderRecord read_folder_record(RowReader& r) {
    FolderRecord f;
    f.id = r.i64();
    f.path = r.text();
    f.enabled = r.flag();
    f.priority = r.i64();
    f.last_scan = r.opt_text();
    f.file_count = r.i64();
    f.schedule_interval = r.i64();
    f.transcribe_audio = r.flag();
    f.analyze_video = r.flag();
    f.max_media_minutes = r.i64();
    f.active_hours_start = r.opt_i64();
    f.active_hours_end = r.opt_i64();
    f.indexing_in_progress = r.flag();
    f.watcher_enabled = r.flag();
    f.scheduled_at = r.opt_text();
    f.fully_indexed_at = r.opt_text();
    f.scope = r.text();
    return f;
}

// Same eleven columns, in the same order, as upsert_chat_job writes; a new column has to be added
// in both places and in kChatJobColumns.
ChatJobRecord read_chat_job_record(RowReader& r) {
    ChatJobRecord j;
    j.job_id = r.text();
    j.conversation_id = r.text();
    j.question = r.text();
    j.pinned_ids_json = r.opt_text();
    j.status = r.text();
    j.answer = r.opt_text();
    j.citations_json = r.opt_text();
    j.error = r.opt_text();
    j.created_at = r.text();
    j.started_at = r.opt_text();
    j.finished_at = r.opt_text();
    return j;
}

namespace {
// Writes an explicit null, so an optional field's key is present even when it has no value.
template <typename T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}
}  // namespace

// The assignments follow the field order the header promises, so a new field's position matters.
Json to_json(const FolderRecord& f) {
    Json j = Json::object();
    j["id"] = f.id;
    j["path"] = f.path;
    j["enabled"] = f.enabled;
    j["priority"] = f.priority;
    j["last_scan"] = or_null(f.last_scan);
    j["file_count"] = f.file_count;
    j["schedule_interval"] = f.schedule_interval;
    j["transcribe_audio"] = f.transcribe_audio;
    j["analyze_video"] = f.analyze_video;
    j["max_media_minutes"] = f.max_media_minutes;
    j["active_hours_start"] = or_null(f.active_hours_start);
    j["active_hours_end"] = or_null(f.active_hours_end);
    j["indexing_in_progress"] = f.indexing_in_progress;
    j["watcher_enabled"] = f.watcher_enabled;
    j["scheduled_at"] = or_null(f.scheduled_at);
    j["fully_indexed_at"] = or_null(f.fully_indexed_at);
    j["scope"] = f.scope;
    return j;
}

// pinned_ids_json and citations_json go out as the stored text, not as nested JSON, so the
// receiver has to parse them itself.
Json to_json(const ChatJobRecord& c) {
    Json j = Json::object();
    j["job_id"] = c.job_id;
    j["conversation_id"] = c.conversation_id;
    j["question"] = c.question;
    j["pinned_ids_json"] = or_null(c.pinned_ids_json);
    j["status"] = c.status;
    j["answer"] = or_null(c.answer);
    j["citations_json"] = or_null(c.citations_json);
    j["error"] = or_null(c.error);
    j["created_at"] = c.created_at;
    j["started_at"] = or_null(c.started_at);
    j["finished_at"] = or_null(c.finished_at);
    return j;
}

Json to_json(const SearchHistoryRecord& h) {
    Json j = Json::object();
    j["created_at"] = h.created_at;
    j["id"] = h.id;
    // The key is shorter than the field: search_mode goes out as "mode".
    j["mode"] = h.search_mode;
    j["query"] = h.query;
    j["result_count"] = h.result_count;
    j["search_time_ms"] = h.search_time_ms;
    return j;
}

Json to_json(const SavedViewRecord& v) {
    Json j = Json::object();
    j["created_at"] = v.created_at;
    j["filters_json"] = v.filters_json;
    j["id"] = v.id;
    j["name"] = v.name;
    return j;
}

// The keys differ from the fields: "created_at" carries the time of the newest job, not of the
// first, while "question" is the opening one.
Json to_json(const RecentConversation& c) {
    Json j = Json::object();
    j["conversation_id"] = c.conversation_id;
    j["created_at"] = c.last_at;
    j["question"] = c.first_q;
    return j;
}

Json to_json(const ExtensionCount& e, bool per_folder) {
    Json j = Json::object();
    // The two branches keep the keys alphabetical: "count" sorts before "extension", but
    // "file_count" after it.
    if (per_folder) {
        j["extension"] = e.extension;
        j["file_count"] = e.cnt;
    } else {
        j["count"] = e.cnt;
        j["extension"] = e.extension;
    }
    j["total_size_bytes"] = e.total_size;
    return j;
}

}  // namespace vantorel
