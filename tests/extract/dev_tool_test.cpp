#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json.h"
#include "extract/location_marker.h"
#include "pdf_fixtures.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using namespace vantorel::extract::testing;
using vantorel::testing::read_file;
using vantorel::testing::TempDir;

std::string dev_tool() {
    const char* bin = std::getenv("VANTOREL_TEST_BIN_DIR");
    return bin ? std::string(bin) + "/tools/vantorel-dev/vantorel-dev" : "vantorel-dev";
}

TEST(DevTool, PrintsTextMetadataAndLocatedChunks) {
    TempDir dir;
    write_text_pdf(dir / "two.pdf", {{"First page words are written here for the tool."},
                                     {"Second page words follow on the next page."}});
    ASSERT_EQ(run_program({dev_tool(), "extract", dir / "two.pdf"}, dir / "out.json"), 0);
    auto out = parse_json(read_file(dir / "out.json"));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(json_int((*out)["metadata"], "page_count"), 2);
    const Json& chunks = (*out)["chunks"];
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(dump_json(chunks[1]["location"]), R"({"type":"page","value":2})");
    EXPECT_EQ(json_string(chunks[1], "text"), "Second page words follow on the next page.");
    EXPECT_NE(json_string(*out, "text")->find(location_marker("page", 2)), std::string::npos);

    EXPECT_EQ(run_program({dev_tool(), "extract", dir / "missing.txt"}, dir / "none.json"), 1);
    EXPECT_EQ(read_file(dir / "none.json"), "");
}

// Libraries that only some commands need are loaded when first used; recording one in the
// program would make every start map and relocate it (and, for OpenBLAS, start its threads).
TEST(DevTool, RecordsNoLibraryLoadedOnUse) {
    TempDir dir;
    ASSERT_EQ(run_program({"readelf", "--dynamic", dev_tool()}, dir / "dynamic.txt"), 0);
    const std::string dynamic = read_file(dir / "dynamic.txt");
    ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos);
    // GLib and gdk-pixbuf are left out: the platform layer links them for GTK, and a sanitizer
    // build records every linked library, used or not.
    for (const char* lib :
         {"libavformat", "libavcodec", "libtesseract", "liblept", "libcurl", "libopenblas",
          "libblas", "libsecret", "libexif", "libzip", "libuchardet"}) {
        EXPECT_EQ(dynamic.find(std::string("[") + lib), std::string::npos) << lib;
    }
}

}  // namespace
}  // namespace vantorel::extract
