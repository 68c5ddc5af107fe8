#include <gtest/gtest.h>

#include <cstdlib>

#include "core/child_process.h"
#include "core/json.h"
#include "db/database.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

std::string dev_tool() {
    const char* bin = std::getenv("VANTOREL_TEST_BIN_DIR");
    return bin ? std::string(bin) + "/tools/vantorel-dev/vantorel-dev" : "vantorel-dev";
}

// Runs the tool; the exit code and its standard output parsed (null when it is no JSON).
std::pair<int, Json> tool(std::vector<std::string> args) {
    args.insert(args.begin(), dev_tool());
    // The sanitizer build of the tool starts slowly on a busy machine.
    auto run = run_child(args, ChildOptions{1 << 20, std::chrono::seconds(120)});
    EXPECT_TRUE(run.ok()) << run.error().message();
    if (!run.ok()) return {-2, nullptr};
    auto parsed = parse_json(run->output);
    return {run->exit_code, parsed.ok() ? *parsed : Json(nullptr)};
}

TEST(SearchCacheDevTool, CountsWhatDbStatsCounts) {
    // The tools keep the test database's key in its folder, never in a session keyring.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    testing::TempDir data;
    const std::string dir = data.path().string();
    {
        auto db = Database::open(data / "vantorel.db");
        ASSERT_TRUE(db.ok()) << db.error().message();
        auto add = [&](const std::string& path, const std::vector<std::string>& texts) {
            FileRecord f;
            f.path = path;
            f.filename = path.substr(path.rfind('/') + 1);
            std::vector<ChunkRecord> chunks;
            for (const auto& t : texts) {
                ChunkRecord c;
                c.chunk_index = static_cast<int64_t>(chunks.size());
                c.text = t;
                chunks.push_back(c);
            }
            ASSERT_TRUE(db->insert_file_with_chunks(f, chunks).ok());
        };
        add("/docs/a.txt", {"Quarterly budget review", "travel plans for March"});
        add("/docs/b.md", {"budget"});
        add("/docs/empty.txt", {});
    }

    auto [code, cache] = tool({"search-cache", "--data-dir", dir});
    ASSERT_EQ(code, 0);
    auto [stats_code, stats] = tool({"db", "stats", "--data-dir", dir});
    ASSERT_EQ(stats_code, 0);
    EXPECT_EQ(cache["chunks"], stats["chunk_count"]);
    EXPECT_EQ(cache["files"], stats["file_count"]);
    EXPECT_EQ(cache["chunks"], 3);
    EXPECT_EQ(cache["files"], 3);
    EXPECT_EQ(cache["docs"], 3);
    EXPECT_EQ(cache["generation"], 0);
    EXPECT_EQ(cache["unique_terms"], 7);  // quarterly budget review travel plans for march
    EXPECT_DOUBLE_EQ(cache["avg_len"].get<double>(), 8.0 / 3.0);
    std::vector<std::string> keys;
    for (auto it = cache.begin(); it != cache.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"chunks", "files", "docs", "avg_len", "unique_terms",
                                              "generation", "build_ms"}));

    EXPECT_EQ(tool({"search-cache", "--data-dir", dir + "/missing"}).first, 1);
    EXPECT_EQ(tool({"search-cache"}).first, 1);
}

}  // namespace
}  // namespace vantorel
