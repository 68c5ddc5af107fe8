// Settings and journal (chat jobs, search history, saved views) queries of Database.
#include "core/clock.h"
#include "core/utf8.h"
#include "db/database.h"

namespace vantorel {

namespace {

// SQLite compares these stamps as text in the ORDER BY created_at clauses below, so newest-first
// order relies on every stamp having the same shape.
std::string settings_now_text() {
    return format_rfc3339(system_clock()->now());
}

}  // namespace

// The nested optional separates two cases: the outer one is empty when no row matched, the inner
// one when the row's value is NULL. Both come back as an empty optional, while a stored empty
// string comes back as a present value. Errors are passed on, not turned into an absent key.
Result<std::optional<std::string>> Database::get_setting(std::string_view key) const {
    // A NULL value (never written by the system) reads like an absent key.
    auto row = query_optional<std::optional<std::string>>(
        "SELECT value FROM settings WHERE key = ?", {key},
        [](RowReader& r) { return r.opt_text(); });
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<std::string>();
    return **row;
}

// The key is the primary key, so a second write replaces the row and renews updated_at.
Status Database::set_setting(std::string_view key, std::string_view value) const {
    return run("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, ?)",
               {key, value, settings_now_text()});
}

Status Database::delete_setting(std::string_view key) const {
    return run("DELETE FROM settings WHERE key = ?", {key});
}

// Replaces the whole row of an existing job_id, not just the fields that changed: an optional left
// empty in `j` overwrites the stored text with NULL. Pass the complete record, and keep the values
// in the order of the column list.
Status Database::upsert_chat_job(const ChatJobRecord& j) const {
    return run(
        "INSERT OR REPLACE INTO chat_jobs (job_id, conversation_id, question, pinned_ids_json, "
        "status, answer, citations_json, error, created_at, started_at, finished_at) VALUES (?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {j.job_id, j.conversation_id, j.question, j.pinned_ids_json, j.status, j.answer,
         j.citations_json, j.error, j.created_at, j.started_at, j.finished_at});
}

// Oldest job first, so the list reads as the conversation ran. The SELECT uses kChatJobColumns
// because read_chat_job_record reads by position.
Result<std::vector<ChatJobRecord>> Database::get_chat_conversation(
    std::string_view conversation_id) const {
    return query_list<ChatJobRecord>(std::string("SELECT ") + kChatJobColumns +
                                         " FROM chat_jobs WHERE conversation_id = ? ORDER BY "
                                         "created_at ASC",
                                     {conversation_id}, read_chat_job_record);
}

// One row per conversation, latest activity first. The subquery fetches the opening question, with
// job_id settling equal times. Jobs asking "A" at 09:00 and "B" at 10:00 give first_q "A" and
// last_at 10:00.
Result<std::vector<RecentConversation>> Database::list_recent_chat_conversations(
    int64_t limit) const {
    return query_list<RecentConversation>(
        "SELECT c.conversation_id, (SELECT question FROM chat_jobs WHERE conversation_id = "
        "c.conversation_id ORDER BY created_at ASC, job_id ASC LIMIT 1) AS first_q, "
        "MAX(c.created_at) AS last_at FROM chat_jobs c GROUP BY c.conversation_id ORDER BY "
        "last_at DESC LIMIT ?",
        {limit}, [](RowReader& r) {
            RecentConversation c;
            c.conversation_id = r.text();
            c.first_q = r.text();
            c.last_at = r.text();
            return c;
        });
}

// Stamps finished_at whatever the status is, so a status that does not end the job would record an
// end time too. The answer, the error and started_at stay as they are.
Status Database::mark_chat_job_status(std::string_view job_id, std::string_view status) const {
    return run("UPDATE chat_jobs SET status = ?, finished_at = ? WHERE job_id = ?",
               {status, settings_now_text(), job_id});
}

// Touches every running or queued job, so a job still being worked on would be marked as well.
// finished_at is left alone, unlike in mark_chat_job_status.
Status Database::mark_chat_jobs_interrupted() const {
    return run("UPDATE chat_jobs SET status = 'interrupted' WHERE status IN ('running', 'queued')");
}

