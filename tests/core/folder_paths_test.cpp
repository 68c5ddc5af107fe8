/*
 * Checks two ways to tell what lies below a folder: finding the index of the longest listed folder
 * that holds a path, and giving two string bounds that enclose the paths below one folder. Both
 * compare plain bytes, ignore trailing slashes on the folder and leave the folder itself out.
 */
#include "core/folder_paths.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(OwningFolderIndex, PicksTheLongestContainingFolderComparingBytesExactly) {
    struct Case {
        std::string path;
        std::vector<std::string> folders;
        std::optional<size_t> want;
    };
    const Case cases[] = {
        {"/home/a/b/c.txt", {"/home/a", "/home/a/b"}, 1},
        {"/home/a/b/c.txt", {"/home/a/b", "/home/a"}, 0},
        {"/home/a/b/c.txt", {"/home/a/b/", "/home/a/b"}, 1},  // equal keys: the later one
        {"/home/a/Docs/x", {"/home/a/docs", "/home/a/Docs"}, 1},
        {"/home/a/docs/x", {"/home/a/Docs"}, std::nullopt},  // letter case matters
        {"/home/a/bc/x.txt", {"/home/a/b"}, std::nullopt},   // not at a separator
        {"/home/a/b", {"/home/a/b"}, std::nullopt},          // not itself
        {"/home/a/b/", {"/home/a/b"}, std::nullopt},         // nothing after the separator
        {"/home/a/b/x", {"/home/a/b///"}, 0},
        {"/etc/x", {"/"}, 0},
        {"/d/50%_x/f", {"/d/50%_x"}, 0},
        {"/d/50ab_x/f", {"/d/50%_x"}, std::nullopt},
        {"C:\\a\\b", {"C:"}, std::nullopt},  // a backslash is no separator here
        {"/x", {}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(owning_folder_index(c.path, c.folders), c.want) << c.path;
}

TEST(FolderPathRange, CoversExactlyThePathsBelowTheFolder) {
    auto r = folder_path_range("/tmp/50%_off!/");
    EXPECT_EQ(r.lower, "/tmp/50%_off!/");
    // The byte '0' (0x30) comes right after '/' (0x2F), so a path that starts with the lower bound
    // sorts before this one, whatever follows.
    EXPECT_EQ(r.upper, "/tmp/50%_off!0");
    auto root = folder_path_range("/");
    EXPECT_EQ(root.lower, "/");
    EXPECT_EQ(root.upper, "0");
    EXPECT_EQ(folder_path_range("").lower, "/");
    auto inside = [](std::string_view folder, std::string_view path) {
        auto range = folder_path_range(folder);
        return path > range.lower && path < range.upper;
    };
    EXPECT_TRUE(inside("/a/b", "/a/b/c"));
    // string_view compares bytes as unsigned, so 0xff after the slash still sorts below "/a/b0".
    EXPECT_TRUE(inside("/a/b", "/a/b/\xff\xfe"));
    EXPECT_FALSE(inside("/a/b", "/a/b/"));
    EXPECT_FALSE(inside("/a/b", "/a/b"));
    EXPECT_FALSE(inside("/a/b", "/a/bc/x"));
    // '-' (0x2D) sorts before '/', which puts this path under the lower bound, while "/a/bc/x"
    // lies past the upper one.
    EXPECT_FALSE(inside("/a/b", "/a/b-c/x"));
    EXPECT_FALSE(inside("/a/b", "/a/B/x"));
}

}  // namespace
}  // namespace vantorel
