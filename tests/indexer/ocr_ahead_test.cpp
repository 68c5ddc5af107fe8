#include "indexer/ocr_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace vantorel::indexer {
namespace {

using testing::TempDir;

std::vector<scope::FileInfo> image_files(const TempDir& dir, int n) {
    std::vector<scope::FileInfo> files;
    for (int i = 0; i < n; ++i) {
        scope::FileInfo f;
        f.path = (dir / ("i" + std::to_string(i) + ".png")).string();
        testing::write_file(f.path, "pixels " + std::to_string(i));
        files.push_back(std::move(f));
    }
    return files;
}

// What a recogniser saw: each call's path and thread.
struct Calls {
    std::mutex mutex;
    std::vector<std::string> paths;     // guarded by mutex
    std::set<std::thread::id> threads;  // guarded by mutex
    std::atomic<int> count{0};
    ImageOcr recogniser() {
        return [this](const std::filesystem::path& p) -> Result<std::string> {
            {
                std::lock_guard lock(mutex);
                paths.push_back(p.string());
                threads.insert(std::this_thread::get_id());
            }
            ++count;
            return "text of " + p.filename().string();
        };
    }
};

// Each candidate is recognised once, in order, on one thread that is not the caller's, and
// its text is the one given for it; files that are no candidate, or that the run passes over,
// give nothing and never hold the caller, whatever the window.
TEST(OcrAhead, RecognisesEachCandidateOnceOnOneThread) {
    TempDir dir;
    const std::vector<scope::FileInfo> files = image_files(dir, 40);
    const std::vector<size_t> candidates = {1, 2, 5, 9, 10, 11, 20, 33, 39};
    for (const size_t window : {size_t{1}, size_t{3}, size_t{100}}) {
        SCOPED_TRACE(::testing::Message() << "window " << window);
        Calls calls;
        {
            OcrAhead ahead(files, candidates, calls.recogniser(), window, {});
            for (size_t i = 0; i < files.size(); ++i) {
                if (i == 10 || i == 33) continue;  // passed over: skipped by the run
                const std::optional<Result<std::string>> made = ahead.take(i);
                const bool candidate =
                    std::find(candidates.begin(), candidates.end(), i) != candidates.end();
                ASSERT_EQ(made.has_value(), candidate) << i;
                if (candidate) {
                    ASSERT_TRUE(made->ok());
                    EXPECT_EQ(**made, "text of i" + std::to_string(i) + ".png");
                }
            }
        }
        // A passed-over candidate may or may not have been recognised before the run passed it.
        std::vector<std::string> expected;
        for (const size_t c : candidates)
            if (c != 10 && c != 33) expected.push_back(files[c].path);
        std::vector<std::string> seen;
        for (const std::string& p : calls.paths)
            if (p != files[10].path && p != files[33].path) seen.push_back(p);
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(calls.threads.size(), 1u);
        EXPECT_FALSE(calls.threads.contains(std::this_thread::get_id()));
    }
}

// A file rewritten after its recognition gives nothing, so that the caller recognises what it
// holds now; a recogniser's exception reaches the caller.
TEST(OcrAhead, AChangedFileGivesNothingAndAThrowReachesTheCaller) {
    TempDir dir;
    const std::vector<scope::FileInfo> files = image_files(dir, 3);
    std::atomic<int> made{0};
    ImageOcr ocr = [&](const std::filesystem::path& p) -> Result<std::string> {
        ++made;
        if (p.filename() == "i2.png") throw std::runtime_error("recogniser fault");
        return std::string("text");
    };
    OcrAhead ahead(files, {0, 1, 2}, ocr, 8, {});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (made.load() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(made.load(), 3);
    testing::write_file(files[1].path, "other pixels, and more of them");
    const std::optional<Result<std::string>> first = ahead.take(0);
    ASSERT_TRUE(first && first->ok());
    EXPECT_EQ(**first, "text");
    EXPECT_FALSE(ahead.take(1).has_value());
    EXPECT_THROW(ahead.take(2), std::runtime_error);
}

// While held the worker starts nothing, and a file it has not started is left to the caller
// at once instead of waited for; once let go it goes on with the files after that one.
TEST(OcrAhead, AHeldWorkerStartsNothingAndLeavesTheFileToTheCaller) {
    TempDir dir;
    const std::vector<scope::FileInfo> files = image_files(dir, 3);
    Calls calls;
    std::atomic<bool> held{true};
    OcrAhead ahead(files, {0, 1, 2}, calls.recogniser(), 8, [&] { return held.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(calls.count.load(), 0);
    EXPECT_FALSE(ahead.take(0).has_value());
    held = false;
    for (size_t i : {size_t{1}, size_t{2}}) {
        const std::optional<Result<std::string>> made = ahead.take(i);
        ASSERT_TRUE(made && made->ok()) << i;
        EXPECT_EQ(**made, "text of i" + std::to_string(i) + ".png");
    }
    std::lock_guard lock(calls.mutex);
    EXPECT_EQ(calls.paths, (std::vector<std::string>{files[1].path, files[2].path}));
}

}  // namespace
}  // namespace vantorel::indexer
