// The console lines the web view writes, as the page tests and the developer program read
// them: errors from the console and from scripts count, other levels and look-alikes do not;
// the refusal of a command passes only while that command is on the list of those without a
// body and still has none.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "commands/command_names.h"
#include "page_suite.h"
#include "tools/webdriver/app_page_session.h"
#include "tools/webdriver/console_excuses.h"

namespace vantorel::testing {
namespace {

TEST(ConsoleLines, OnlyErrorLevelMessagesCount) {
    const std::string output =
        "CONSOLE ERROR probe-xyz [object Object]\n"
        "CONSOLE WARN warn-abc\n"
        "undefined:2:96: CONSOLE JS ERROR Error: boom-thrown\n"
        "vantorel://app/assets/index.js:1:5: CONSOLE SECURITY ERROR Refused to load\n"
        "CONSOLE LOG ERROR in a logged sentence\n"
        "[12:00:01 INFO app_lib] CONSOLE-like text ERROR but no console line\n"
        "CONSOLE ERROR\n";
    EXPECT_EQ(webdriver::console_errors_in(output),
              (std::vector<std::string>{"probe-xyz [object Object]", "Error: boom-thrown",
                                        "Refused to load", ""}));
}

TEST(ConsoleLines, ARefusalOfAnUnknownCommandNamesTheCommand) {
    EXPECT_EQ(webdriver::unanswered_command(
                  "Failed to load hardware info: Command get_hardware_info not found"),
              "get_hardware_info");
    EXPECT_EQ(webdriver::unanswered_command(
                  "[AppModeBanner] relaunch failed: Command plugin:process|restart not found"),
              "plugin:process|restart");
    EXPECT_EQ(webdriver::unanswered_command("TypeError: undefined is not an object"), std::nullopt);
    EXPECT_EQ(webdriver::unanswered_command("Command  not found"), std::nullopt);
    EXPECT_EQ(webdriver::unanswered_command("Command Get-Stats not found"), std::nullopt);
}

TEST(ConsoleLines, OnlyAListedCommandWithoutABodyIsExcused) {
    constexpr std::array<std::string_view, 2> listed = {"get_hardware_info", "open_folder"};
    const std::string first(listed.front());
    std::set<std::string> answered;
    const webdriver::ConsoleExcuses excuses(
        [&](std::string_view name) { return answered.contains(std::string(name)); }, listed);
    const std::string refusal = "Failed to load: Command " + first + " not found";
    EXPECT_EQ(excuses.excused(refusal), first);
    // The same refusal once the command has a body is a fault of the page or the bridge.
    answered.insert(first);
    EXPECT_EQ(excuses.excused(refusal), std::nullopt);
    EXPECT_EQ(excuses.answered_now(), (std::vector<std::string_view>{listed.front()}));
    // A name that is not on the list is never excused, even though it has no body.
    EXPECT_EQ(excuses.excused("Command no_such_command_anywhere not found"), std::nullopt);
    EXPECT_EQ(excuses.excused("TypeError: x is undefined"), std::nullopt);
}

TEST(ConsoleLines, TheListNamesCommandsOfTheContract) {
    const auto listed = webdriver::commands_without_body();
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end());
    for (std::string_view name : listed)
        EXPECT_TRUE(name.starts_with("plugin:") || is_command_name(name)) << name;
    // Entries whose body landed are named, so the list can shrink; they are no fault.
    for (std::string_view name : console_excuses().answered_now())
        std::printf("has a body now, drop it from the list: %.*s\n", static_cast<int>(name.size()),
                    name.data());
}

}  // namespace
}  // namespace vantorel::testing
