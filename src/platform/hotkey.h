// The text form of a global hot key ("Alt+Space", "CmdOrCtrl+K") and its one parser. A hot
// key is a set of modifiers plus exactly one key; the key is kept as its X11 keysym name so
// that the grab layer can use it directly. Plain values; any thread.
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
};

// Trims, splits at "+", reads modifier words and exactly one key name, all ignoring ASCII
// case. Returns nullopt for anything that is not a hot key; gives no reason.
std::optional<Hotkey> parse_hotkey(std::string_view text);

}  // namespace vantorel
