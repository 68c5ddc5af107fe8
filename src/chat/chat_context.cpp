/*
 * Reads the values an answer depends on, falling back to the machine's memory size or the
 * chunker's default where the context sets none, and decides from them whether a question may be
 * answered.
 */
#include "chat/chat_context.h"

#include "core/system_info.h"
#include "extract/chunker.h"

namespace vantorel::chat {

uint64_t ChatContext::ram_mb() const {
    return total_ram_mb ? total_ram_mb() : vantorel::total_ram_mb();
}

size_t ChatContext::words_per_chunk() const {
    return chunk_words != 0 ? chunk_words : extract::chunker::default_chunk_params().words;
}

void ChatContext::emit(const std::string& event, const Json& payload) const {
    if (!events) return;
    try {
        events->emit(event, payload);
    } catch (...) {
        // A failed emission is dropped; the work it reports goes on.
    }
}

Status check_answer_gates(const ChatContext& ctx) {
    // A refusal returns at once, so the later checks are not evaluated.
    VANTOREL_TRY(app_mode::require_allows(ctx.mode, "ai_chat"));
    if (!ctx.feature_enabled("rag")) return Error(ErrorCode::unavailable, "ai_disabled");
    if (low_memory_blocks(ctx.ram_mb(), ctx.activity))
        return Error(ErrorCode::busy, "indexing_in_progress");
    return ok_status();
}

}  // namespace vantorel::chat
