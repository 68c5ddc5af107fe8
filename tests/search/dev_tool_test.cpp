#include <gtest/gtest.h>

#include <cstdlib>

#include "core/child_process.h"
#include "core/json.h"
#include "db/database.h"
#include "db/db_test_support.h"
#include "security/encryption_key.h"
#include "security/key_file_store.h"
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

TEST(SearchDevTool, PrintsRankedResultsWarmAndCold) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    testing::TempDir data;
    const std::string dir = data.path().string();
    {
        // The process key is fixed by the first folder this process opened; this folder gets
        // its own key file so that the tool can open it.
        ASSERT_TRUE(KeyFileStore(data / kKeyFileName).store(testing::test_key().to_hex()).ok());
        auto db = Database::open(data / "vantorel.db", testing::test_key());
        ASSERT_TRUE(db.ok()) << db.error().message();
        auto add = [&](const std::string& path, const std::string& text) {
            FileRecord f;
            f.path = path;
            f.filename = path.substr(path.rfind('/') + 1);
            f.extension = "txt";
            ChunkRecord c;
            c.text = text;
            ASSERT_TRUE(db->insert_file_with_chunks(f, {c}).ok());
        };
        add("/docs/paid.txt", "invoice 2023 paid in full, invoice number 2023-7");
        add("/docs/draft.txt", "invoice draft");
        add("/docs/plural.txt", "invoices overdue");
    }

    auto [code, warm] = tool({"search", "--data-dir", dir, "--mode", "keyword", "invoice 2023"});
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(warm.is_array());
    ASSERT_EQ(warm.size(), 2u);
    EXPECT_EQ(warm[0]["filename"], "paid.txt");
    std::vector<std::string> keys;
    for (auto it = warm[0].begin(); it != warm[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "file_id", "file_path", "filename", "extension", "chunk_text", "chunk_index",
                  "relevance", "score", "modified_at", "size_bytes", "match_type",
                  "matching_chunk_count", "source_location", "matching_locations"}));
    for (size_t i = 1; i < warm.size(); ++i) {
        EXPECT_GE(warm[i - 1]["score"].get<double>(), warm[i]["score"].get<double>());
    }
    // Without the cache "invoices" also counts for "invoice" (a prefix): the file holding no
    // query word exactly is found too.
    auto [cold_code, cold] =
        tool({"search", "--data-dir", dir, "--mode", "keyword", "--cold", "invoice 2023"});
    ASSERT_EQ(cold_code, 0);
    ASSERT_EQ(cold.size(), 3u);
    auto score_of = [](const Json& list, const std::string& name) {
        for (const auto& r : list) {
            if (r["filename"] == name) return r["score"].get<double>();
        }
        return -1.0;
    };
    EXPECT_EQ(score_of(warm, "plural.txt"), -1.0);
    EXPECT_GT(score_of(cold, "plural.txt"), 0.0);
    EXPECT_DOUBLE_EQ(score_of(cold, "paid.txt"), score_of(warm, "paid.txt"));

    auto [exact_code, exact] = tool({"search", "--data-dir", dir, "--filters",
                                     R"({"mode": "exact"})", "--limit", "1", "invoice"});
    ASSERT_EQ(exact_code, 0);
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0]["match_type"], "exact");

    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"search", "--data-dir", dir, "invoice"},
             {"search", "--data-dir", dir, "--mode", "exact", "--filters", "{}", "invoice"},
             {"search", "--data-dir", dir, "--filters", "{}", "invoice"},
             {"search", "--data-dir", dir, "--mode", "exact", "--limit", "x", "invoice"},
             {"search", "--data-dir", dir, "--mode", "semantic", "invoice"},
         }) {
        EXPECT_EQ(tool(bad).first, 1) << bad[3];
    }
}

}  // namespace
}  // namespace vantorel
