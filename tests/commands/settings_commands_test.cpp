// The settings commands through the application's dispatcher over a whole shared state: the
// general settings with their defaults and their write order, start at login in a temporary
// config folder, the tray theme, the hot keys over a recording registrar (validation,
// refused grabs, the restore), the first-run gate, the update channel, the disk-access pair,
// the argument errors and the window grants.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/command_harness.h"
#include "db/db_test_support.h"
#include "platform/autostart.h"
#include "platform/global_hotkeys.h"
#include "support/scoped_env.h"

namespace vantorel {
namespace {

using testing::CommandHarness;
using testing::must;
using testing::ScopedEnv;

// Both names are references to the harness's own text builders, so the argument errors expected
// near the end follow the harness's wording instead of a second copy kept here.
const auto& settings_commands_missing = testing::missing_arg_text;
const auto& settings_commands_invalid = testing::invalid_arg_text;

// Grabs that succeed unless another client "holds" the combination; records every call.
class RecordingHotkeys final : public HotkeyService {
  public:
    // The attempt is logged before the held check, so a refused grab still lengthens calls() but
    // leaves registered_ as it was. Combinations are keyed by accelerator(), so "Alt+Space" is
    // stored as "<Alt>space". Registering one twice succeeds and leaves a single set entry.
    Status register_hotkey(const Hotkey& hk) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("+" + hk.accelerator());
        // This text surfaces in the reply of set_mode_toggle_hotkey, which quotes the registrar's
        // reason in brackets; changing it breaks that expectation.
        if (held_.count(hk.accelerator())) return Error("held by another client");
        registered_.insert(hk.accelerator());
        return {};
    }
    // Releasing a combination that is not registered erases nothing, yet it is logged. An
    // unchanged calls() count therefore proves that a command neither grabbed nor released.
    void unregister_hotkey(const Hotkey& hk) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("-" + hk.accelerator());
        registered_.erase(hk.accelerator());
    }
    // Takes the accelerator spelling, such as "<Control>k". The user's spelling "Ctrl+K" would
    // match nothing and the grab would succeed. A combination that is already registered stays
    // registered; the hold affects later grabs.
    void hold(const std::string& accelerator) {
        std::lock_guard lock(mutex_);
        held_.insert(accelerator);
    }
    // Returns a copy made under the lock, so a test can compare it without holding the mutex.
    std::set<std::string> registered() const {
        std::lock_guard lock(mutex_);
        return registered_;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    mutable std::mutex mutex_;
    std::set<std::string> held_;        // guarded by mutex_
    std::set<std::string> registered_;  // guarded by mutex_
    // One entry per call in call order, "+" for a grab and "-" for a release, followed by the
    // accelerator, for example "+<Alt>space".
    std::vector<std::string> calls_;    // guarded by mutex_
};

// GoogleTest builds a new fixture for each test, so the grabs and themes start out empty. Both are
// declared before h because members are initialised in declaration order and the callback passed
// to h uses them.
struct SettingsCommands : ::testing::Test {
    std::shared_ptr<RecordingHotkeys> grabs = std::make_shared<RecordingHotkeys>();
    // Kept as int rather than uint8_t, so the recorded values compare directly with a plain list
    // of numbers and print as numbers on failure.
    std::shared_ptr<std::vector<int>> themes = std::make_shared<std::vector<int>>();
    CommandHarness h{[this](HeadlessOptions& o) {
        o.hotkeys = grabs;
        // The init capture copies the shared pointer, so the callback keeps the vector alive by
        // itself and does not reach it through the fixture.
        o.set_tray_theme = [themes = themes](uint8_t t) { themes->push_back(t); };
    }};

