#include "core/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(WriteFileAtomic, ReplacesContentWithModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    auto p = dir / "vectors.bin";
    testing::write_file(p, "old content");
    ASSERT_TRUE(write_file_atomic(p, "new", 0600).ok());
    EXPECT_EQ(testing::read_file(p), "new");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomic, FailureKeepsTheOldFile) {
    TempDir dir;
    auto p = dir / "target";
    fs::create_directory(p);  // rename of a file over a folder fails
    auto st = write_file_atomic(p, "data");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("cannot replace"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(write_file_atomic(dir / "no" / "such" / "folder", "x").ok());
}

TEST(ReadFileBounded, RefusesFilesOverTheLimit) {
    TempDir dir;
    testing::write_file(dir / "f", std::string(100, 'a'));
    EXPECT_EQ(read_file_bounded(dir / "f", 100).value(), std::string(100, 'a'));
    auto big = read_file_bounded(dir / "f", 99);
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().message().find("file too large"), std::string::npos);
    EXPECT_FALSE(read_file_bounded(dir / "missing", 10).ok());
    EXPECT_FALSE(read_file_bounded(dir.path(), 10).ok());
}

TEST(AppDataBaseDir, IsPrivateAndFollowsXdgDataHome) {
    TempDir dir;
    const char* old = getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    auto base = app_data_base_dir();
    if (old)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(base.ok()) << base.error().message();
    EXPECT_EQ(*base, dir / "data" / "com.vantorel.app");
    struct stat st {};
    ASSERT_EQ(::stat(base->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vantorel
