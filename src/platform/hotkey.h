// The text form of a global hot key ("Alt+Space", "CmdOrCtrl+K"), its one parser and its label
// for messages. A hot key is a set of modifiers plus exactly one key; the key is kept as its
// X11 keysym name so that the grab layer can use it directly. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

enum HotkeyModifier : uint8_t {
    kModAlt = 1,
    kModControl = 2,
    kModShift = 4,
    kModCommand = 8,  // the Super (Windows) key on Linux
};

struct Hotkey {
    uint8_t modifiers = 0;
    std::string key;  // X11 keysym name: "space", "a", "F12", "Page_Down", "grave", ...

    bool operator==(const Hotkey&) const = default;

    // The accelerator text of the grab layer: "<Alt><Shift>space".
    std::string accelerator() const;
    // The label for messages, worded as hotkey_display_label words a text: "Ctrl+Alt+Space",
    // "Alt+Win+PageDown", "Ctrl+`". It parses back to this hot key.
    std::string label() const;
};

// Trims, splits at "+", reads modifier words and exactly one key name, all ignoring ASCII
// case. Returns nullopt for anything that is not a hot key; gives no reason.
std::optional<Hotkey> parse_hotkey(std::string_view text);

// The label of an accelerator text for messages, in this desktop's words: "alt+space" is
// "Alt+space", "CmdOrCtrl+Shift+k" is "Ctrl+Shift+K". The text is trimmed and split at "+"
// (empty pieces are skipped); the modifier words are those of parse_hotkey, and any other
// piece is the key, upper-cased when it is one ASCII character and kept as typed otherwise.
// The label is the modifiers that occur, each once, in the order Ctrl, Shift, Alt, Win, then
// the key, joined by "+". A text without a key, or with two, comes back trimmed and otherwise
// unchanged. Unlike parse_hotkey it never refuses a key name.
std::string hotkey_display_label(std::string_view text);

}  // namespace vantorel
