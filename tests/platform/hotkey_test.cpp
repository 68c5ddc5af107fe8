/*
 * Pins how the text of a hot key is read and written back. parse_hotkey turns a typed text into
 * modifier bits and a key name, or into nothing when the text is no hot key. From a parsed hot
 * key, accelerator() and label() write text again, each with its own order and words, and a label
 * has to parse back to the same hot key. hotkey_display_label works from text alone and gives an
 * answer even for texts that parse_hotkey rejects.
 */
#include "platform/hotkey.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(ParseHotkey, SpellingsOfTheSameHotkey) {
    // The whole struct is compared, so each spelling must give the same modifier bits and the same
    // key name. Order does not matter ("Space+Alt"), and a repeated modifier sets its bit once
    // ("Alt+Alt+Space").
    const Hotkey alt_space{kModAlt, "space"};
    for (const char* text : {"Alt+Space", "alt+space", "ALT+SPACE", " Alt + Space ", "Space+Alt",
                             "Option+Space", "Alt+Alt+Space"}) {
        auto hk = parse_hotkey(text);
        ASSERT_TRUE(hk.has_value()) << text;
        EXPECT_EQ(*hk, alt_space) << text;
    }
}

TEST(ParseHotkey, ModifierWordsAndKeys) {
    struct Case {
        const char* text;
        uint8_t mods;
        const char* key;
    };
    // CmdOrCtrl means Control here, while Cmd, Super, Meta and Win share kModCommand. Letters come
    // out in lower case, and named keys take one fixed form, so "`" and "BACKQUOTE" both give
    // "grave". F12 is accepted with no modifier at all.
    const Case cases[] = {
        {"CmdOrCtrl+K", kModControl, "k"},
        {"commandorcontrol+k", kModControl, "k"},
        {"Ctrl+Shift+K", kModControl | kModShift, "k"},
        {"Cmd+K", kModCommand, "k"},
        {"Command+K", kModCommand, "k"},
        {"Super+K", kModCommand, "k"},
        {"Meta+K", kModCommand, "k"},
        {"Win+K", kModCommand, "k"},
        {"Alt+Shift+Space", kModAlt | kModShift, "space"},
        {"F12", 0, "F12"},
        {"Control+PAGEDOWN", kModControl, "Page_Down"},
        {"Alt+`", kModAlt, "grave"},
        {"Alt+BACKQUOTE", kModAlt, "grave"},
        {"Alt+]", kModAlt, "bracketright"},
        {"Alt+BracketRight", kModAlt, "bracketright"},
        {"Alt+ArrowUp", kModAlt, "Up"},
        {"Alt+Return", kModAlt, "Return"},
        {"Alt+Enter", kModAlt, "Return"},
        {"Shift+Del", kModShift, "Delete"},
        {"Alt+7", kModAlt, "7"},
    };
    for (const auto& c : cases) {
        auto hk = parse_hotkey(c.text);
        ASSERT_TRUE(hk.has_value()) << c.text;
        EXPECT_EQ(hk->modifiers, c.mods) << c.text;
        EXPECT_EQ(hk->key, c.key) << c.text;
    }
}

TEST(ParseHotkey, RejectsWhatIsNoHotkey) {
    // Among these are texts with no key, with two keys ("Alt+K+L") and with an empty piece at the
    // start, middle or end. Function keys are refused for 0, 13 and a leading zero, and an unknown
    // word such as Hyper fails the whole text instead of being dropped.
    for (const char* text :
         {"", "   ", "Alt+Shift", "Alt+K+L", "Alt+", "+Alt+K", "Alt++K", "F13", "F0", "F01",
          "Alt+Numpad1", "Ctrl+PAGE UP", "Alt+é", "Alt+Spacebar", "Alt+\"", "Hyper+K"}) {
        EXPECT_FALSE(parse_hotkey(text).has_value()) << "'" << text << "'";
    }
}

TEST(ParseHotkey, AcceleratorTextForTheGrabLayer) {
    // The order is the accelerator's own, not the typed one: Alt goes before Shift here, whereas
    // labels put Shift before Alt.
    EXPECT_EQ(parse_hotkey("Shift+Alt+Space")->accelerator(), "<Alt><Shift>space");
    EXPECT_EQ(parse_hotkey("CmdOrCtrl+Super+K")->accelerator(), "<Control><Super>k");
}

// A registered hot key is named in messages by its label, which parses back to it.
TEST(HotkeyLabel, ARegisteredHotkeyIsNamedInTheWordsOfItsText) {
    const std::pair<const char*, const char*> cases[] = {
        {"alt+space", "Alt+Space"},
        {"Space+Alt+Ctrl", "Ctrl+Alt+Space"},
        {"Super+Alt+Space", "Alt+Win+Space"},
        {"cmdorctrl+shift+k", "Ctrl+Shift+K"},
        {"Control+PAGEDOWN", "Ctrl+PageDown"},
        {"Alt+BACKQUOTE", "Alt+`"},
        {"Alt+backslash", "Alt+\\"},
        {"Alt+Return", "Alt+Enter"},
        {"Shift+escape", "Shift+Esc"},
        {"Alt+ArrowUp", "Alt+Up"},
        {"f12", "F12"},
        {"Alt+7", "Alt+7"},
    };
    for (const auto& [text, label] : cases) {
        auto hk = parse_hotkey(text);
        ASSERT_TRUE(hk.has_value()) << text;
        EXPECT_EQ(hk->label(), label) << text;
        // Both sides are optionals, so a label that no longer parses fails the comparison instead
        // of being dereferenced.
        EXPECT_EQ(parse_hotkey(hk->label()), hk) << text;
        EXPECT_EQ(hotkey_display_label(label), label) << text;
    }
}

TEST(HotkeyLabel, WordsModifiersInOneOrderAndUpperCasesSingleKeys) {
    // Display is more lenient than parsing: "Alt++Space" is tidied here, while parse_hotkey
    // refuses "Alt++K".
    const std::pair<const char*, const char*> cases[] = {
        {"Alt+Space", "Alt+Space"},
        {"  alt + space  ", "Alt+space"},  // a longer key keeps the case it was typed in
        {"CmdOrCtrl+Shift+k", "Ctrl+Shift+K"},
        {"super+alt+shift+control+F5", "Ctrl+Shift+Alt+Win+F5"},
        {"Option+Meta+x", "Alt+Win+X"},
        {"ctrl+Control+CTRL+a", "Ctrl+A"},  // a modifier written three times counts once
        {"Alt++Space", "Alt+Space"},        // empty pieces are skipped
        {"é", "é"},                         // one non-ASCII character stays as typed
        {"q", "Q"},
    };
    for (const auto& [text, label] : cases) EXPECT_EQ(hotkey_display_label(text), label) << text;
}

TEST(HotkeyLabel, TextsWithoutExactlyOneKeyComeBackTrimmed) {
    // Without exactly one key nothing is reordered or recased: "alt+a+b" keeps its small letters,
    // and " + " only loses its outer spaces.
    const std::pair<const char*, const char*> cases[] = {
        {"  Ctrl+Shift ", "Ctrl+Shift"},
        {"alt+a+b", "alt+a+b"},
        {"", ""},
        {" + ", "+"},
    };
    for (const auto& [text, label] : cases) EXPECT_EQ(hotkey_display_label(text), label) << text;
}

}  // namespace
}  // namespace vantorel
