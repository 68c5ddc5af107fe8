// The preview commands: the indexed-path guard, and one path through each preview with its
// result in the form the pages read, and the asset scope the previews read the files through.
#include <gtest/gtest.h>

#include <algorithm>

#include "command_fixture.h"
#include "commands/command_harness.h"
#include "commands/previews.h"
#include "support/run_program.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class PreviewCommands : public testing::CommandFixture {};

// Three near misses are tried: a file that exists on disk but has no row, the indexed name in
// another case, and the indexed path with a slash at its end. Each must be refused in the same
// words.
TEST_F(PreviewCommands, OnlyPathsTheIndexHoldsExactlyArePreviewed) {
    index_file("Photo.png", "x");
    write_file(folder_ / "loose.png", "x");
    const std::string stored = (folder_ / "Photo.png").string();
    for (const char* command :
         {"get_image_thumbnail", "generate_exotic_thumbnail", "decode_audio_preview"}) {
        for (const std::string& path :
             {(folder_ / "loose.png").string(), (folder_ / "photo.png").string(), stored + "/"}) {
            auto r = run(command, {{"path", path}});
            ASSERT_FALSE(r.ok()) << command << " " << path;
            EXPECT_EQ(r.error().message(), "path_not_indexed");
        }
        EXPECT_FALSE(run(command, Json::object()).ok());
        // A path of the wrong type fails while the arguments are decoded, so its error must differ
        // from the one for a path that is not in the index.
        auto number = run(command, {{"path", 5}});
        ASSERT_FALSE(number.ok());
        EXPECT_NE(number.error().message(), "path_not_indexed");
    }
}

TEST_F(PreviewCommands, EachPreviewAnswersInThePagesForm) {
    // A one-pixel GIF as the image, a short FLAC as the sound, a CSV as the sheet.
    const std::string gif(
        "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00!\xf9\x04\x00\x00\x00\x00\x00,"
        "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
        43);
    // The image text above was built with its length of 43 given, because it contains zero bytes
    // and would otherwise end at the first of them.
    index_file("dot.gif", gif);
    auto url = run("get_image_thumbnail", {{"path", (folder_ / "dot.gif").string()}});
    ASSERT_TRUE(url.ok()) << url.error().message();
    // rfind with position 0 tests for a prefix. The thumbnail is a JPEG data URL although the
    // source is a GIF.
    EXPECT_EQ(url->get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);

    // The empty file only creates the index row. ffmpeg then overwrites it with one second of
    // sound, for which it needs -y, so the program has to be installed where the tests run.
    index_file("tone.flac", "");
    ASSERT_EQ(testing::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                    "-i", "sine=sample_rate=8000:duration=1",
                                    (folder_ / "tone.flac").string()}),
              0);
    auto wav = run("decode_audio_preview", {{"path", (folder_ / "tone.flac").string()}});
    ASSERT_TRUE(wav.ok()) << wav.error().message();
    // Unlike the thumbnail, the sound comes back as the path of a file placed in the data folder's
    // previews.
    EXPECT_EQ(fs::path(wav->get<std::string>()).parent_path(), data_ / "previews");

    index_file("book.csv", "a,1\nb,2\n");
    const std::string csv = (folder_ / "book.csv").string();
    // Rows count from 0, so the window starts at the line "b,2" and asks for far more rows than
    // remain; that is no error. Cell [0][1] below is therefore the 2.
    auto window = run("read_sheet_window",
                      {{"path", csv}, {"sheetIndex", 0}, {"rowStart", 1}, {"rowCount", 50}});
    ASSERT_TRUE(window.ok()) << window.error().message();
    std::vector<std::string> keys;
    for (auto it = window->begin(); it != window->end(); ++it) keys.push_back(it.key());
    // The keys are compared in their order, not as a set.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"sheet_names", "sheet_index", "total_rows", "total_cols",
                                        "row_start", "rows", "merges", "col_widths"}));
    EXPECT_EQ(dump_json((*window)["rows"][0][1]), R"({"v":"2","n":true})");
    // A negative index and 4294967296, which is one more than 32 unsigned bits can hold, are
    // refused as invalid instead of being wrapped or cut.
    for (const Json& bad :
         {Json{{"path", csv}, {"sheetIndex", -1}, {"rowStart", 0}, {"rowCount", 1}},
          Json{{"path", csv}, {"sheetIndex", 0}, {"rowStart", 0}, {"rowCount", 4294967296}}}) {
        auto r = run("read_sheet_window", bad);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find("invalid"), std::string::npos) << r.error().message();
    }
    auto unindexed = run("read_sheet_window", {{"path", (folder_ / "other.csv").string()},
                                               {"sheetIndex", 0},
                                               {"rowStart", 0},
                                               {"rowCount", 1}});
    EXPECT_EQ(unindexed.error().message(), "path_not_indexed");
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

TEST(FileCommandGrants, AWindowOutsideTheApplicationsIsRefused) {
    testing::CommandHarness harness;
    for (const char* name :
         {"open_file", "open_file_at_page", "open_folder", "trash_files", "rename_file",
          "quick_look", "get_image_thumbnail", "generate_exotic_thumbnail", "decode_audio_preview",
          "read_sheet_window"}) {
        // All commands get the same single argument, although read_sheet_window needs more. The
        // window refusal has to come before the arguments are looked at.
        auto r = harness.call(name, {{"path", "/x"}}, "other");
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().message(), std::string(name) + " not allowed on window other");
    }
}

TEST_F(PreviewCommands, TheAssetScopeHoldsThePreviewFoldersAndEveryIndexedFolder) {
    index_file("report.pdf", "x");
    // The file really exists, so when it is refused below the reason is the scope and not a
    // missing file.
    const fs::path outside = dir_ / "elsewhere" / "secret.txt";
    write_file(outside, "x");
    const std::string report = (folder_ / "report.pdf").string();
    // Before the first refresh the scope holds nothing: the indexed files stay closed.
    EXPECT_FALSE(state_->asset_scope->resolve(report).ok());
    refresh_asset_roots(*state_);
    EXPECT_TRUE(state_->asset_scope->resolve(report).ok());
    EXPECT_FALSE(state_->asset_scope->resolve(outside.string()).ok());
    const std::vector<fs::path> roots = state_->asset_scope->roots();
    EXPECT_NE(std::find(roots.begin(), roots.end(), data_ / "previews"), roots.end());
    // A folder added later joins at once.
    ASSERT_TRUE(state_->db->insert_folder((dir_ / "elsewhere").string()).ok());
    // The scope's folders are brought up to date by this call, so it is made again after the new
    // folder row; the same path that was refused above then resolves.
    refresh_asset_roots(*state_);
    EXPECT_TRUE(state_->asset_scope->resolve(outside.string()).ok());
}

}  // namespace
}  // namespace vantorel
