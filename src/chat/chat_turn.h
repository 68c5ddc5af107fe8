// One answer turn: the question's context (qa_context.h), the citations, the earlier turns as
// prompt messages, the length and temperature, and the generation on the chat model, ending in
// one outcome. Its callers tell it what to do with progress, citations and tokens through
// hooks; the one-shot question `qa_query` here streams them as events. Blocks for the whole
// turn; call from a worker thread. The token hook runs on the generating thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_context.h"
#include "chat/qa_context.h"
#include "core/json.h"
#include "core/json_convert.h"
#include "llm/generation.h"
#include "llm/llm_cancel.h"
#include "llm/templates.h"

namespace vantorel::chat {

// An earlier turn as the pages send it.
struct ChatTurn {
    std::string role;
    std::string content;

    bool operator==(const ChatTurn&) const = default;
};

enum class TurnStep { Searching, Reading, Writing };

struct TurnHooks {
    // Before retrieval; once the citations are ready, with the number of distinct files among
    // the hits; just before generation. Empty: nothing is told.
    std::function<void(TurnStep step, size_t files)> step;
    // The citation list, once, before generation.
    std::function<void(const Json& citations)> citations;
    // Each new piece of the answer, on the generating thread.
    llm::TokenHook token;
};

struct QaTurnOutcome {
    enum class Kind { Answered, Cancelled, NothingFound, Failed };
    Kind kind = Kind::Failed;
    // The answer, the text so far, the empty-context text or the failure's message.
    std::string text;
};

// One citation object, its keys in alphabetical order: chunk_index, file_id, file_path,
// filename, n, score, snippet (the first 160 characters of the chunk), source_location (the
// stored location text, or null).
Json citation_json(const search::SearchResult& hit, unsigned n);
Json citations_json(std::span<const search::SearchResult> hits);

// Turns whose role is exactly "user" or "assistant" with content left after trimming white
// space, in order, trimmed; every such turn.
std::vector<llm::ChatMessage> prompt_turns(std::span<const ChatTurn> history);

struct GenerationChoice {
    bool sparse = false;
    size_t max_tokens = 0;
    double temperature = 0.0;
};
// Sparse below 600 characters of excerpt text in all: 80 tokens at 0.0; else 250 at 0.2.
GenerationChoice choose_generation(std::span<const llm::QaExcerpt> excerpts);

size_t distinct_files(std::span<const search::SearchResult> hits);

// The turn: step hook (searching), context gathering, cancellation checks, nothing found,
// citations (step hook reading, citations hook), prompt turns, parameters, step hook
// (writing), the question task on the chat handle on the blocking pool. Outcome order after
// generation: a worker failure ("join: " + its text), the generation's error, a raised token
// (Cancelled with the text so far), else Answered.
QaTurnOutcome run_chat_turn(const ChatContext& ctx, const llm::LlmCancel& cancel,
                            std::string_view question, std::span<const ChatTurn> history,
                            std::span<const int64_t> pinned, const TurnHooks& hooks);

// The one-shot question: the answer gates (their refusal is the error, nothing is emitted),
// a fresh answer token on the chat handle (cancelling the answer in flight), the summary lane
// freed, then the turn with "qa-citations", "qa-token" and one final event among
// "qa-complete", "qa-cancelled", "qa-empty" and "qa-error", each carrying `qa_id`. Returns
// once the final event is out.
Status qa_query(const ChatContext& ctx, std::string_view qa_id, std::string_view question,
                std::span<const ChatTurn> history, std::span<const int64_t> pinned);

}  // namespace vantorel::chat

namespace vantorel {
// A turn is an object with the string keys `role` and `content`; a list of them is a sequence.
template <>
Result<chat::ChatTurn> json_to<chat::ChatTurn>(const Json& value);
template <>
Result<std::vector<chat::ChatTurn>> json_to<std::vector<chat::ChatTurn>>(const Json& value);
}  // namespace vantorel
