// The prompts of the language-model tasks (hypothetical answer, follow-ups, rename, question
// answering), the cleaners that turn stored chunk text into plain sentences for them, and the
// parser of the rename task's numbered output. Each builder makes its chat messages and renders
// them with the chat template. Pure functions over borrowed text; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/templates.h"

namespace vantorel::llm {

// One numbered excerpt of the question prompt (already cleaned and dated by its maker).
struct QaExcerpt {
    std::string file_name;
    unsigned citation = 1;
    std::string text;
};

// The messages of each prompt, in order.
std::vector<ChatMessage> hyde_messages(std::string_view query);
std::vector<ChatMessage> followups_messages(std::string_view question, std::string_view answer);
// `name` with its extension; `extension` without the dot. The content goes through
// clean_content_for_rename first.
std::vector<ChatMessage> rename_messages(std::string_view name, std::string_view extension,
                                         std::string_view content);
// The system message, the history turns in order, then the question with its excerpts.
std::vector<ChatMessage> qa_messages(std::span<const ChatMessage> history,
                                     std::string_view question, std::span<const QaExcerpt> excerpts,
                                     std::span<const std::string> pinned_names);

// The same messages rendered as chat prompts.
ChatPrompt hyde_prompt(std::string_view query);
ChatPrompt followups_prompt(std::string_view question, std::string_view answer);
ChatPrompt rename_prompt(std::string_view name, std::string_view extension,
                         std::string_view content);
ChatPrompt qa_prompt_with_history(std::span<const ChatMessage> history, std::string_view question,
                                  std::span<const QaExcerpt> excerpts,
                                  std::span<const std::string> pinned_names);

// Chunk text to sentences: label lines of the indexer dropped or unlabelled, the captioner's
// "araf" filler words removed, each line capitalised, lines joined with ". ".
std::string clean_content_lines(std::string_view text);
// clean_content_lines cut to at most 1500 bytes (on a character boundary) plus "…" when longer.
inline constexpr size_t kRenameContentBytes = 1500;
std::string clean_content_for_rename(std::string_view text);

// Up to five usable file names from the rename task's output: list numbers, quotes and the
// extension stripped, path and control characters cleaned, placeholders, the current name
// and repeats rejected. `extension` without the dot; `current_name` without its extension.
std::vector<std::string> parse_rename_suggestions_filtered(std::string_view output,
                                                           std::string_view extension,
                                                           std::string_view current_name);

}  // namespace vantorel::llm
