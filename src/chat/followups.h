// The two small uses of the chat model around a question: follow-up suggestions after an
// answer (gated, remembered for the last pair, one generation at a time) and the
// hypothetical-answer expansion that question retrieval retries with. Both generate on the
// chat handle on a blocking worker and block their caller; call from a worker thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_context.h"
#include "core/result.h"
#include "llm/llm_cancel.h"

namespace vantorel::chat {

// Up to three questions from the follow-up generation's output: per line, the characters
// '"', '*', '-' and '•' trimmed from both ends, then white space; a leading one-digit list
// number ("1." or "2)") removed; kept when 6 to 119 bytes long. Never fails.
std::vector<std::string> parse_followups(std::string_view output);

// The suggestions for an answer: [] when the mode refuses "ai_chat", the feature "rag" is off,
// the profile is "lite" or a low-memory machine is indexing (all before the cache); the
// remembered list for the same pair; otherwise one generation (serialised by the lane), whose
// parsed list is remembered, an empty one too. Errors: the profile setting's read error,
// "join: " + a worker failure, the generation's error (nothing remembered).
Result<std::vector<std::string>> suggest_followups(const ChatContext& ctx,
                                                   std::string_view question,
                                                   std::string_view answer);

// The question, " | " and the generated passage (trimmed); the question alone when the
// passage is blank. Errors: "hyde join: " + a worker failure, the generation's error. The
// generation stops early when `cancel` is raised.
Result<std::string> expand_query_hyde(const ChatContext& ctx, std::string_view question,
                                      std::optional<llm::LlmCancel> cancel);

}  // namespace vantorel::chat
