/*
 * Translates hot-key text into modifier bits and a keysym name, and back into text for the grab
 * layer and for messages. parse_hotkey cuts the text at each "+" and offers every piece to
 * modifier_of before key_of, both of which expect upper-case words. Hotkey::label() reads
 * kNamedKeys in the other direction. hotkey_display_label shares the modifier words but skips the
 * key tables, which is why it can word a key that parse_hotkey refuses.
 */
#include "platform/hotkey.h"

#include <array>
#include <cctype>
#include <utility>

namespace vantorel {

namespace {

std::string_view trim_ascii(std::string_view s) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::optional<uint8_t> modifier_of(const std::string& word) {
    static const std::array<std::pair<const char*, uint8_t>, 12> kWords = {{
        {"ALT", kModAlt},
        {"OPTION", kModAlt},
        {"CTRL", kModControl},
        {"CONTROL", kModControl},
        {"CMDORCTRL", kModControl},
        {"COMMANDORCONTROL", kModControl},
        {"SHIFT", kModShift},
        {"CMD", kModCommand},
        {"COMMAND", kModCommand},
        {"SUPER", kModCommand},
        {"META", kModCommand},
        {"WIN", kModCommand},
    }};
    for (const auto& [name, mod] : kWords)
        if (word == name) return mod;
    return std::nullopt;
}

// The keys that a hot-key text names by a character or a word, with their keysyms. The word
// here is also the key's label, so that a label parses back to the same hot key.
struct NamedKey {
    const char* label;
    const char* keysym;
};
// The size must equal the number of entries, as a larger one would leave null labels for key_of to
// read. Aliases stay in a separate table so that each keysym has one label here.
constexpr std::array<NamedKey, 26> kNamedKeys = {{
    {"`", "grave"},        {"'", "apostrophe"},
    {",", "comma"},        {"-", "minus"},
    {".", "period"},       {"/", "slash"},
    {";", "semicolon"},    {"=", "equal"},
    {"[", "bracketleft"},  {"\\", "backslash"},
    {"]", "bracketright"}, {"Up", "Up"},
    {"Down", "Down"},      {"Left", "Left"},
    {"Right", "Right"},    {"Space", "space"},
    {"Enter", "Return"},   {"Tab", "Tab"},
    {"Esc", "Escape"},     {"Backspace", "BackSpace"},
    {"Delete", "Delete"},  {"Insert", "Insert"},
    {"Home", "Home"},      {"End", "End"},
    {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"},
}};

// `word` is upper case; returns the keysym name.
std::optional<std::string> key_of(const std::string& word) {
    if (word.size() == 1) {
        char c = word[0];
        // Letters become lower case because keysym names tell "a" from "A"; Shift is carried by
        // the modifier bits alone.
        if (c >= 'A' && c <= 'Z')
            return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (c >= '0' && c <= '9') return word;
    }
    // F1 to F12 only: "F12" builds n as 1, then 12, while "F13" and "F05" are refused. Other words
    // of two or three characters that begin with F never reach the tables below.
    if (word.size() >= 2 && word.size() <= 3 && word[0] == 'F') {
        int n = 0;
        for (size_t i = 1; i < word.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(word[i]))) return std::nullopt;
            n = n * 10 + (word[i] - '0');
        }
        if (word[1] == '0' || n < 1 || n > 12) return std::nullopt;
        return "F" + std::to_string(n);
    }
    for (const auto& [label, sym] : kNamedKeys)
        if (word == upper_ascii(label)) return std::string(sym);
    // Other words for the same keys.
    static const std::array<std::pair<const char*, const char*>, 19> kAliases = {{
        {"ARROWUP", "Up"},
        {"ARROWDOWN", "Down"},
        {"ARROWLEFT", "Left"},
        {"ARROWRIGHT", "Right"},
        {"RETURN", "Return"},
        {"ESCAPE", "Escape"},
        {"DEL", "Delete"},
        {"INS", "Insert"},
        {"MINUS", "minus"},
        {"EQUAL", "equal"},
        {"SLASH", "slash"},
        {"QUOTE", "apostrophe"},
        {"COMMA", "comma"},
        {"PERIOD", "period"},
        {"SEMICOLON", "semicolon"},
        {"BACKQUOTE", "grave"},
        {"BACKSLASH", "backslash"},
        {"BRACKETLEFT", "bracketleft"},
        {"BRACKETRIGHT", "bracketright"},
    }};
    // "RETURN" is found here and gives "Return", whose label is then "Enter".
    for (const auto& [name, sym] : kAliases)
        if (word == name) return std::string(sym);
    return std::nullopt;
}

// The modifiers of a label, each once, in the order Ctrl, Shift, Alt, Win, each with its "+".
std::string modifier_label(uint8_t modifiers) {
    std::string label;
    if (modifiers & kModControl) label += "Ctrl+";
    if (modifiers & kModShift) label += "Shift+";
    if (modifiers & kModAlt) label += "Alt+";
    if (modifiers & kModCommand) label += "Win+";
    return label;
}

}  // namespace

