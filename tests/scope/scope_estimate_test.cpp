// The whole-computer estimate over a small tree standing in for "/": what it counts as
// matched or skipped by type, what it prunes, the excluded top-level folders, and the time
// budget checked every 1024 walk items.
#include "scope/scope_estimate.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/temp_dir.h"

namespace vantorel::scope {
namespace {

namespace fs = std::filesystem;

struct ScopeEstimateTest : ::testing::Test {
    testing::TempDir tmp;
    fs::path root = tmp / "root";

    EstimateHost host() const {
        EstimateHost h;
        h.roots = {root};
        h.user_names = {"me"};
        h.home = root / "home/me";
        return h;
    }
    void file(const std::string& rel) { testing::write_file(root / rel, "x"); }
};

TEST_F(ScopeEstimateTest, CountsByTypeAndPrunesIgnoredAndExcludedFolders) {
    for (const char* f :
         {"docs/a.txt", "docs/B.PDF", "docs/Makefile", "docs/.bashrc", "docs/x.", "pics/PHOTO.JPG",
          "Node_Modules/pkg/index.txt", "BUILD/out.txt", ".config/secret.txt", "usr/lib/x.txt",
          "home/me/notes.md", "home/other/y.txt", "pics/song.mp3"})
        file(f);
    fs::create_directory_symlink(root / "docs", root / "linkdir");
    fs::create_directory_symlink(root / "usr", root / "var");

    const std::vector<std::string> chosen = {"documents", "images"};
    const ScopeEstimate est = estimate_scope(disabled_extensions_for_groups(chosen), host());
    EXPECT_EQ(est.roots, std::vector<std::string>{root.string()});
    // a.txt, B.PDF, PHOTO.JPG and notes.md; Makefile, .bashrc, "x.", song.mp3 (media is off)
    // and the two links, counted by their own names.
    EXPECT_EQ(est.files_matched, 4u);
    EXPECT_EQ(est.files_skipped_by_type, 6u);
    // usr, .config, and var (a link to a folder, followed here).
    EXPECT_EQ(est.dirs_excluded, 3u);
    EXPECT_FALSE(est.capped);

    const ScopeEstimate none = estimate_scope(disabled_extensions_for_groups({}), host());
    EXPECT_EQ(none.files_matched, 0u);
    EXPECT_EQ(none.files_skipped_by_type, 10u);
    EXPECT_EQ(dump_json(none.to_json()).substr(0, 10), R"({"roots":[)");
}

// A clock that reads the start at its first call and `later` at every call after it.
std::function<std::chrono::steady_clock::time_point()> jump_after_start(
    std::chrono::nanoseconds later) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    return [calls, later] {
        const auto start = std::chrono::steady_clock::time_point{};
        return (*calls)++ == 0 ? start : start + later;
    };
}

TEST_F(ScopeEstimateTest, StopsAtTheFirstCheckPointPastTheBudgetAndSkipsTheLaterRoots) {
    for (int i = 0; i < 3000; ++i) file("many/f" + std::to_string(i) + ".txt");
    fs::create_directories(root / "proc");
    const fs::path second = tmp / "second";
    testing::write_file(second / "a.txt", "x");

    EstimateHost over = host();
    over.roots = {root / "many", second};
    over.now = jump_after_start(std::chrono::seconds(10) + std::chrono::nanoseconds(1));
    ScopeEstimate capped = estimate_scope({}, over);
    EXPECT_TRUE(capped.capped);
    // The folder itself is item 1 and item 1024 is the check point: 1022 files examined.
    EXPECT_EQ(capped.files_matched, 1022u);
    EXPECT_EQ(capped.roots, std::vector<std::string>{(root / "many").string()});
    EXPECT_EQ(capped.elapsed_ms, 10000u);

    // Exactly at the budget is still inside it.
    EstimateHost at = over;
    at.now = jump_after_start(std::chrono::seconds(10));
    ScopeEstimate whole = estimate_scope({}, at);
    EXPECT_FALSE(whole.capped);
    EXPECT_EQ(whole.files_matched, 3001u);
    EXPECT_EQ(whole.roots.size(), 2u);

    // The excluded top-level folders are counted even when the walk was capped.
    EstimateHost top = host();
    top.now = jump_after_start(std::chrono::seconds(11));
    ScopeEstimate from_root = estimate_scope({}, top);
    EXPECT_TRUE(from_root.capped);
    EXPECT_EQ(from_root.dirs_excluded, 1u);
}

}  // namespace
}  // namespace vantorel::scope
