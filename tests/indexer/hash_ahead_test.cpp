#include "indexer/hash_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "indexer/content_hash.h"
#include "support/temp_dir.h"

namespace vantorel::indexer {
namespace {

using testing::TempDir;

std::vector<scope::FileInfo> hash_ahead_files(const TempDir& dir, int n) {
    std::vector<scope::FileInfo> files;
    for (int i = 0; i < n; ++i) {
        scope::FileInfo f;
        f.path = (dir / ("f" + std::to_string(i))).string();
        f.size = 10;
        if (i % 7 == 3) {
            f.name_only = true;  // never read: the path need not exist
        } else if (i % 11 == 5) {
            // Missing: no hash.
        } else {
            testing::write_file(f.path, "content " + std::to_string(i));
        }
        files.push_back(std::move(f));
    }
    return files;
}

std::optional<std::string> direct_hash(const scope::FileInfo& f) {
    return f.name_only ? std::optional<std::string>(name_only_hash(f.size, f.modified))
                       : compute_file_hash(f.path);
}

// Every hash is the one of a direct read, whatever the workers, the window and the files
// passed over.
TEST(HashAhead, GivesTheHashesOfDirectReads) {
    TempDir dir;
    const std::vector<scope::FileInfo> files = hash_ahead_files(dir, 200);
    struct Case {
        size_t workers, window, step;
    };
    for (const Case c :
         {Case{0, 8, 1}, Case{3, 1, 1}, Case{3, 64, 1}, Case{2, 4, 3}, Case{8, 16, 17}}) {
        SCOPED_TRACE(::testing::Message()
                     << c.workers << " workers, window " << c.window << ", step " << c.step);
        HashAhead hashes(files, c.workers, c.window);
        for (size_t i = 0; i < files.size(); i += c.step)
            EXPECT_EQ(hashes.take(i), direct_hash(files[i])) << files[i].path;
    }
}

// A file rewritten after a worker read it gives the hash of what it holds now, also when its
// size and modification time are put back as they were.
TEST(HashAhead, AFileChangedAfterItsReadIsReadAgain) {
    TempDir dir;
    const std::vector<scope::FileInfo> files = hash_ahead_files(dir, 2);
    const std::optional<std::string> original = compute_file_hash(files[1].path);
    HashAhead hashes(files, 2, 8);
    // Time for the workers to read both files.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    struct stat before {};
    ASSERT_EQ(::stat(files[1].path.c_str(), &before), 0);
    testing::write_file(files[1].path, "CONTENT 1");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, files[1].path.c_str(), times, 0), 0);
    EXPECT_EQ(hashes.take(0), compute_file_hash(files[0].path));
    const std::optional<std::string> now = hashes.take(1);
    EXPECT_EQ(now, compute_file_hash(files[1].path));
    EXPECT_NE(now, original);
}

}  // namespace
}  // namespace vantorel::indexer
