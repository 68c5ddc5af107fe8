/*
 * Checks how a file chooser request is read from JSON, how the chosen paths become the JSON
 * answer, and how a filter's extension becomes a glob pattern.
 */
#include "platform/file_dialog.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(FileDialogRequest, ReadsEveryOptionAndRefusesMistypedOnes) {
    auto full = parse_file_dialog_request(Json::parse(R"({"directory":false,"multiple":true,
        "title":"Pick","filters":[{"name":"Docs","extensions":["pdf","tar.gz"]},
        {"name":"All","extensions":["*"]}]})"));
    ASSERT_TRUE(full.ok()) << full.error().message();
    EXPECT_TRUE(full->multiple);
    EXPECT_EQ(full->title, "Pick");
    ASSERT_EQ(full->filters.size(), 2u);
    EXPECT_EQ(full->filters[0].extensions, (std::vector<std::string>{"pdf", "tar.gz"}));

    // Options left out are no error: both flags fall back to false and the filter list to empty.
    auto empty = parse_file_dialog_request(Json::object());
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->directory);
    EXPECT_FALSE(empty->multiple);
    EXPECT_TRUE(empty->filters.empty());

    // One wrong type refuses the whole request, as does a filter without its name or its
    // extensions. A lone "*" passed above, but "p*", a path or an empty extension is refused.
    for (const char* bad : {R"({"directory":"yes"})", R"({"multiple":1})", R"({"title":3})",
                            R"({"filters":{"name":"x"}})", R"({"filters":[{"name":"x"}]})",
                            R"({"filters":[{"extensions":["pdf"]}]})",
                            R"({"filters":[{"name":"x","extensions":["../etc"]}]})",
                            R"({"filters":[{"name":"x","extensions":["p*"]}]})",
                            R"({"filters":[{"name":"x","extensions":[""]}]})", R"([])"}) {
        EXPECT_FALSE(parse_file_dialog_request(Json::parse(bad)).ok()) << bad;
    }
}

TEST(FileDialogRequest, AnswersNullOnePathOrAList) {
    FileDialogRequest one;
    FileDialogRequest many;
    many.multiple = true;
    // No selection answers null in both modes, not an empty list for `many`.
    EXPECT_TRUE(file_dialog_answer(one, std::nullopt).is_null());
    EXPECT_TRUE(file_dialog_answer(many, std::nullopt).is_null());
    EXPECT_EQ(file_dialog_answer(one, std::vector<std::string>{"/a b"}), Json("/a b"));
    EXPECT_EQ(file_dialog_answer(many, std::vector<std::string>{"/a", "/b"}),
              Json::parse(R"(["/a","/b"])"));
}

TEST(FileDialogRequest, ExtensionPatternsMatchEitherCase) {
    EXPECT_EQ(extension_pattern("pdf"), "*.[pP][dD][fF]");
    // Letters become two-case brackets; dots and digits stay bare, so "mp3" ends in a plain 3.
    EXPECT_EQ(extension_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
    EXPECT_EQ(extension_pattern("mp3"), "*.[mM][pP]3");
    EXPECT_EQ(extension_pattern("*"), "*");
}

}  // namespace
}  // namespace vantorel