    // Writes the row directly, past the commands, so a test can store a value that a command would
    // normalise, such as the channel "Beta". A failed ASSERT here returns from this helper, not
    // from the calling test.
    void set(const std::string& key, const std::string& value) {
        ASSERT_TRUE(h.db().set_setting(key, value).ok());
    }
    // An absent row gives nullopt and a stored empty text gives "". Tests depend on the
    // difference: nullopt means that nothing was written.
    std::optional<std::string> get(const std::string& key) { return must(h.db().get_setting(key)); }
    // Zero proves that a command stored nothing at all, including keys that a test does not name.
    int64_t settings_rows() { return must(h.db().query_int("SELECT COUNT(*) FROM settings")); }
    // Makes writes of `key` fail; other keys still write.
    void refuse_writes_of(const std::string& key) {
        // Both statements need a trigger, since a write may insert a new row or update an existing
        // one. RAISE(ABORT) fails that one statement and leaves rows from earlier statements in
        // place. The trigger names do not contain the key, so a second call on the same database
        // would collide with the first.
        for (const char* when : {"INSERT", "UPDATE"})
            ASSERT_TRUE(h.db()
                            .run(std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
                                 " ON settings WHEN NEW.key = '" + key +
                                 "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END")
                            .ok());
    }
    // Registers `hotkeys` as the shell does at start.
    void registered_at_start(const std::vector<std::string>& hotkeys) {
        // The order of the texts is kept, primary first and backup second. Each text must parse,
        // because the result is dereferenced without a check.
        std::vector<Hotkey> list;
        for (const auto& text : hotkeys) {
            Hotkey hk = *parse_hotkey(text);
            // These grabs are logged too, so a test that counts calls takes its starting count
            // after this helper has run.
            ASSERT_TRUE(grabs->register_hotkey(hk).ok());
            list.push_back(hk);
        }
        // The registrar and the state's list are filled together, so a test begins with both in
        // agreement and can check that a command keeps them so.
        h.state().search_hotkeys.set(list);
    }
    // Keeps the list's order, so primary and backup can be told apart; the registrar's sorted set
    // cannot show that.
    std::vector<std::string> search_list() {
        std::vector<std::string> out;
        for (const Hotkey& hk : h.state().search_hotkeys.get()) out.push_back(hk.accelerator());
        return out;
    }
};

// Comparing the whole text fixes the key order and the kind of each empty value: auto_report and
// model_path are null when unset, while hotkey_secondary and chat_tabs are empty strings.
TEST_F(SettingsCommands, AnEmptyTableReadsTheDefaults) {
    EXPECT_EQ(h.text("get_settings"),
              R"({"theme":"system","hotkey":"Alt+Space","hotkey_secondary":"",)"
              R"("launch_at_startup":false,"watcher_enabled":true,"keep_open_modifier":"shift",)"
              R"("pipeline_ready":false,"show_advanced":false,"auto_report":null,)"
              R"("model_path":null,"chat_tabs":""})");
}

TEST_F(SettingsCommands, StoredValuesReadByTheirOwnRules) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> rows;
        std::string key;
        Json expected;
    };
    // A missing show_advanced follows setup_completed, but its own row wins. Flags match the exact
    // text "true", so "TRUE" reads as false, and watcher_enabled "1" reads as false although its
    // default is true. An unknown modifier falls back to "shift", an unknown auto_report to null,
    // and an unknown theme passes through.
    const std::vector<Case> cases = {
        {{{"setup_completed", "1"}}, "show_advanced", true},
        {{{"setup_completed", "1"}, {"show_advanced", "false"}}, "show_advanced", false},
        {{{"show_advanced", "TRUE"}}, "show_advanced", false},
        {{{"keep_open_modifier", "Alt"}}, "keep_open_modifier", "shift"},
        {{{"keep_open_modifier", "alt"}}, "keep_open_modifier", "alt"},
        {{{"auto_report", "false"}}, "auto_report", false},
        {{{"auto_report", "yes"}}, "auto_report", nullptr},
        {{{"watcher_enabled", "1"}}, "watcher_enabled", false},
        {{{"hotkey", ""}}, "hotkey", ""},  // stored empty is shown empty
        {{{"theme", "sepia"}}, "theme", "sepia"},
    };
    for (const Case& c : cases) {
        // The cases share one database, so rows left by an earlier case could hide the default or
        // fallback that the next one checks.
        ASSERT_TRUE(h.db().run("DELETE FROM settings").ok());
        for (const auto& [k, v] : c.rows) set(k, v);
        Json got = must(h.call("get_settings"));
        // The failure message names the first row of the case, so each case needs at least one
        // row.
        EXPECT_EQ(got.at(c.key), c.expected) << c.key << " after " << c.rows.front().first;
    }
}

