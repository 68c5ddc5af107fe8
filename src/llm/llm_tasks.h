// The generation tasks: each one call of LlmHandle::with_engine that builds its prompt and
// runs the generation loop with its own temperature, token limit, stop strings, cancel token
// and hook. Outcomes: the outer error when no engine could be had ("ai_disabled" or a load
// error), the inner error when the generation failed, or the generated text, untrimmed. Every
// task blocks for its whole generation; call from a blocking worker.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "llm/llm_handle.h"
#include "llm/prompts.h"

namespace vantorel::llm {

// No engine (outer error), a failed generation (inner error) or the text.
using TaskResult = Result<Result<std::string>>;

// The system message of the one-sentence file summary.
extern const std::string_view kSummarySystemMessage;
// The stops of the question answer, in the order that decides which one cuts.
const std::vector<std::string>& qa_stop_strings();

struct SummaryText {
    std::string text;
    size_t hook_calls = 0;  // growths of the decoded summary
};
// On the summary handle; `progress` gets the running count of growths (no text).
Result<Result<SummaryText>> summary_task(LlmHandle& handle, std::string_view text,
                                         const LlmCancel& cancel,
                                         const std::function<void(size_t calls)>& progress = {});

struct QaRequest {
    std::vector<ChatMessage> history;
    std::string question;
    std::vector<QaExcerpt> excerpts;
    std::vector<std::string> pinned_names;
    bool sparse = false;
    size_t max_tokens = 0;
    double temperature = 0.0;
    LlmCancel cancel;  // the installed answer token
    TokenHook hook;    // streams pieces, or paces the chat job
};
// Both question forms (they differ only in their hook).
TaskResult qa_task(LlmHandle& handle, const QaRequest& request);
TaskResult hyde_task(LlmHandle& handle, std::string_view query,
                     std::optional<LlmCancel> cancel = std::nullopt);
TaskResult followups_task(LlmHandle& handle, std::string_view question, std::string_view answer);
TaskResult rename_task(LlmHandle& handle, std::string_view name, std::string_view extension,
                       std::string_view content);
// A prompt text the caller rendered (special-token texts in it are control tokens).
TaskResult audit_task(LlmHandle& handle, std::string_view prompt);
// Makes sure a model is loaded (by the profile when none is).
Status load_only_task(LlmHandle& handle);

// The question prompt's log pieces: the first and last 400 bytes, each cut inward to a
// character boundary; a prompt of at most 400 bytes whole.
inline constexpr size_t kPromptLogBytes = 400;
std::string_view prompt_log_head(std::string_view prompt);
std::string_view prompt_log_tail(std::string_view prompt);
// Between the marks "q«" and "»" of logged user text (log_user_text), for a log line.
std::string debug_quoted(std::string_view text);

}  // namespace vantorel::llm