std::string Hotkey::accelerator() const {
    // The fixed order gives equal hot keys the same text, which GlobalHotkeys uses as its map key.
    // Modifiers 6 (2 + 4) write Control before Shift.
    std::string out;
    if (modifiers & kModControl) out += "<Control>";
    if (modifiers & kModAlt) out += "<Alt>";
    if (modifiers & kModShift) out += "<Shift>";
    if (modifiers & kModCommand) out += "<Super>";
    return out + key;
}

std::optional<Hotkey> parse_hotkey(std::string_view text) {
    text = trim_ascii(text);
    if (text.empty()) return std::nullopt;
    Hotkey hk;
    bool have_key = false;
    for (;;) {
        size_t plus = text.find('+');
        std::string_view piece = trim_ascii(text.substr(0, plus));
        // Refuses "Ctrl++K" and a trailing "+", so the plus sign itself cannot be a key.
        if (piece.empty()) return std::nullopt;
        std::string word = upper_ascii(piece);
        if (auto mod = modifier_of(word)) {
            // Or-ing makes a repeated modifier harmless: "Ctrl+Shift+Ctrl+k" ends with 2 | 4 = 6.
            hk.modifiers |= *mod;
        } else {
            if (have_key) return std::nullopt;
            auto key = key_of(word);
            if (!key) return std::nullopt;
            hk.key = std::move(*key);
            have_key = true;
        }
        if (plus == std::string_view::npos) break;
        text.remove_prefix(plus + 1);
    }
    // Modifiers alone are no hot key, but a key alone is: "F5" passes with modifiers 0.
    if (!have_key) return std::nullopt;
    return hk;
}

std::string Hotkey::label() const {
    std::string name = key;
    if (name.size() == 1) {
        name = upper_ascii(name);
    } else {
        // Goes on after a hit with the replaced name, so no label may equal the keysym of a later
        // row that has another label. Names without a row, such as "F12", stay as they are.
        for (const auto& [label, sym] : kNamedKeys)
            if (name == sym) name = label;
    }
    return modifier_label(modifiers) + name;
}

std::string hotkey_display_label(std::string_view text) {
    text = trim_ascii(text);
    uint8_t modifiers = 0;
    std::optional<std::string> key;
    // For "alt+space" the pieces start at 0 and 4, then start becomes 10, past size 9, and the
    // loop ends.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('+', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = trim_ascii(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        if (auto mod = modifier_of(upper_ascii(piece))) {
            modifiers |= *mod;
            continue;
        }
        if (key) return std::string(text);
        // size() counts bytes, so a letter that takes several bytes in UTF-8 stays as typed.
        key = piece.size() == 1 ? upper_ascii(piece) : std::string(piece);
    }
    if (!key) return std::string(text);
    return modifier_label(modifiers) + *key;
}

}  // namespace vantorel
