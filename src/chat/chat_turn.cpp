/*
 * Answers one question in a single pass: gather the matching chunks, report them as citations,
 * build the prompt from them and the history, then generate on the blocking pool. run_chat_turn
 * reports progress through optional hooks and returns every end, failures included, as a
 * QaTurnOutcome, so it serves both the queued jobs and qa_query. qa_query adds the gates, the
 * cancel token and the events of a question asked directly. The JSON readers at the end check the
 * shape of the history, while prompt_turns decides which of its turns reach the model.
 */
#include "chat/chat_turn.h"

#include <unordered_set>

#include "chat/summary_lane.h"
#include "core/utf8.h"
#include "llm/llm_tasks.h"

namespace vantorel::chat {
namespace {

constexpr size_t kSnippetChars = 160;
constexpr size_t kSparseChars = 600;

QaTurnOutcome outcome(QaTurnOutcome::Kind kind, std::string text) {
    return QaTurnOutcome{kind, std::move(text)};
}

}  // namespace

// n is the number shown for the source. The snippet is only the beginning of the chunk, and
// source_location is written as null when absent, so the key is present in each citation.
Json citation_json(const search::SearchResult& hit, unsigned n) {
    Json c = Json::object();
    c["chunk_index"] = hit.chunk_index;
    c["file_id"] = hit.file_id;
    c["file_path"] = hit.file_path;
    c["filename"] = hit.filename;
    c["n"] = n;
    c["score"] = hit.score;
    c["snippet"] = std::string(first_chars(hit.chunk_text, kSnippetChars));
    c["source_location"] = hit.source_location ? Json(*hit.source_location) : Json(nullptr);
    return c;
}

Json citations_json(std::span<const search::SearchResult> hits) {
    Json list = Json::array();
    // Numbering starts at 1 and follows the order of the hits: the third hit is cited as 3 even if
    // it comes from the same file as the first.
    for (size_t i = 0; i < hits.size(); ++i)
        list.push_back(citation_json(hits[i], static_cast<unsigned>(i + 1)));
    return list;
}

// Keeps the order and drops turns with another role or nothing but white space. For example, a
// "system" turn, a user turn " hi " and a blank assistant turn leave only the user turn "hi".
std::vector<llm::ChatMessage> prompt_turns(std::span<const ChatTurn> history) {
    std::vector<llm::ChatMessage> out;
    for (const ChatTurn& turn : history) {
        llm::Role role;
        if (turn.role == "user") {
            role = llm::Role::User;
        } else if (turn.role == "assistant") {
            role = llm::Role::Assistant;
        } else {
            continue;
        }
        const std::string_view content = trim_white_space(turn.content);
        if (content.empty()) continue;
        out.push_back(llm::ChatMessage{role, std::string(content)});
    }
    return out;
}

// Sums the excerpts' characters, not their bytes. Excerpts of 250 and 300 characters make 550,
// which is sparse: at most 80 tokens at temperature 0. A total of exactly 600 already gets 250
// tokens at 0.2.
GenerationChoice choose_generation(std::span<const llm::QaExcerpt> excerpts) {
    size_t chars = 0;
    for (const llm::QaExcerpt& e : excerpts) chars += char_count(e.text);
    if (chars < kSparseChars) return GenerationChoice{true, 80, 0.0};
    return GenerationChoice{false, 250, 0.2};
}

// Several chunks can come from one file: hits in files 7, 7 and 9 count as 2.
size_t distinct_files(std::span<const search::SearchResult> hits) {
    std::unordered_set<int64_t> files;
    for (const auto& h : hits) files.insert(h.file_id);
    return files.size();
}

QaTurnOutcome run_chat_turn(const ChatContext& ctx, const llm::LlmCancel& cancel,
                            std::string_view question, std::span<const ChatTurn> history,
                            std::span<const int64_t> pinned, const TurnHooks& hooks) {
    using Kind = QaTurnOutcome::Kind;
    auto step = [&](TurnStep s, size_t files) {
        if (hooks.step) hooks.step(s, files);
    };
    step(TurnStep::Searching, 0);
    Result<GatheredContext> gathered = gather_context(ctx, cancel, question, pinned);
    if (!gathered.ok()) return outcome(Kind::Failed, gathered.error().message());
    // A cancel during the search ends the turn with no text and no citations.
    if (gathered->cancelled) return outcome(Kind::Cancelled, "");
    const std::vector<search::SearchResult>& hits = gathered->hits;
    // Without hits the model is not called. The text depends on whether files were pinned, since
    // the search was then made with them.
    if (hits.empty())
        return outcome(Kind::NothingFound, std::string(empty_context_text(!pinned.empty())));

    llm::QaRequest request;
    request.pinned_names = pinned_names(hits, !pinned.empty());
    request.excerpts = qa_build_chunks(hits);
    step(TurnStep::Reading, distinct_files(hits));
    // Sent before generation starts, so the sources are known before the first piece of text and
    // remain known if generation fails.
    if (hooks.citations) hooks.citations(citations_json(hits));

    request.history = prompt_turns(history);
    request.question = std::string(question);
    const GenerationChoice choice = choose_generation(request.excerpts);
    request.sparse = choice.sparse;
    request.max_tokens = choice.max_tokens;
    request.temperature = choice.temperature;
    request.cancel = cancel;
    request.hook = hooks.token;
    step(TurnStep::Writing, 0);

    llm::LlmHandle handle = ctx.chat_llm;
    // The lambda holds the handle and the request by reference, which works because run_blocking
    // waits for the result before this function goes on.
    Result<llm::TaskResult> ran = run_blocking<llm::TaskResult>(
        ctx, "join: ", [&]() -> Result<llm::TaskResult> { return llm::qa_task(handle, request); });
    // Failure can sit at three levels, unwrapped from the outside in: the call on the pool (an
    // exception there reads "join: " plus its text), the task, and the generation itself. Each one
    // ends the turn as Failed.
    if (!ran.ok()) return outcome(Kind::Failed, ran.error().message());
    llm::TaskResult& task = *ran;
    if (!task.ok()) return outcome(Kind::Failed, task.error().message());
    Result<std::string>& generated = *task;
    if (!generated.ok()) return outcome(Kind::Failed, generated.error().message());
    // Checked after the errors, so a failed generation stays Failed even when the token was
    // raised. A cancel that arrives just after the last piece still gives Cancelled, with all the
    // text written so far.
    if (cancel.is_cancelled()) return outcome(Kind::Cancelled, std::move(generated).value());
    return outcome(Kind::Answered, std::move(generated).value());
}

Status qa_query(const ChatContext& ctx, std::string_view qa_id, std::string_view question,
                std::span<const ChatTurn> history, std::span<const int64_t> pinned) {
    // Only a refused gate is returned as an error. From here on the result travels as one closing
    // event and the function returns success, even for "qa-error".
    VANTOREL_TRY(check_answer_gates(ctx));
    llm::LlmHandle chat = ctx.chat_llm;
    // Installed after the gates, because a new token stops the answer registered before it; a
    // refused question must not do that.
    const llm::LlmCancel cancel = chat.install_qa_cancel();
    free_summary_lane_for_chat(ctx.summary_llm, ctx.runtime->blocking());

    const std::string id(qa_id);
    TurnHooks hooks;
    hooks.citations = [&](const Json& citations) {
        Json payload = Json::object();
        payload["citations"] = citations;
        payload["qa_id"] = id;
        ctx.emit("qa-citations", payload);
    };
    hooks.token = [&](std::string_view piece) {
        Json payload = Json::object();
        payload["qa_id"] = id;
        payload["token"] = std::string(piece);
        ctx.emit("qa-token", payload);
    };
    QaTurnOutcome result = run_chat_turn(ctx, cancel, question, history, pinned, hooks);

    // Each outcome has its own event name and text key, and qa_id is added to all of them so that
    // a listener can match the event to its question.
    Json payload = Json::object();
    std::string event;
    switch (result.kind) {
        case QaTurnOutcome::Kind::Answered:
            event = "qa-complete";
            payload["answer"] = result.text;
            break;
        case QaTurnOutcome::Kind::Cancelled:
            event = "qa-cancelled";
            payload["partial"] = result.text;
            break;
        case QaTurnOutcome::Kind::NothingFound:
            event = "qa-empty";
            payload["message"] = result.text;
            break;
        case QaTurnOutcome::Kind::Failed:
            event = "qa-error";
            payload["error"] = result.text;
            break;
    }
    payload["qa_id"] = id;
    ctx.emit(event, payload);
    return ok_status();
}

}  // namespace vantorel::chat