TEST_F(SettingsCommands, UpdatesStoreEachKeyByItsTypeAndSkipTheRest) {
    // A value of the wrong JSON type is skipped without an error: the text "true" and the number 1
    // do not count as booleans, nor 5 as a theme. The call still answers null.
    EXPECT_EQ(h.text("update_settings", {{"settings",
                                          {{"launch_at_startup", "true"},
                                           {"theme", 5},
                                           {"show_advanced", 1},
                                           {"unknown", true}}}}),
              "null");
    // A settings value that is not an object counts as nothing to store, whereas leaving the
    // argument out is an error.
    EXPECT_EQ(h.text("update_settings", {{"settings", "not an object"}}), "null");
    EXPECT_EQ(settings_rows(), 0);
    // The skipped theme must not reach the tray either.
    EXPECT_TRUE(themes->empty());

    EXPECT_EQ(h.text("update_settings", {{"settings",
                                          {{"theme", "dark"},
                                           {"hotkey", " Ctrl+K "},
                                           {"hotkey_secondary", ""},
                                           {"keep_open_modifier", "ctrl"},
                                           {"auto_report", false},
                                           {"watcher_enabled", false},
                                           {"show_advanced", true}}}}),
              "null");
    EXPECT_EQ(get("theme"), "dark");
    EXPECT_EQ(get("hotkey"), " Ctrl+K ");  // stored as sent; update_hotkeys registers
    // Clearing the backup stores an empty row instead of leaving the key absent.
    EXPECT_EQ(get("hotkey_secondary"), "");
    // "ctrl" is not an accepted modifier, so the fallback is what gets stored; here the value is
    // corrected on writing as well as on reading.
    EXPECT_EQ(get("keep_open_modifier"), "shift");
    EXPECT_EQ(get("auto_report"), "false");
    EXPECT_EQ(get("watcher_enabled"), "false");
    EXPECT_EQ(get("show_advanced"), "true");
}

TEST_F(SettingsCommands, KeepsTheChatTabsTextUpToItsBound) {
    const std::string tabs = R"({"tabs":[{"id":"tab-1","title":"Tax return"}]})";
    ASSERT_EQ(h.text("update_settings", {{"settings", {{"chat_tabs", tabs}}}}), "null");
    EXPECT_EQ(must(h.call("get_settings")).at("chat_tabs"), tabs);
    // 64 * 1024 + 1 is 65537 bytes, the size the message must report. The text is rejected rather
    // than cut, so the row from the earlier call survives.
    Result<Json> big =
        h.call("update_settings", {{"settings", {{"chat_tabs", std::string(64 * 1024 + 1, 'x')}}}});
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().message().find("chat_tabs is 65537 bytes"), std::string::npos);
    EXPECT_EQ(get("chat_tabs"), tabs);
}

TEST_F(SettingsCommands, TheThemeReachesTheTray) {
    for (const char* theme : {"dark", "light", "system", "sepia", "Dark"})
        ASSERT_EQ(h.text("update_settings", {{"settings", {{"theme", theme}}}}), "null");
    // dark is 2, light is 1 and system is 0. "sepia" and "Dark" also give 0, so the match is exact
    // and case-sensitive, while the row keeps the text as sent. Each update calls the tray, even
    // when the number repeats.
    EXPECT_EQ(*themes, (std::vector<int>{2, 1, 0, 0, 0}));
    EXPECT_EQ(get("theme"), "Dark");
}

