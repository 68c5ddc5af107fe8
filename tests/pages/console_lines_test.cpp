// The console lines the web view writes, as the page tests and the developer program read
// them: errors from the console and from scripts count, other levels and look-alikes do not.
#include <gtest/gtest.h>

#include "tools/webdriver/app_page_session.h"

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

}  // namespace
}  // namespace vantorel::testing
