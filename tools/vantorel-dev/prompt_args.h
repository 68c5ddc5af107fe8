// The arguments of the prompt builders read from a JSON object, shared by `prompt` and
// `llm-task`. Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "llm/prompts.h"

namespace vantorel::dev {

// The arguments of the question prompt: {"history": [{"role", "text"}], "question",
// "excerpts": [{"file_name", "citation", "text"}], "pinned_names": [...]}; all but
// "question" may be absent.
struct QaArgs {
    std::vector<llm::ChatMessage> history;
    std::string question;
    std::vector<llm::QaExcerpt> excerpts;
    std::vector<std::string> pinned_names;
};
Result<QaArgs> qa_args(const Json& args);

// The string argument `key` of `args`; an error naming it when absent or not text.
Result<std::string> string_arg(const Json& args, const char* key);

// The messages of builder `what` (hyde, followups, rename, qa) from ARGS_JSON text.
Result<std::vector<llm::ChatMessage>> prompt_messages(const std::string& what,
                                                      const std::string& args_json);

}  // namespace vantorel::dev
