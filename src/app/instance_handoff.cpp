/*
 * Turns a later launch into an action of the running instance. The arguments are parsed here, and
 * a search text goes through trimming into the pending query before the overlay shows; anything
 * else, a parse failure included, ends at the main window. Trimming works on UTF-8 bytes and peels
 * off one character per step, first at the front, then at the back.
 */
#include "app/instance_handoff.h"

#include "app/cli_options.h"
#include "app/overlay_controller.h"
#include "app/window_actions.h"
#include "core/logging.h"

namespace vantorel {

namespace {

constexpr const char* kInstanceHandoffLogTarget = "app_lib::instance";

// Length of the white-space character at the start of `s`, or 0.
size_t space_at(std::string_view s) {
    // Read as unsigned because a plain char may be negative and would then never equal 0xc2 or the
    // other lead bytes.
    auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return 0;
    unsigned char c = u(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (s.size() >= 2 && c == 0xc2 && (u(1) == 0x85 || u(1) == 0xa0)) return 2;
    if (s.size() >= 3 && c == 0xe1 && u(1) == 0x9a && u(2) == 0x80) return 3;  // U+1680
    // U+2000 is e2 80 80 and U+200A is e2 80 8a, so in valid UTF-8 the upper bound alone covers
    // that range.
    if (s.size() >= 3 && c == 0xe2 && u(1) == 0x80 &&
        (u(2) <= 0x8a || u(2) == 0xa8 || u(2) == 0xa9 ||
         u(2) == 0xaf))  // U+2000..200A, 2028/9, 202F
        return 3;
    if (s.size() >= 3 && c == 0xe2 && u(1) == 0x81 && u(2) == 0x9f) return 3;  // U+205F
    if (s.size() >= 3 && c == 0xe3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the white-space character that ends `s`, or 0.
size_t space_before_end(std::string_view s) {
    // A suffix counts only when one white-space character fills it exactly: for text ending in e3
    // 80 80, lengths 1 and 2 fail and length 3 matches.
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len)
        if (space_at(s.substr(s.size() - len)) == len) return len;
    return 0;
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
    while (size_t n = space_at(text)) text.remove_prefix(n);
    while (size_t n = space_before_end(text)) text.remove_suffix(n);
    return std::string(text);
}

void hand_over_search_text(std::string_view text, AppState& state, AppHandle& app) {
    std::string trimmed = trim_unicode_space(text);
    if (trimmed.empty()) return;
    // Stored before the overlay opens, so the page's request after "overlay-shown" finds it.
    state.pending_service_query.set(trimmed);
    if (app.overlay) {
        // A forced show, so a hand-over while the overlay is already up does not hide it.
        app.overlay->toggle(true);
    } else {
        // Without a controller the event has to be emitted here, as its show would otherwise do
        // that.
        app.windows->show(kSearchWindow);
        app.events->emit("overlay-shown", nullptr, std::string(kSearchWindow));
    }
}

void handle_second_launch(const InstanceMessage& message, AppState& state, AppHandle& app) {
    auto options = parse_cli(message.args);
    if (options.ok() && options->search_text) {
        VLOG_INFO(kInstanceHandoffLogTarget, "[Vantorel] second launch handed over a search");
        hand_over_search_text(*options->search_text, state, app);
        return;
    }
    VLOG_INFO(kInstanceHandoffLogTarget, "[Vantorel] second launch: showing the main window");
    show_main_window(*app.windows);
}

}  // namespace vantorel
