/*
 * Runs each language-model job as one blocking trip through the handle: the prompt is ready first,
 * then the generation runs inside a with_engine callback, so the engine is not held while text is
 * assembled. The chat jobs share generate_text; the summary has its own callback because it counts
 * hook calls, and the audit because its prompt arrives already rendered. Results are nested so
 * that a caller can tell an engine that could not be had from a generation that failed.
 */
#include "llm/llm_tasks.h"

#include <fmt/format.h>

#include "core/logging.h"

namespace vantorel::llm {
namespace {

constexpr const char* kLlmTasksLogTarget = "app_lib::llm";

bool is_utf8_continuation(char c) {
    // In UTF-8 each byte after a character's first has the form 10xxxxxx: of the two bytes of "é"
    // (C3 A9), A9 matches and C3 does not.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A generation whose error becomes the inner error.
TaskResult generate_text(LlmHandle& handle, const ChatPrompt& prompt, size_t max_tokens,
                         double temperature, std::span<const std::string> stops = {},
                         std::optional<LlmCancel> cancel = std::nullopt, TokenHook hook = {}) {
    // The lambda can capture by reference because with_engine runs it before returning.
    return handle.with_engine<Result<std::string>>(
        [&](LlmEngine& engine) -> Result<Result<std::string>> {
            return engine.generate_with_stops(prompt, max_tokens, temperature, stops, cancel, hook);
        });
}

}  // namespace

const std::string_view kSummarySystemMessage =
    "Write ONE short ENGLISH sentence (under 120 characters) describing what the document is "
    "about. ALWAYS WRITE THE SUMMARY IN ENGLISH, even when the document is in another "
    "language. Never use any language other than English. No preamble, no \"This document is "
    "about\u2026\", no quotes \u2014 just the English headline sentence itself.";

// Several entries echo the prompt itself: "\n\nQuestion:" is how the user turn opens and "HARD
// RULES" heads the system text. Case and apostrophe variants are listed as separate strings.
const std::vector<std::string>& qa_stop_strings() {
    static const std::vector<std::string> stops = {
        "\n\nQuestion:",
        "\nWritten by",
        "\nPublished",
        "\nAbstract:",
        "\n\nTitle:",
        "===\n",
        "Sole Written Summary",
        "Annual Report Introduction",
        "In today's fast-paced",
        "In today\u2019s fast-paced",
        "(Word Count",
        "(Word count",
        "HARD RULES",
        "Written Answer Without",
        "[end of",
        "[End of",
        "[END OF",
        "[Note]:",
        "[note]:",
    };
    return stops;
}

Result<Result<SummaryText>> summary_task(LlmHandle& handle, std::string_view text,
                                         const LlmCancel& cancel,
                                         const std::function<void(size_t calls)>& progress) {
    const std::vector<ChatMessage> messages = {{Role::System, std::string(kSummarySystemMessage)},
                                               {Role::User, std::string(text)}};
    const ChatPrompt prompt = ChatFormat::build_chat(messages);
    return handle.with_engine<Result<SummaryText>>(
        [&](LlmEngine& engine) -> Result<Result<SummaryText>> {
            size_t calls = 0;
            auto out =
                engine.generate_with_stops(prompt, 40, 0.2, {}, cancel, [&](std::string_view) {
                    ++calls;
                    // An empty std::function throws when called, and an exception leaving this
                    // callback would mark the handle's engine slot failed.
                    if (progress) progress(calls);
                });
            // Wrapped by hand so that the error lands in the inner result; the outer one means
            // that no engine could be had.
            if (!out.ok()) return Result<SummaryText>(out.error());
            return Result<SummaryText>(SummaryText{std::move(*out), calls});
        });
}

std::string_view prompt_log_head(std::string_view prompt) {
    if (prompt.size() <= kPromptLogBytes) return prompt;
    // Here prompt[end] is the first byte left out. If a two-byte character fills bytes 399 and
    // 400, the cut moves back to 399 and the head is 399 bytes long.
    size_t end = kPromptLogBytes;
    while (end > 0 && is_utf8_continuation(prompt[end])) --end;
    return prompt.substr(0, end);
}

std::string_view prompt_log_tail(std::string_view prompt) {
    if (prompt.size() <= kPromptLogBytes) return prompt;
    // Moves forward off a split character, so the tail is at most 400 bytes. For prompts under 800
    // bytes head and tail overlap: with 500 bytes they start at 0 and 100.
    size_t start = prompt.size() - kPromptLogBytes;
    while (start < prompt.size() && is_utf8_continuation(prompt[start])) ++start;
    return prompt.substr(start);
}

std::string debug_quoted(std::string_view text) {
    // Between the marks of user text, which report redaction removes: the prompt holds the
    // question and the files' words.
    return "q\u00ab" + log_user_text(text) + "\u00bb";
}

TaskResult qa_task(LlmHandle& handle, const QaRequest& r) {
    const ChatPrompt prompt =
        qa_prompt_with_history(r.history, r.question, r.excerpts, r.pinned_names);
    // The info line carries only sizes and settings; prompt text goes to the debug lines, through
    // debug_quoted.
    VLOG_INFO(kLlmTasksLogTarget,
              "Q&A prompt: {} bytes, chunks={}, history_turns={}, sparse={}, max_tokens={}",
              prompt.text.size(), r.excerpts.size(), r.history.size(), r.sparse, r.max_tokens);
    VLOG_DEBUG(kLlmTasksLogTarget, "Q&A prompt head: {}",
               debug_quoted(prompt_log_head(prompt.text)));
    VLOG_DEBUG(kLlmTasksLogTarget, "Q&A prompt tail: {}",
               debug_quoted(prompt_log_tail(prompt.text)));
    return generate_text(handle, prompt, r.max_tokens, r.temperature, qa_stop_strings(), r.cancel,
                         r.hook);
}

TaskResult hyde_task(LlmHandle& handle, std::string_view query, std::optional<LlmCancel> cancel) {
    return generate_text(handle, hyde_prompt(query), 120, 0.3, {}, std::move(cancel));
}

TaskResult followups_task(LlmHandle& handle, std::string_view question, std::string_view answer) {
    return generate_text(handle, followups_prompt(question, answer), 80, 0.4);
}

TaskResult rename_task(LlmHandle& handle, std::string_view name, std::string_view extension,
                       std::string_view content) {
    // Five names are wanted from one answer, hence the highest fixed temperature of these tasks.
    return generate_text(handle, rename_prompt(name, extension, content), 200, 0.7);
}

TaskResult audit_task(LlmHandle& handle, std::string_view prompt) {
    return handle.with_engine<Result<std::string>>(
        [&](LlmEngine& engine) -> Result<Result<std::string>> {
            return engine.generate_with_stops(prompt, 60, 0.2, {});
        });
}

Status load_only_task(LlmHandle& handle) {
    // The task does nothing: taking the engine is what triggers the auto-load. It also waits for a
    // task already running on the handle.
    auto loaded = handle.with_engine<bool>([](LlmEngine&) -> Result<bool> { return true; });
    if (!loaded.ok()) return loaded.error();
    return ok_status();
}

}  // namespace vantorel::llm