namespace vantorel {

// Fields are checked in the order role, content, and the first problem is reported: an empty
// object gives "missing field `role`". Other keys are ignored, and any role text is accepted here
// because prompt_turns filters the roles later.
template <>
Result<chat::ChatTurn> json_to<chat::ChatTurn>(const Json& value) {
    if (!value.is_object())
        return make_error("invalid type: {}, expected struct ChatTurn", describe_json(value));
    chat::ChatTurn turn;
    for (const char* key : {"role", "content"}) {
        auto it = value.find(key);
        if (it == value.end()) return make_error("missing field `{}`", key);
        VANTOREL_ASSIGN_OR_RETURN(std::string text, json_to<std::string>(*it));
        (std::string_view(key) == "role" ? turn.role : turn.content) = std::move(text);
    }
    return turn;
}

// One bad turn fails the whole list, so a history is never used in part. An empty array gives an
// empty history.
template <>
Result<std::vector<chat::ChatTurn>> json_to<std::vector<chat::ChatTurn>>(const Json& value) {
    if (!value.is_array())
        return make_error("invalid type: {}, expected a sequence", describe_json(value));
    std::vector<chat::ChatTurn> out;
    out.reserve(value.size());
    for (const Json& item : value) {
        VANTOREL_ASSIGN_OR_RETURN(chat::ChatTurn turn, json_to<chat::ChatTurn>(item));
        out.push_back(std::move(turn));
    }
    return out;
}

}  // namespace vantorel
