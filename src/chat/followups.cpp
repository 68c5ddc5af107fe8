/*
 * Gets short helper texts from the chat model and cleans them for use. Suggestions pass several
 * gates, then the one-pair cache, then the lane, where the cache is asked again before a
 * generation is started, parsed and stored. The query expansion uses neither cache nor lane: it
 * joins the question and the generated passage into one search text.
 */
#include "chat/followups.h"

#include <array>

#include "core/settings_keys.h"
#include "core/utf8.h"
#include "llm/llm_tasks.h"

namespace vantorel::chat {
namespace {

// Trimmed from both ends of a suggestion line, as whole characters.
constexpr std::array<std::string_view, 4> kBulletChars = {"\"", "*", "-", "\u2022"};

// Passes repeat until one removes nothing, because marks can be nested: *"Why?"* loses its stars
// in the first pass and its quotes in the second. White space stops the trimming, so it is left to
// the caller.
std::string_view trim_bullets(std::string_view line) {
    for (bool changed = true; changed && !line.empty();) {
        changed = false;
        for (std::string_view b : kBulletChars) {
            if (line.starts_with(b)) {
                line.remove_prefix(b.size());
                changed = true;
            }
            if (line.ends_with(b)) {
                line.remove_suffix(b.size());
                changed = true;
            }
        }
    }
    return line;
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Outer error: no engine; inner: the generation failed.
Result<std::string> flatten(llm::TaskResult task) {
    if (!task.ok()) return std::move(task).error();
    return std::move(task).value();
}

}  // namespace

uint64_t FollowupsCache::key_of(std::string_view question, std::string_view answer) {
    // FNV-1a over the two texts, each closed by 0xFF (which no UTF-8 text holds).
    uint64_t h = 0xcbf29ce484222325ull;
    auto feed = [&h](std::string_view bytes) {
        // Bytes are read as unsigned: a negative char would be sign-extended and change the upper
        // bits of the hash. The closing byte keeps the pairs ("ab", "c") and ("a", "bc") apart,
        // since they would otherwise feed the same bytes.
        for (unsigned char c : bytes) {
            h ^= c;
            h *= 0x100000001b3ull;
        }
    };
    const std::string_view end("\xff", 1);
    feed(question);
    feed(end);
    feed(answer);
    feed(end);
    return h;
}

std::vector<std::string> parse_followups(std::string_view output) {
    std::vector<std::string> out;
    size_t start = 0;
    // `<=` lets the text after the last line feed through, even when it is empty; `start` then
    // becomes size + 1 and ends the loop. The limit of three counts kept lines, not lines read.
    while (start <= output.size() && out.size() < 3) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        // The carriage return goes first, else it would shield a closing quote from trim_bullets.
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_white_space(trim_bullets(line));
        if (line.empty()) continue;
        // "1. What changed?" becomes "What changed?", while "10. What changed?" stays as it is,
        // because its second character is a digit. The length test below sees the shortened line,
        // so "1. Why?" is dropped at 4 bytes.
        if (line.size() >= 2 && is_ascii_digit(line[0]) && (line[1] == '.' || line[1] == ')')) {
            line = trim_white_space(line.substr(2));
        }
        if (line.size() >= 6 && line.size() < 120) out.emplace_back(line);
    }
    return out;
}

Result<std::vector<std::string>> suggest_followups(const ChatContext& ctx,
                                                   std::string_view question,
                                                   std::string_view answer) {
    using List = std::vector<std::string>;
    // A refusal is an empty list, not an error, and is not stored, so the same pair can still get
    // suggestions once the gate opens.
    if (!app_mode::require_allows(ctx.mode, "ai_chat").ok()) return List{};
    if (!ctx.feature_enabled("rag")) return List{};
    VANTOREL_ASSIGN_OR_RETURN(std::optional<std::string> profile,
                              ctx.db.get_setting(settings::kPerformanceProfile));
    if (profile.value_or("balanced") == "lite") return List{};
    if (low_memory_blocks(ctx.ram_mb(), ctx.activity)) return List{};

    FollowupsCache& cache = *ctx.followups;
    const uint64_t key = FollowupsCache::key_of(question, answer);
    // Asked before taking the lane, so a remembered pair does not wait behind another pair's
    // generation.
    if (auto hit = cache.lookup(key)) return *hit;

    std::lock_guard lane(cache.lane());
    // A request for the same pair may have filled the slot while this one waited.
    if (auto hit = cache.lookup(key)) return *hit;
    llm::LlmHandle handle = ctx.chat_llm;
    VANTOREL_ASSIGN_OR_RETURN(std::string text, run_blocking<std::string>(ctx, "join: ", [&] {
                                  return flatten(llm::followups_task(handle, question, answer));
                              }));
    List suggestions = parse_followups(text);
    // Stored while the lane is still held, so the next waiter's second lookup finds it.
    cache.store(key, suggestions);
    return suggestions;
}

Result<std::string> expand_query_hyde(const ChatContext& ctx, std::string_view question,
                                      std::optional<llm::LlmCancel> cancel) {
    llm::LlmHandle handle = ctx.chat_llm;
    VANTOREL_ASSIGN_OR_RETURN(std::string passage,
                              run_blocking<std::string>(ctx, "hyde join: ", [&] {
                                  return flatten(llm::hyde_task(handle, question, cancel));
                              }));
    const std::string_view trimmed = trim_white_space(passage);
    // A blank passage would only add a bare separator to the search text.
    if (trimmed.empty()) return std::string(question);
    std::string out(question);
    out += " | ";
    out += trimmed;
    return out;
}

}  // namespace vantorel::chat
