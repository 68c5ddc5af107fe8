// `vantorel-dev update`: a served feed found by `check` (and nothing offered to a version that
// is not older), its package fetched byte for byte, a wrong key refused with the check's text,
// and the server ending cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <string>

#include "support/dev_tool.h"
#include "support/served_feed.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

using testing::dev_tool_json;
using testing::dev_tool_path;
using testing::read_file;
using testing::ServedFeed;
using testing::TempDir;
using testing::write_file;

TEST(UpdateTool, ServeCheckAndFetchAgree) {
    TempDir tmp;
    // The literal is split because a hex escape takes in as many hex digits as follow, and E and F
    // are hex digits: unsplit, they would become part of the escape.
    std::string package =
        "\x7f"
        "ELF";
    // The cast keeps the low byte, so i = 9 gives 279 and thus 23. As 31 is odd, 256 steps in a
    // row run through each byte value once, zero and newline included, which handling the package
    // as text could spoil.
    for (int i = 0; i < 5000; ++i) package += static_cast<char>(i * 31);
    write_file(tmp / "pkg.bin", package);
    ServedFeed served(dev_tool_path(), {"--package", (tmp / "pkg.bin").string(), "--version",
                                        "9.1.0", "--notes", "Faster."});
    // The server prints a JSON line with its address and public key. The commands below need both,
    // so it has to be read first.
    auto printed = parse_json(served.first_line(), "serve");
    ASSERT_TRUE(printed.ok()) << served.first_line();
    const std::string endpoint = (*printed)["endpoint"].get<std::string>();
    const std::string pubkey = (*printed)["pubkey"].get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("http://127.0.0.1:")) << endpoint;

    auto [code, offered] =
        dev_tool_json({"update", "check", "--endpoint", endpoint, "--pubkey", pubkey});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(offered,
              (Json{{"version", "9.1.0"}, {"date", "2026-01-01T00:00:00Z"}, {"body", "Faster."}}));
    auto [same_code, none] = dev_tool_json({"update", "check", "--endpoint", endpoint, "--pubkey",
                                            pubkey, "--current-version", "9.1.0"});
    EXPECT_EQ(same_code, 0);
    // No update is a successful answer: exit status 0 with a JSON null.
    EXPECT_TRUE(none.is_null());

    auto [fetched_code, fetched] =
        dev_tool_json({"update", "fetch", "--endpoint", endpoint, "--pubkey", pubkey, "--out",
                       (tmp / "got.bin").string()});
    EXPECT_EQ(fetched_code, 0);
    EXPECT_EQ(fetched, (Json{{"bytes", package.size()}, {"signature", "ok"}}));
    EXPECT_EQ(read_file(tmp / "got.bin"), package);

    const std::string stranger =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTc0OUEyMjI3NzY4NDU4NApSV1NFUldoM0lx"
        "SkpWNGpPRDBQZlhLRmhaTkJrNGptVlhVamVPa0xhZ1B5dFMrYnlyRzE4Z0x3Rgo=";
    // This run keeps the exit status and the exact error text. The key is well formed but not the
    // feed's, so the refusal comes from the signature check and leaves no output file.
    const testing::DevRun run =
        testing::run_dev_in(tmp.path(), {},
                            {"update", "fetch", "--endpoint", endpoint, "--pubkey", stranger,
                             "--out", (tmp / "bad.bin").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vantorel-dev: update signature check failed\n");
    EXPECT_FALSE(std::filesystem::exists(tmp / "bad.bin"));

    EXPECT_EQ(served.stop(), 0);
}

}  // namespace
}  // namespace vantorel
