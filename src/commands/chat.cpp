/*
 * Turns the pages' question and chat requests into calls on the chat code, the database and the
 * models, and the results back into JSON. A body reads any arguments first and fetches its handles
 * second, so a malformed request is reported as such even during start-up. Most bodies get their
 * handles bundled by chat_context_of; the two that read stored conversations check just the
 * database, and the one that stops model work checks just the model handles. A failure leaves a
 * body early as its error, and a command with nothing to return answers JSON null.
 */
#include "commands/chat.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/chat_jobs.h"
#include "chat/chat_turn.h"
#include "chat/followups.h"
#include "search/rerank.h"

namespace vantorel {

namespace {

// The unavailable code sets a handle that is not there yet apart from a bad argument, which
// carries invalid_argument.
Error not_ready(const char* what) {
    return Error(ErrorCode::unavailable, std::string("state not ready: ") + what);
}

Result<Json> qa_query_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::string qa_id, c.args.required<std::string>("qaId"));
    VANTOREL_ASSIGN_OR_RETURN(std::string question, c.args.required<std::string>("question"));
    VANTOREL_ASSIGN_OR_RETURN(std::optional<std::vector<chat::ChatTurn>> history,
                              c.args.optional<std::vector<chat::ChatTurn>>("history"));
    VANTOREL_ASSIGN_OR_RETURN(std::optional<std::vector<int64_t>> pinned,
                              c.args.optional<std::vector<int64_t>>("pinnedFileIds"));
    VANTOREL_ASSIGN_OR_RETURN(chat::ChatContext ctx, chat_context_of(c.state, c.app));
    // Absent or null history and pins both become empty lists, so qa_query cannot tell a missing
    // list from [].
    const std::vector<chat::ChatTurn> turns =
        std::move(history).value_or(std::vector<chat::ChatTurn>{});
    const std::vector<int64_t> pins = std::move(pinned).value_or(std::vector<int64_t>{});
    VANTOREL_TRY(chat::qa_query(ctx, qa_id, question, turns, pins));
    return Json(nullptr);
}

Result<Json> suggest_followups_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::string question, c.args.required<std::string>("question"));
    VANTOREL_ASSIGN_OR_RETURN(std::string answer, c.args.required<std::string>("answer"));
    VANTOREL_ASSIGN_OR_RETURN(chat::ChatContext ctx, chat_context_of(c.state, c.app));
    VANTOREL_ASSIGN_OR_RETURN(std::vector<std::string> list,
                              chat::suggest_followups(ctx, question, answer));
    // The suggestions keep the order suggest_followups gave them; an empty list answers [], not
    // null.
    Json out = Json::array();
    for (std::string& s : list) out.push_back(std::move(s));
    return out;
}

Result<Json> enqueue_chat_body(CommandContext& c) {
    chat::ChatJobInput input;
    VANTOREL_ASSIGN_OR_RETURN(input.conversation_id,
                              c.args.required<std::string>("conversationId"));
    VANTOREL_ASSIGN_OR_RETURN(input.job_id, c.args.required<std::string>("jobId"));
    VANTOREL_ASSIGN_OR_RETURN(input.question, c.args.required<std::string>("question"));
    // Stays optional here, so enqueue_chat can still tell no history from an empty one, unlike the
    // pinned ids below, which collapse to an empty list.
    VANTOREL_ASSIGN_OR_RETURN(input.history,
                              c.args.optional<std::vector<chat::ChatTurn>>("history"));
    VANTOREL_ASSIGN_OR_RETURN(std::optional<std::vector<int64_t>> pinned,
                              c.args.optional<std::vector<int64_t>>("pinnedFileIds"));
    input.pinned_file_ids = std::move(pinned).value_or(std::vector<int64_t>{});
    VANTOREL_ASSIGN_OR_RETURN(chat::ChatContext ctx, chat_context_of(c.state, c.app));
    return chat::enqueue_chat(ctx, c.state.chat_jobs, std::move(input));
}

Result<Json> cancel_chat_job_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::string job_id, c.args.required<std::string>("jobId"));
    VANTOREL_ASSIGN_OR_RETURN(std::string conversation_id,
                              c.args.required<std::string>("conversationId"));
    VANTOREL_ASSIGN_OR_RETURN(chat::ChatContext ctx, chat_context_of(c.state, c.app));
    chat::ChatJobStore store = c.state.chat_jobs;
    VANTOREL_TRY(chat::cancel_chat_job(ctx, store, job_id, conversation_id));
    return Json(nullptr);
}

