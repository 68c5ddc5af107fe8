#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "extract/location_marker.h"
#include "pdf_fixtures.h"
#include "support/dev_tool.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using namespace vantorel::extract::fixtures;
using vantorel::testing::read_file;
using vantorel::testing::TempDir;

using vantorel::testing::dev_tool_path;

TEST(DevTool, PrintsTextMetadataAndLocatedChunks) {
    TempDir dir;
    write_text_pdf(dir / "two.pdf", {{"First page words are written here for the tool."},
                                     {"Second page words follow on the next page."}});
    ASSERT_EQ(run_program({dev_tool_path(), "extract", dir / "two.pdf"}, dir / "out.json"), 0);
    auto out = parse_json(read_file(dir / "out.json"));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(json_int((*out)["metadata"], "page_count"), 2);
    const Json& chunks = (*out)["chunks"];
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(dump_json(chunks[1]["location"]), R"({"type":"page","value":2})");
    EXPECT_EQ(json_string(chunks[1], "text"), "Second page words follow on the next page.");
    EXPECT_NE(json_string(*out, "text")->find(location_marker("page", 2)), std::string::npos);

    EXPECT_EQ(run_program({dev_tool_path(), "extract", dir / "missing.txt"}, dir / "none.json"), 1);
    EXPECT_EQ(read_file(dir / "none.json"), "");
}

// Libraries that only some commands need are loaded when first used; recording one in the
// program would make every start map and relocate it (and, for OpenBLAS, start its threads).
TEST(DevTool, RecordsNoLibraryLoadedOnUse) {
    TempDir dir;
    ASSERT_EQ(run_program({"readelf", "--dynamic", dev_tool_path()}, dir / "dynamic.txt"), 0);
    const std::string dynamic = read_file(dir / "dynamic.txt");
    ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos);
    // GLib and gdk-pixbuf are left out: the platform layer links them for GTK, and a sanitizer
    // build records every linked library, used or not.
    for (const char* lib :
         {"libavformat", "libavcodec", "libtesseract", "liblept", "libcurl", "libopenblas",
          "libblas", "libsecret", "libexif", "libzip", "libuchardet", "libgomp", "libnotify",
          "libxcb", "libtag", "libcrypto"}) {
        EXPECT_EQ(dynamic.find(std::string("[") + lib), std::string::npos) << lib;
    }
}

TEST(DevTool, PdfWithASystemFontExtractsAndExitsCleanly) {
    // Any font lookup loads fontconfig, whose lifetime allocations the sanitizer build ignores.
    TempDir dir;
    vantorel::testing::write_file(
        dir / "system-font.pdf",
        pdf_with_system_font("BT /F1 24 Tf 72 700 Td (Hello fonts) Tj ET"));
    ASSERT_EQ(run_program({dev_tool_path(), "extract", dir / "system-font.pdf"}, dir / "out.json"),
              0);
    auto out = parse_json(read_file(dir / "out.json"));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_NE(json_string(*out, "text")->find("Hello fonts"), std::string::npos);
}

TEST(DevTool, DbCreatesAMissingDataFolderPrivatelyButRefusesAFile) {
    // No session bus: the key goes to a key file in the new folder, never to a real keyring.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantorel-test-bus", 1);
    TempDir dir;
    const std::filesystem::path data = dir / "new" / "data";
    ASSERT_EQ(run_program({dev_tool_path(), "db", "stats", "--data-dir", data}, dir / "stats.json"),
              0);
    auto stats = parse_json(read_file(dir / "stats.json"));
    ASSERT_TRUE(stats.ok()) << stats.error().message();
    EXPECT_EQ(json_int(*stats, "file_count"), 0);
    for (const auto& folder : {dir / "new", data}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_TRUE(std::filesystem::exists(data / "vantorel.db"));

    vantorel::testing::write_file(dir / "file", "not a folder");
    EXPECT_EQ(run_program({dev_tool_path(), "db", "stats", "--data-dir", dir / "file"}), 1);
    EXPECT_EQ(run_program({dev_tool_path(), "db", "stats", "--data-dir", dir / "file" / "sub"}), 1);
    EXPECT_EQ(read_file(dir / "file"), "not a folder");
}

}  // namespace
}  // namespace vantorel::extract
