/*
 * Checks how a path is turned into text for its extension, its last name and its parent. The calls
 * take a path and give a string back, with trailing slashes ignored and an empty string where
 * there is nothing to name.
 */
#include "core/file_names.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(FileNames, ExtensionRules) {
    // A dot that opens the name starts no extension.
    EXPECT_EQ(file_extension("/x/.gitignore"), "");
    EXPECT_EQ(file_extension("/x/name."), "");
    EXPECT_EQ(file_extension("/x/archive.tar.GZ"), "gz");
    EXPECT_EQ(file_extension("/x/noext"), "");
    // Full Unicode lower-casing; an invalid byte becomes U+FFFD.
    EXPECT_EQ(file_extension("/x/a.\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(file_extension("/x/a.b\xFF"), "b\xEF\xBF\xBD");
    EXPECT_EQ(name_extension("Photo.JPEG"), "jpeg");
}

TEST(FileNames, NameAndParentAsText) {
    EXPECT_EQ(file_name_text("/a/b/report.pdf"), "report.pdf");
    EXPECT_EQ(file_name_text("/a/b/"), "b");
    EXPECT_EQ(file_name_text("/"), "");
    EXPECT_EQ(file_name_text("/a/.."), "");
    EXPECT_EQ(file_name_text("/a/r\xFF.txt"), "r\xEF\xBF\xBD.txt");
    EXPECT_EQ(parent_text("/a/b/report.pdf"), "/a/b");
    EXPECT_EQ(parent_text("/a/b//"), "/a");
    EXPECT_EQ(parent_text("/"), "");
}

}  // namespace
}  // namespace vantorel
