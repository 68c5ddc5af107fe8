// Folder removal, the maintenance jobs and clearing against bad arguments (refused, nothing
// changed) and against the window grants (the three application windows only).
#include <gtest/gtest.h>

#include "commands/command_harness.h"

namespace vantorel {
namespace {

using testing::CommandHarness;

TEST(MaintenanceTables, BadArgumentsChangeNothing) {
    CommandHarness h;
    ASSERT_TRUE(h.db().insert_folder("/m/a"));
    struct Case {
        Json args;
        std::string error;
    };
    // The last path is built with an explicit length of 6. Without it the string would end at the
    // zero byte and become "/m/a", the registered folder, and the command would remove it. The
    // error shows that byte as \x00. The braced {"/m/a"} is an array of one string, hence
    // "sequence" in its error.
    const std::vector<Case> cases = {
        {Json::object(), testing::missing_arg_text("remove_folder", "path")},
        {{{"path", nullptr}},
         testing::invalid_arg_text("remove_folder", "path",
                                   "invalid type: null, expected a string")},
        {{{"path", {"/m/a"}}},
         testing::invalid_arg_text("remove_folder", "path",
                                   "invalid type: sequence, expected a string")},
        {{{"path", ""}}, "error: not an absolute folder path: "},
        {{{"path", "m/a"}}, "error: not an absolute folder path: m/a"},
        {{{"path", std::string("/m/a\0b", 6)}}, "error: not an absolute folder path: /m/a\\x00b"},
    };
    for (const Case& c : cases) EXPECT_EQ(h.text("remove_folder", c.args), c.error) << c.args;
    EXPECT_EQ(h.db().get_folders()->size(), 1u);
    EXPECT_EQ(h.events().size(), 0u);
}

// Each command comes with arguments it can accept, so a refusal in the window test can't be an
// argument error. "/m/none" is not registered, which keeps remove_folder off the folder that the
// test counts.
const std::vector<std::pair<const char*, Json>> kMaintenanceTablesCommands = {
    {"remove_folder", {{"path", "/m/none"}}},
    {"get_background_task", Json::object()},
    {"cancel_background_task", Json::object()},
    {"heal_clip_vectors", Json::object()},
    {"backfill_ai_metadata", Json::object()},
    {"reindex_scanned_pdfs", Json::object()},
    {"scrub_blip_artifacts_command", Json::object()},
    {"clear_index", Json::object()},
    {"clear_all_data", Json::object()},
};

TEST(MaintenanceTables, OnlyTheThreeApplicationWindowsMayCallThem) {
    CommandHarness h;
    ASSERT_TRUE(h.db().insert_folder("/m/a"));
    // Window names are compared exactly: "Main" is refused although "main" is allowed. The folder
    // count and the event count afterwards show that even the clearing commands did nothing.
    for (const auto& [name, args] : kMaintenanceTablesCommands)
        for (const char* window : {"preview", "", "Main"})
            EXPECT_EQ(h.text(name, args, window),
                      std::string("error: ") + name + " not allowed on window " + window);
    EXPECT_EQ(h.events().size(), 0u);
    EXPECT_EQ(h.db().get_folders()->size(), 1u);
    for (const char* window : {"main", "search", "tray-popup"}) {
        for (const auto& [name, args] : kMaintenanceTablesCommands) {
            const std::string answer = h.text(name, args, window);
            // Just the absence of the window refusal is checked. Some of these commands fail here
            // for other reasons, such as a captioner that isn't loaded, and that is no concern of
            // this test.
            EXPECT_EQ(answer.find("not allowed"), std::string::npos)
                << window << " " << name << " " << answer;
        }
    }
    h.state().indexing_control.backfill_cancel->store(false);
}

}  // namespace
}  // namespace vantorel