Result<Json> get_chat_conversation_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::string id, c.args.required<std::string>("conversationId"));
    // Reading stored rows needs no model, engine or runtime, so this answers before those are set.
    if (!c.state.db) return not_ready("database");
    VANTOREL_ASSIGN_OR_RETURN(std::vector<ChatJobRecord> rows,
                              c.state.db->get_chat_conversation(id));
    Json out = Json::array();
    for (const ChatJobRecord& row : rows) out.push_back(to_json(row));
    return out;
}

// Goes through the full context, so unlike the reading commands it fails with "state not ready"
// until the engine, models and runtime are set as well as the database.
Result<Json> delete_chat_conversation_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::string id, c.args.required<std::string>("conversationId"));
    VANTOREL_ASSIGN_OR_RETURN(chat::ChatContext ctx, chat_context_of(c.state, c.app));
    chat::ChatJobStore store = c.state.chat_jobs;
    VANTOREL_TRY(chat::delete_chat_conversation(ctx, store, id));
    return Json(nullptr);
}

Result<Json> list_recent_chat_conversations_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::optional<int64_t> limit, c.args.optional<int64_t>("limit"));
    if (!c.state.db) return not_ready("database");
    // A missing or null limit becomes 20; a given one is passed on unchanged.
    VANTOREL_ASSIGN_OR_RETURN(std::vector<RecentConversation> list,
                              c.state.db->list_recent_chat_conversations(limit.value_or(20)));
    Json out = Json::array();
    for (const RecentConversation& r : list) out.push_back(to_json(r));
    return out;
}

Result<Json> cancel_active_llm_work_body(CommandContext& c) {
    // Both handles are dereferenced below, so one missing model handle is enough to refuse; the
    // database and runtime play no part.
    if (!c.state.chat_llm || !c.state.summary_llm) return not_ready("language models");
    chat::cancel_active_llm_work(*c.state.chat_llm, *c.state.summary_llm);
    return Json(nullptr);
}

}  // namespace

// The order of the checks decides which name is reported: with database and models both unset the
// answer is "state not ready: database".
Result<chat::ChatContext> chat_context_of(const AppState& state, const AppHandle& app) {
    if (!state.db) return not_ready("database");
    if (!state.search_engine) return not_ready("search engine");
    if (!state.chat_llm || !state.summary_llm) return not_ready("language models");
    if (!app.runtime) return not_ready("task runtime");
    // The designated initializers must keep the order in which ChatContext declares its members. A
    // missing re-ranker is no error: an empty scorer takes its place.
    chat::ChatContext ctx{
        .db = *state.db,
        .engine = *state.search_engine,
        .rerank =
            state.reranker ? search::reranker_scorer(*state.reranker) : search::RerankScorer(),
        .chat_llm = *state.chat_llm,
        .summary_llm = *state.summary_llm,
        .events = app.events,
        .runtime = app.runtime,
        .mode = state.app_mode,
        .activity = chat::SummaryActivity{state.summary_activity, state.last_interactive_ms},
        .followups = state.followups,
        .total_ram_mb = state.total_ram_mb,
        .overlay_shown = {},
        .clock = system_clock(),
        .recommended_profile = hardware_recommended_profile,
        .chunk_words = 0,
    };
    return ctx;
}

void add_chat_commands(CommandTable& table) {
    // Each name must stand in the name table, which add asserts.
    table.add("qa_query", CommandRuns::AsTask, qa_query_body);
    table.add("suggest_followups", CommandRuns::AsTask, suggest_followups_body);
    table.add("enqueue_chat", CommandRuns::AsTask, enqueue_chat_body);
    table.add("cancel_chat_job", CommandRuns::AsTask, cancel_chat_job_body);
    table.add("get_chat_conversation", CommandRuns::AsTask, get_chat_conversation_body);
    table.add("delete_chat_conversation", CommandRuns::AsTask, delete_chat_conversation_body);
    table.add("list_recent_chat_conversations", CommandRuns::AsTask,
              list_recent_chat_conversations_body);
    table.add("cancel_active_llm_work", CommandRuns::AsTask, cancel_active_llm_work_body);
}

}  // namespace vantorel