// A conversation exists only as its jobs, so removing them also takes it off the recent list.
Status Database::delete_chat_conversation(std::string_view conversation_id) const {
    return run("DELETE FROM chat_jobs WHERE conversation_id = ?", {conversation_id});
}

// Repeating a query refreshes its row and moves it to the top instead of adding a duplicate. Only
// a new row makes the table grow, so only that path prunes.
Status Database::add_search_history(std::string_view query_text, std::string_view search_mode,
                                    int64_t result_count, int64_t search_time_ms) const {
    const std::string_view q = trim_white_space(query_text);
    // A blank query counts as success and leaves the history untouched.
    if (q.empty()) return {};
    // The match is exact after trimming, so "Invoice" and "invoice" keep separate rows.
    auto existing = query_optional<int64_t>(
        "SELECT id FROM search_history WHERE query = ? ORDER BY created_at DESC LIMIT 1", {q},
        [](RowReader& r) { return r.i64(); });
    // The second test asks whether a row was found, not whether its id is non-zero. One star
    // reaches the optional, two reach the id.
    if (existing.ok() && *existing) {
        return run(
            "UPDATE search_history SET search_mode = ?, result_count = ?, search_time_ms = ?, "
            "created_at = ? WHERE id = ?",
            {search_mode, result_count, search_time_ms, settings_now_text(), **existing});
    }
    // A failed look-up still records the query as a new row, and its error is the one
    // reported, even when the insert then succeeds.
    Status first = existing.ok() ? Status() : Status(existing.error());
    Status inserted =
        run("INSERT INTO search_history (query, search_mode, result_count, search_time_ms, "
            "created_at) VALUES (?, ?, ?, ?, ?)",
            {q, search_mode, result_count, search_time_ms, settings_now_text()});
    if (!inserted.ok()) return first.ok() ? inserted : first;
    // Keeps the 500 newest rows: with 501 after the insert, the oldest one goes.
    Status pruned =
        run("DELETE FROM search_history WHERE id NOT IN (SELECT id FROM search_history ORDER BY "
            "created_at DESC LIMIT 500)");
    return first.ok() ? pruned : first;
}

Result<std::vector<SearchHistoryRecord>> Database::get_search_history(int64_t limit) const {
    return query_list<SearchHistoryRecord>(
        "SELECT id, query, search_mode, result_count, search_time_ms, created_at FROM "
        "search_history ORDER BY created_at DESC LIMIT ?",
        {limit}, [](RowReader& r) {
            SearchHistoryRecord h;
            h.id = r.i64();
            h.query = r.text();
            h.search_mode = r.text();
            h.result_count = r.i64();
            h.search_time_ms = r.i64();
            h.created_at = r.text();
            return h;
        });
}

// The ids are AUTOINCREMENT, so entries added after a clear do not reuse earlier ids.
Status Database::clear_search_history() const {
    return run("DELETE FROM search_history");
}

// Holds one pooled connection for both steps, because SQLite keeps the last inserted row id per
// connection; asking another connection would give an unrelated id.
Result<int64_t> Database::save_view(std::string_view name, std::string_view filters_json) const {
    VANTOREL_ASSIGN_OR_RETURN(PooledConnection conn, connection());
    // The name is unique, so saving under a held name deletes the old row and inserts a new one.
    // The view gets a new id, and an id kept from before no longer finds it.
    VANTOREL_TRY(conn->execute(
        "INSERT OR REPLACE INTO saved_views (name, filters_json, created_at) VALUES (?, ?, ?)",
        {name, filters_json, settings_now_text()}));
    return conn->last_insert_rowid();
}

// Saving a view again renews created_at, so it moves to the front.
Result<std::vector<SavedViewRecord>> Database::list_views() const {
    return query_list<SavedViewRecord>(
        "SELECT id, name, filters_json, created_at FROM saved_views ORDER BY created_at DESC", {},
        [](RowReader& r) {
            SavedViewRecord v;
            v.id = r.i64();
            v.name = r.text();
            v.filters_json = r.text();
            v.created_at = r.text();
            return v;
        });
}

Status Database::delete_view(int64_t id) const {
    return run("DELETE FROM saved_views WHERE id = ?", {id});
}

}  // namespace vantorel