TEST_F(SettingsCommands, ARefusedWriteStopsThereAndKeepsTheRowsBefore) {
    // auto_report sits in the middle of the write order: theme and hotkey are stored before it,
    // launch_at_startup and show_advanced after it. The rows are not wrapped in one transaction,
    // so the first two stay.
    refuse_writes_of("auto_report");
    Result<Json> r = h.call("update_settings", {{"settings",
                                                 {{"theme", "light"},
                                                  {"hotkey", "Alt+K"},
                                                  {"auto_report", true},
                                                  {"launch_at_startup", true},
                                                  {"show_advanced", true}}}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("refused by test"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(get("theme"), "light");
    EXPECT_EQ(get("hotkey"), "Alt+K");
    EXPECT_EQ(get("auto_report"), std::nullopt);
    EXPECT_EQ(get("launch_at_startup"), std::nullopt);  // later rows are not tried
    EXPECT_EQ(get("show_advanced"), std::nullopt);
}

TEST_F(SettingsCommands, StartAtLoginWritesAndRemovesTheAutostartEntry) {
    const std::filesystem::path config = h.temp() / "config";
    // Points the config folder into the harness's temporary folder, so that the entry is written
    // there and not into the autostart folder of whoever runs the test.
    ScopedEnv env("XDG_CONFIG_HOME", config.string());
    const std::filesystem::path entry = config / "autostart" / kAutostartFileName;

    ASSERT_EQ(h.text("update_settings", {{"settings", {{"launch_at_startup", true}}}}), "null");
    EXPECT_EQ(get("launch_at_startup"), "true");
    ASSERT_TRUE(std::filesystem::exists(entry));
    std::ifstream in(entry);
    std::stringstream content;
    content << in.rdbuf();
    // On Linux this link resolves to the running binary, here the test program, which is the path
    // the entry must start. The newline in the expected text makes sure that nothing follows
    // --minimized.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_NE(content.str().find("Exec=" + quote_exec_argument(exe) + " --minimized\n"),
              std::string::npos)
        << content.str();
    EXPECT_EQ(must(h.call("get_settings")).at("launch_at_startup"), true);

    for (int i = 0; i < 2; ++i) {  // off twice: the second finds nothing to remove
        ASSERT_EQ(h.text("update_settings", {{"settings", {{"launch_at_startup", false}}}}),
                  "null");
        EXPECT_FALSE(std::filesystem::exists(entry));
    }
    EXPECT_EQ(get("launch_at_startup"), "false");
}

TEST_F(SettingsCommands, AnEntryThatCannotBeWrittenStillStoresTheSetting) {
    const std::filesystem::path blocker = h.temp() / "config-file";
    // A regular file stands where the config folder should be, so no autostart folder can be
    // created below it. The temporary stream closes at the end of this statement, so the file is
    // complete before the command runs.
    std::ofstream(blocker) << "not a folder";
    ScopedEnv env("XDG_CONFIG_HOME", blocker.string());
    // The failed entry is not reported to the caller: the reply is null, as on success.
    EXPECT_EQ(h.text("update_settings", {{"settings", {{"launch_at_startup", true}}}}), "null");
    EXPECT_EQ(get("launch_at_startup"), "true");
}

// ---- Hot keys --------------------------------------------------------------------------------

TEST_F(SettingsCommands, HotkeyValidationErrorsChangeNothing) {
    registered_at_start({"Alt+Space"});
    // Counted after the start registration, so it is 1. The commands must add nothing to it, which
    // means validation ends before any old hot key is released.
    const size_t calls = grabs->calls().size();
    struct Case {
        Json args;
        std::string error;
    };
    // Texts are trimmed before they are parsed and quoted, so " Ctrl+ " is reported as "Ctrl+".
    // The backup is compared with the primary regardless of letter case, so "alt+space" counts as
    // the same as "Alt+Space".
    const std::vector<Case> cases = {
        {{{"primary", "   "}, {"secondary", nullptr}}, "Primary hotkey cannot be empty"},
        {{{"primary", " Alt+Nope "}, {"secondary", nullptr}}, "Invalid hotkey: Alt+Nope"},
        {{{"primary", "Ctrl+K"}, {"secondary", " Ctrl+ "}}, "Invalid backup hotkey: Ctrl+"},
        {{{"primary", "Alt+Space"}, {"secondary", "alt+space"}},
         "Backup hotkey must differ from primary"},
    };
    for (const Case& c : cases) EXPECT_EQ(h.text("update_hotkeys", c.args), "error: " + c.error);
    EXPECT_EQ(h.text("set_mode_toggle_hotkey", {{"hotkey", " "}}),
              "error: Mode-toggle hotkey cannot be empty");
    // A modifier without a key is not a hot key.
    EXPECT_EQ(h.text("set_mode_toggle_hotkey", {{"hotkey", "Shift"}}),
              "error: Invalid hotkey: Shift");
    EXPECT_EQ(grabs->calls().size(), calls);
    EXPECT_EQ(search_list(), (std::vector<std::string>{"<Alt>space"}));
    EXPECT_EQ(settings_rows(), 0);
    EXPECT_TRUE(h.payloads("hotkey-changed").empty());
}

TEST_F(SettingsCommands, UpdatingTheHotkeysRegistersAndStoresTheTrimmedTexts) {
    registered_at_start({"Alt+Space", "Ctrl+Alt+Space"});
    // A null backup becomes an empty text in the reply and in the row. The old pair is released
    // first or replaced, so Ctrl+Alt+Space is gone afterwards, and keeping Alt+Space as primary is
    // no conflict.
    EXPECT_EQ(h.text("update_hotkeys", {{"primary", "  Alt+Space "}, {"secondary", nullptr}}),
              R"({"primary":"Alt+Space","secondary":""})");
    EXPECT_EQ(grabs->registered(), (std::set<std::string>{"<Alt>space"}));
    EXPECT_EQ(search_list(), (std::vector<std::string>{"<Alt>space"}));
    EXPECT_EQ(get("hotkey"), "Alt+Space");
    EXPECT_EQ(get("hotkey_secondary"), "");

    // The reply keeps the sender's letter case and loses just the outer spaces; the accelerators
    // are the normalised form, so "ctrl+alt+k" registers as "<Control><Alt>k".
    EXPECT_EQ(h.text("update_hotkeys", {{"primary", "ctrl+alt+k"}, {"secondary", " Super+K "}}),
              R"({"primary":"ctrl+alt+k","secondary":"Super+K"})");
    EXPECT_EQ(grabs->registered(), (std::set<std::string>{"<Control><Alt>k", "<Super>k"}));
    EXPECT_EQ(search_list(), (std::vector<std::string>{"<Control><Alt>k", "<Super>k"}));
    // The last payload belongs to the second update and carries the same texts as its reply.
    EXPECT_EQ(h.payloads("hotkey-changed").back(),
              (Json{{"primary", "ctrl+alt+k"}, {"secondary", "Super+K"}}));
}

TEST_F(SettingsCommands, AHeldPrimaryPutsTheOldHotkeysBack) {
    registered_at_start({"Alt+Space", "Ctrl+Alt+Space"});
    grabs->hold("<Control>k");
    EXPECT_EQ(h.text("update_hotkeys", {{"primary", "Ctrl+K"}, {"secondary", "Alt+K"}}),
              "error: Couldn't register Ctrl+K. Another app may already use it");
    // The old pair is registered again and Alt+K is not, so a failed primary leaves no part of the
    // new pair behind.
    EXPECT_EQ(grabs->registered(), (std::set<std::string>{"<Alt>space", "<Control><Alt>space"}));
    EXPECT_EQ(search_list(), (std::vector<std::string>{"<Alt>space", "<Control><Alt>space"}));
    // The rows are written after the primary has been grabbed, so a refused grab stores nothing.
    EXPECT_EQ(settings_rows(), 0);
}

TEST_F(SettingsCommands, AHeldBackupIsOnlyAWarning) {
    registered_at_start({"Alt+Space"});
    grabs->hold("<Alt>k");
    EXPECT_EQ(h.text("update_hotkeys", {{"primary", "Ctrl+K"}, {"secondary", "Alt+K"}}),
              R"({"primary":"Ctrl+K","secondary":"Alt+K"})");
    // The state's list holds what was really grabbed, while the reply and the row keep the backup
    // the user asked for. The two can therefore differ after a warning.
    EXPECT_EQ(search_list(), (std::vector<std::string>{"<Control>k"}));
    EXPECT_EQ(get("hotkey_secondary"), "Alt+K");
    // One registered search hot key is enough for the gate to report true.
    EXPECT_EQ(must(h.call("get_hotkey_gate_status")).at("search_hotkey_registered"), true);
}

TEST_F(SettingsCommands, ARefusedWriteAfterRegisteringKeepsTheNewHotkeys) {
    registered_at_start({"Alt+Space"});
    // Registration comes before storing, and a failed write does not undo it: the new primary
    // stays active although the caller gets an error. The event follows the write, so no window
    // hears of the change.
    refuse_writes_of("hotkey");
    Result<Json> r = h.call("update_hotkeys", {{"primary", "Ctrl+K"}, {"secondary", nullptr}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("refused by test"), std::string::npos);
    EXPECT_EQ(search_list(), (std::vector<std::string>{"<Control>k"}));
    EXPECT_TRUE(h.payloads("hotkey-changed").empty());
}

TEST_F(SettingsCommands, TheModeToggleHotkeyIsSwappedOrRestored) {
    // With no row stored, the command answers with the default text.
    EXPECT_EQ(h.text("get_mode_toggle_hotkey"), R"("Alt+Shift+Space")");
    // The state and the registrar are both set by hand, since registered_at_start fills the search
    // list and not this hot key.
    h.state().mode_toggle_hotkey.set(*parse_hotkey("Alt+Shift+Space"));
    ASSERT_TRUE(grabs->register_hotkey(*parse_hotkey("Alt+Shift+Space")).ok());

    grabs->hold("<Control>m");
    EXPECT_EQ(h.text("set_mode_toggle_hotkey", {{"hotkey", "Ctrl+M"}}),
              "error: Couldn't register Ctrl+M (held by another client). Another app may "
              "already use it");
    // A refused swap must leave the state and the grab on the old combination, or the two would
    // disagree about which keys work.
    EXPECT_EQ(h.state().mode_toggle_hotkey.get(), parse_hotkey("Alt+Shift+Space"));
    EXPECT_EQ(grabs->registered(), (std::set<std::string>{"<Alt><Shift>space"}));

    EXPECT_EQ(h.text("set_mode_toggle_hotkey", {{"hotkey", " Super+M "}}), "null");
    EXPECT_EQ(h.state().mode_toggle_hotkey.get(), parse_hotkey("Super+M"));
    EXPECT_EQ(grabs->registered(), (std::set<std::string>{"<Super>m"}));
    EXPECT_EQ(h.text("get_mode_toggle_hotkey"), R"("Super+M")");
    // The whole list is compared, so the single payload also proves that the refused attempt sent
    // none.
    EXPECT_EQ(h.payloads("hotkey-changed"), (std::vector<Json>{Json{{"mode_toggle", "Super+M"}}}));
}

TEST_F(SettingsCommands, TheGateCountsPressesAndFollowsSetupCompletion) {
    HotkeyGate& gate = *h.state().hotkey_gate;
    gate.record_press();
    gate.record_press();
    EXPECT_EQ(h.text("get_hotkey_press_count"), "2");
    EXPECT_EQ(h.text("get_hotkey_gate_status"),
              R"({"press_count":2,"setup_complete":false,"search_hotkey_registered":false})");

    EXPECT_EQ(h.text("set_hotkey_gate_setup_complete", {{"complete", true}}), "null");
    EXPECT_TRUE(gate.setup_complete());
    EXPECT_EQ(get("setup_completed"), std::nullopt);  // the process only

    // This command changes both the row and the gate's flag. False is stored as "0" and true as
    // "1"; the row is kept, not removed.
    EXPECT_EQ(h.text("set_setup_completed", {{"completed", false}}), "null");
    EXPECT_FALSE(gate.setup_complete());
    EXPECT_EQ(get("setup_completed"), "0");
    EXPECT_EQ(h.text("set_setup_completed", {{"completed", true}}), "null");
    EXPECT_TRUE(gate.setup_complete());
    EXPECT_EQ(h.text("get_setup_completed"), "true");

    set("setup_completed", "true");  // only "1" counts
    // The answer comes from the row and not from the gate, which still says true at this point.
    EXPECT_EQ(h.text("get_setup_completed"), "false");

    // The gate is true here, so finding it false after the refused write shows that the flag is
    // changed even though the row is not.
    refuse_writes_of("setup_completed");
    EXPECT_NE(h.text("set_setup_completed", {{"completed", false}}).find("refused by test"),
              std::string::npos);
    EXPECT_FALSE(gate.setup_complete());  // the flag keeps the new value
}

// ---- Update channel and disk access ----------------------------------------------------------

TEST_F(SettingsCommands, TheUpdateChannelIsNormalisedOnWriteOnly) {
    EXPECT_EQ(h.text("get_update_channel"), R"("stable")");
    // The text is trimmed and lowered, then compared as a whole: " BETA " becomes "beta", while
    // "Beta-1" is no match and becomes "stable", as does an empty text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" BETA ", "beta"}, {"Beta-1", "stable"}, {"nightly", "stable"}, {"", "stable"}};
    for (const auto& [sent, stored] : cases) {
        EXPECT_EQ(h.text("set_update_channel", {{"channel", sent}}), "null");
        EXPECT_EQ(get("update_channel"), stored) << sent;
    }
    set("update_channel", "Beta");
    // Reading returns the row unchanged, so a value stored past the command keeps its capital
    // letter.
    EXPECT_EQ(h.text("get_update_channel"), R"("Beta")");
}

TEST_F(SettingsCommands, DiskAccessIsAlwaysGrantedAndOpensNothing) {
    EXPECT_EQ(h.text("full_disk_access_granted"), "true");
    {
        // With HOME unset inside this block the answer must be the same, so it cannot depend on
        // finding a home folder.
        ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_EQ(h.text("full_disk_access_granted"), "true");
    }
    EXPECT_EQ(h.text("open_full_disk_access_settings"), "null");
}

// ---- Arguments and windows -------------------------------------------------------------------

TEST_F(SettingsCommands, BadArgumentsGetTheDispatchersErrorAndChangeNothing) {
    registered_at_start({"Alt+Space"});
    const size_t calls = grabs->calls().size();
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    // Json::object() sends an empty object, which gives the missing-argument error. A value of the
    // wrong type gives the invalid-argument error, which names the type and value received. The
    // optional secondary is also type-checked: null passes elsewhere, but true is refused even
    // beside a valid primary.
    const std::vector<Case> cases = {
        {"update_settings", Json::object(),
         settings_commands_missing("update_settings", "settings")},
        {"update_hotkeys",
         {{"secondary", nullptr}},
         settings_commands_missing("update_hotkeys", "primary")},
        {"update_hotkeys",
         {{"primary", 5}},
         settings_commands_invalid("update_hotkeys", "primary",
                                   "invalid type: integer `5`, expected a string")},
        {"update_hotkeys",
         {{"primary", "Alt+K"}, {"secondary", true}},
         settings_commands_invalid("update_hotkeys", "secondary",
                                   "invalid type: boolean `true`, expected a string")},
        {"set_mode_toggle_hotkey", Json::object(),
         settings_commands_missing("set_mode_toggle_hotkey", "hotkey")},
        {"set_hotkey_gate_setup_complete",
         {{"complete", "yes"}},
         settings_commands_invalid("set_hotkey_gate_setup_complete", "complete",
                                   "invalid type: string \"yes\", expected a boolean")},
        {"set_setup_completed", Json::object(),
         settings_commands_missing("set_setup_completed", "completed")},
        {"set_update_channel", Json::object(),
         settings_commands_missing("set_update_channel", "channel")},
    };
    for (const Case& c : cases) EXPECT_EQ(h.text(c.command, c.args), c.error) << c.command;
    EXPECT_EQ(settings_rows(), 0);
    EXPECT_EQ(grabs->calls().size(), calls);
    // The flag starts out false, so this shows that the text "yes" was not taken as true.
    EXPECT_FALSE(h.state().hotkey_gate->setup_complete());
}

TEST_F(SettingsCommands, EveryAppWindowMayCallAndNoOtherWindow) {
    for (const char* window : {"main", "search", "tray-popup"})
        EXPECT_EQ(h.text("get_update_channel", Json::object(), window), R"("stable")") << window;
    // update_hotkeys is called here without its required primary, yet the reply is the window
    // refusal, so the window is checked before the arguments are read.
    for (const char* command : {"get_settings", "update_hotkeys", "full_disk_access_granted"})
        EXPECT_EQ(h.text(command, Json::object(), "elsewhere"),
                  std::string("error: ") + command + " not allowed on window elsewhere");
}

}  // namespace
}  // namespace vantorel
