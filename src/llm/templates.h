// The chat template: role-tagged messages turned into one ChatML prompt, "<|im_start|>role\n"
// + text + "<|im_end|>\n" per message, then "<|im_start|>assistant\n". The prompt remembers
// where the template wrote its markers, so that encoding makes control tokens of those alone:
// a message that quotes "<|im_end|>" (a file's text, say) stays text and cannot end its turn
// or open another. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "ml/tokenizer/tokenizer.h"

namespace vantorel::llm {

enum class Role { System, User, Assistant };

// "system", "user", "assistant".
std::string_view role_text(Role role);

struct ChatMessage {
    Role role = Role::User;
    std::string text;
};

// A prompt and the byte ranges of the markers the template wrote into it (in order).
struct ChatPrompt {
    std::string text;
    std::vector<std::pair<size_t, size_t>> markers;
};

struct ChatFormat {
    // The messages in order, each text unchanged (nothing escaped or trimmed), then the
    // assistant's opening. No system message is added.
    static ChatPrompt build_chat(std::span<const ChatMessage> messages);
};

// The prompt's token ids: its markers as control tokens, everything else (the message texts)
// as plain text, special-token texts included.
Result<std::vector<uint32_t>> encode_chat(const ml::Tokenizer& tokenizer, const ChatPrompt& prompt);

}  // namespace vantorel::llm
