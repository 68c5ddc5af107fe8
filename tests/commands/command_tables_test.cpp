// The folder and indexing commands against bad arguments (the protocol's argument error, and
// nothing changed) and against the window grants (the three application windows may call
// every one, any other label none).
#include <gtest/gtest.h>

#include "app/window_permissions.h"
#include "commands/command_harness.h"

namespace vantorel {
namespace {

using testing::CommandHarness;

// Short local names for the two testing helpers that build the expected refusal text, so a row in
// the table below gives just the command, the key and, for a wrong type, the reason.
const auto& command_tables_missing = testing::missing_arg_text;
const auto& command_tables_invalid = testing::invalid_arg_text;

// Sends the whole table through one harness, then looks once at what the harness holds. Because
// the rows share that state, a call that got past its argument check would leave a folder, a queue
// entry, a setting or an event for the checks at the end to find.
TEST(CommandTables, BadArgumentsAreRefusedBeforeTheBodyRuns) {
    CommandHarness h;
    struct Case {
        const char* command;
        Json args;
        // The whole expected answer, compared for equality, so a change in the wording of a
        // refusal shows up here.
        std::string error;
    };
    // The rows keep apart cases that look alike. A `scheduledAtMs` of -1 is an integer out of
    // range and gives "invalid value", while 2.5 is "invalid type". A null where a list is due is
    // a wrong type, not a missing key. `new_order` does not stand in for `newOrder`, so that row
    // reports the key as missing. In a list argument the bad element is named, not the list. A
    // braced list made up of key and value pairs becomes an object and other lists an array, so
    // `{"pdf", nullptr}` is an array of two.
    const std::vector<Case> cases = {
        {"add_folder", Json::object(), command_tables_missing("add_folder", "path")},
        {"add_folder",
         {{"path", 5}},
         command_tables_invalid("add_folder", "path",
                                "invalid type: integer `5`, expected a string")},
        {"add_folder_scheduled",
         {{"path", "/d"}},
         command_tables_missing("add_folder_scheduled", "scheduledAtMs")},
        {"add_folder_scheduled",
         {{"path", "/d"}, {"scheduledAtMs", -1}},
         command_tables_invalid("add_folder_scheduled", "scheduledAtMs",
                                "invalid value: integer `-1`, expected u64")},
        {"add_folder_scheduled",
         {{"path", "/d"}, {"scheduledAtMs", 2.5}},
         command_tables_invalid("add_folder_scheduled", "scheduledAtMs",
                                "invalid type: floating point `2.5`, expected u64")},
        {"add_folder_scoped",
         {{"path", "/d"}},
         command_tables_missing("add_folder_scoped", "scope")},
        {"add_whole_pc",
         {{"groups", "documents"}},
         command_tables_invalid("add_whole_pc", "groups",
                                "invalid type: string \"documents\", expected a sequence")},
        {"add_whole_pc",
         {{"groups", {1}}},
         command_tables_invalid("add_whole_pc", "groups",
                                "invalid type: integer `1`, expected a string")},
        {"get_home_folder_roots",
         {{"groups", nullptr}},
         command_tables_invalid("get_home_folder_roots", "groups",
                                "invalid type: null, expected a sequence")},
        {"apply_type_groups", Json::object(),
         command_tables_missing("apply_type_groups", "groups")},
        {"set_disabled_extensions",
         {{"extensions", {"pdf", nullptr}}},
         command_tables_invalid("set_disabled_extensions", "extensions",
                                "invalid type: null, expected a string")},
        {"estimate_scope", Json::object(), command_tables_missing("estimate_scope", "groups")},
        {"get_folder_extension_breakdown",
         {{"path", true}},
         command_tables_invalid("get_folder_extension_breakdown", "path",
                                "invalid type: boolean `true`, expected a string")},
        {"promote_in_index_queue", Json::object(),
         command_tables_missing("promote_in_index_queue", "path")},
        {"remove_from_index_queue",
         {{"path", nullptr}},
         command_tables_invalid("remove_from_index_queue", "path",
                                "invalid type: null, expected a string")},
        {"reorder_index_queue",
         {{"newOrder", "/d"}},
         command_tables_invalid("reorder_index_queue", "newOrder",
                                "invalid type: string \"/d\", expected a sequence")},
        {"reorder_index_queue",
         {{"new_order", Json::array()}},
         command_tables_missing("reorder_index_queue", "newOrder")},
        {"index_directory", Json::object(), command_tables_missing("index_directory", "path")},
        {"set_indexing_speed", Json::object(),
         command_tables_missing("set_indexing_speed", "speed")},
        {"update_folder_priority",
         {{"path", "/d"}, {"priority", "high"}},
         command_tables_invalid("update_folder_priority", "priority",
                                "invalid type: string \"high\", expected i64")},
        {"update_folder_ai_flags",
         {{"path", "/d"}, {"analyzeVideo", true}, {"maxMediaMinutes", 5}},
         command_tables_missing("update_folder_ai_flags", "transcribeAudio")},
        {"update_folder_active_hours",
         {{"path", "/d"}, {"startMin", 2.5}},
         command_tables_invalid("update_folder_active_hours", "startMin",
                                "invalid type: floating point `2.5`, expected i64")},
        {"set_global_active_hours",
         {{"startMin", 0}, {"endMin", 60}},
         command_tables_missing("set_global_active_hours", "enabled")},
        {"update_schedule",
         {{"enabled", true}, {"intervalHours", "x"}, {"time", "02:00"}},
         command_tables_invalid("update_schedule", "intervalHours",
                                "invalid type: string \"x\", expected i64")},
        {"set_app_watcher_enabled",
         {{"enabled", "yes"}},
         command_tables_invalid("set_app_watcher_enabled", "enabled",
                                "invalid type: string \"yes\", expected a boolean")},
        {"set_folder_watcher_enabled",
         {{"enabled", true}},
         command_tables_missing("set_folder_watcher_enabled", "path")},
        {"set_semantic_indexing_enabled",
         {{"enabled", 1}},
         command_tables_invalid("set_semantic_indexing_enabled", "enabled",
                                "invalid type: integer `1`, expected a boolean")},
    };
    // A mismatch does not end the loop, and the command name is printed with it, so one run shows
    // all the rows that are wrong.
    for (const Case& c : cases) EXPECT_EQ(h.text(c.command, c.args), c.error) << c.command;
    // Several rows carry the valid path "/d" beside a bad or absent second argument; a folder
    // added from one of them would be listed here.
    EXPECT_EQ(h.text("get_folders"), "[]");
    EXPECT_TRUE(h.queue().is_empty());
    // The star unwraps the result of the read, and the inner `nullopt` means that no value is
    // stored under the key. Asking the matching get command instead could not tell a stored value
    // from a default.
    for (const char* key : {"disabled_extensions", "indexing_speed", "active_hours_global",
                            "schedule_enabled", "watcher_enabled", "semantic_indexing_enabled"})
        EXPECT_EQ(*h.db().get_setting(key), std::nullopt) << key;
    // Counted over all the rows above: a refused call sends no event either.
    EXPECT_EQ(h.events().size(), 0u);
}

// Arguments that every command of these areas accepts without changing much.
const std::vector<std::pair<const char*, Json>> kCommands = {
    {"add_folder", {{"path", "/g/a"}}},
    {"add_folder_scheduled", {{"path", "/g/b"}, {"scheduledAtMs", 1}}},
    {"add_folder_scoped", {{"path", "/g/c"}, {"scope", "home"}}},
    {"get_folders", Json::object()},
    {"get_home_folder_roots", {{"groups", Json::array()}}},
    {"get_type_groups", Json::object()},
    {"apply_type_groups", {{"groups", {"documents"}}}},
    {"get_disabled_extensions", Json::object()},
    {"set_disabled_extensions", {{"extensions", {"pdf"}}}},
    {"get_extension_counts", Json::object()},
    {"get_folder_extension_breakdown", {{"path", "/g/a"}}},
    {"get_index_queue", Json::object()},
    {"promote_in_index_queue", {{"path", "/g/a"}}},
    {"remove_from_index_queue", {{"path", "/g/none"}}},
    {"reorder_index_queue", {{"newOrder", Json::array()}}},
    {"index_directory", {{"path", "/g/a"}}},
    {"pause_indexing", Json::object()},
    {"resume_indexing", Json::object()},
    {"cancel_active_indexing", Json::object()},
    {"stop_indexing", Json::object()},
    {"get_stats", Json::object()},
    {"get_indexing_speed", Json::object()},
    {"set_indexing_speed", {{"speed", "auto"}}},
    {"update_folder_priority", {{"path", "/g/a"}, {"priority", 1}}},
    {"update_folder_ai_flags",
     {{"path", "/g/a"},
      {"transcribeAudio", false},
      {"analyzeVideo", false},
      {"maxMediaMinutes", 0}}},
    {"update_folder_active_hours", {{"path", "/g/a"}, {"startMin", 60}, {"endMin", 120}}},
    {"get_global_active_hours", Json::object()},
    {"set_global_active_hours", {{"enabled", false}, {"startMin", 0}, {"endMin", 0}}},
    {"get_schedule", Json::object()},
    {"update_schedule", {{"enabled", false}, {"intervalHours", 24}, {"time", "02:00"}}},
    {"set_app_watcher_enabled", {{"enabled", true}}},
    {"set_folder_watcher_enabled", {{"path", "/g/a"}, {"enabled", true}}},
    {"get_watcher_status", Json::object()},
    {"get_semantic_indexing_enabled", Json::object()},
    {"set_semantic_indexing_enabled", {{"enabled", true}}},
    {"get_semantic_backfill_active", Json::object()},
    {"is_pipeline_ready", Json::object()},
    {"get_pending_migration", Json::object()},
    {"dismiss_pending_migration", Json::object()},
    {"initialize_pipeline", Json::object()},
    {"get_media_transcription_available", Json::object()},
};

// Commands whose bodies are not run once per window here: the estimate walks "/" for up to
// ten seconds and the whole-computer folder registers "/". Their refusals go through the
// dispatcher like the others'; for the three windows their grant rows are read directly.
const std::vector<std::pair<const char*, Json>> kNotRun = {
    {"estimate_scope", {{"groups", {"documents"}}}},
    {"add_whole_pc", {{"groups", Json::array()}}},
};

// Runs the refusals first, while the harness is still empty, and the granted calls after them. The
// order matters: the granted calls add folders, and after that an empty folder list could no
// longer show that the refused ones did nothing.
TEST(CommandTables, OnlyTheThreeApplicationWindowsMayCallThem) {
    CommandHarness h;
    // Both lists can be sent here, the slow commands included, because a refusal comes back before
    // the body starts.
    for (const auto* list : {&kCommands, &kNotRun}) {
        for (const auto& [name, args] : *list) {
            // Near misses of the granted labels: an empty one, "Main" with a capital, and "tray",
            // which is only the beginning of "tray-popup". A comparison that ignored case or
            // accepted a prefix would let one of them in.
            for (const char* window : {"preview", "", "Main", "tray"}) {
                // The text ends with the label as given: `get_folders` from "tray" answers "error:
                // get_folders not allowed on window tray", and the empty label leaves a trailing
                // space. The leading `std::string` makes the rest a string concatenation, as
                // `name` is a plain pointer.
                EXPECT_EQ(h.text(name, args, window),
                          std::string("error: ") + name + " not allowed on window " + window);
            }
        }
    }
    // Has to stay ahead of the granted round below, which works on the same harness.
    EXPECT_EQ(h.events().size(), 0u);
    EXPECT_EQ(h.text("get_folders"), "[]");
    // The three windows take turns on one harness, so the second and third repeat commands on what
    // the first left behind. A row put in `kCommands` must therefore accept being run three times,
    // and rows that use "/g/a" rely on `add_folder` standing first.
    for (const char* window : {"main", "search", "tray-popup"}) {
        for (const auto& [name, args] : kCommands) {
            const std::string answer = h.text(name, args, window);
            // Compared as a `string_view` because `name` is a `const char*`, and `==` on two of
            // those would compare addresses.
            if (std::string_view(name) == "initialize_pipeline") {
                // Allowed, and it answers for itself: no model is in the slot here.
                EXPECT_EQ(answer, "error: model not loaded") << window;
                // Skips the general check below, which would take this expected error for a
                // refusal.
                continue;
            }
            // Rules out errors of whatever kind, not just the window refusal, so the arguments in
            // `kCommands` must stay valid for their commands. The answer itself is not compared.
            EXPECT_FALSE(answer.starts_with("error:")) << window << " " << name << " " << answer;
        }
        // Reads the grant without running the command, so the arguments of these two rows are used
        // only in the refusal loop above.
        for (const auto& [name, args] : kNotRun)
            EXPECT_EQ(window_may_call_command(window, name), true) << window << " " << name;
    }
    // The loop above accepts whatever answer is not an error; this pins the value of one of them.
    EXPECT_EQ(h.text("get_media_transcription_available", Json::object(), "search"), "false");
}

}  // namespace
}  // namespace vantorel
