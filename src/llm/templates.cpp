/*
 * Writes a chat as one string while noting the byte range of each marker, then has the tokenizer
 * treat only those ranges as special tokens.
 */
#include "llm/templates.h"

namespace vantorel::llm {

namespace {

constexpr std::string_view kStart = "<|im_start|>";
constexpr std::string_view kEnd = "<|im_end|>";

// The range is half-open and must be taken before the append: the first start marker, 12 bytes
// long, gives {0, 12}.
void append_marker(ChatPrompt& p, std::string_view marker) {
    p.markers.emplace_back(p.text.size(), p.text.size() + marker.size());
    p.text += marker;
}

}  // namespace

std::string_view role_text(Role role) {
    switch (role) {
        case Role::System:
            return "system";
        case Role::User:
            return "user";
        case Role::Assistant:
            return "assistant";
    }
    return "user";
}

ChatPrompt ChatFormat::build_chat(std::span<const ChatMessage> messages) {
    ChatPrompt p;
    size_t bytes = 32;
    for (const ChatMessage& m : messages) bytes += m.text.size() + 32;
    p.text.reserve(bytes);
    for (const ChatMessage& m : messages) {
        append_marker(p, kStart);
        p.text += role_text(m.role);
        p.text += '\n';
        p.text += m.text;
        append_marker(p, kEnd);
        p.text += '\n';
    }
    // Left without an end marker, so that generated text continues the assistant's turn.
    append_marker(p, kStart);
    p.text += "assistant\n";
    return p;
}

Result<std::vector<uint32_t>> encode_chat(const ml::Tokenizer& tokenizer,
                                          const ChatPrompt& prompt) {
    // The ranges are offsets into prompt.text, so the text must not change after build_chat.
    VANTOREL_ASSIGN_OR_RETURN(
        ml::Encoding e,
        tokenizer.encode(prompt.text, true, ml::SpecialTokenScope::at(prompt.markers)));
    return std::move(e.ids);
}

}  // namespace vantorel::llm
