/*
 * Runs the developer command-line tool against databases built in temporary folders and checks its
 * exit code and JSON output. Each test first fills a database inside a block, so that the database
 * object is gone before the tool opens the same folder. The first test compares the index counts
 * with the database statistics, the second checks keyword and exact search, and the third combines
 * text and image vectors made with tiny models. In the search tests the key file must be in the
 * folder before the tool runs, because the tool reads the database key from there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "core/child_process.h"
#include "core/json.h"
#include "db/database.h"
#include "db/db_test_support.h"
#include "ml/clip_embedder.h"
#include "ml/embedder.h"
#include "ml/vector_store.h"
#include "search/query_expansion.h"
#include "security/encryption_key.h"
#include "security/key_file_store.h"
#include "support/dev_tool.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

using testing::dev_tool_json;

TEST(SearchCacheDevTool, CountsWhatDbStatsCounts) {
    // The tools keep the test database's key in its folder, never in a session keyring.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    testing::TempDir data;
    const std::string dir = data.path().string();
    {
        auto db = Database::open(data / "vantorel.db");
        ASSERT_TRUE(db.ok()) << db.error().message();
        // An ASSERT inside the lambda leaves only the lambda, so the test would go on to the tool
        // calls after a failed insert.
        auto add = [&](const std::string& path, const std::vector<std::string>& texts) {
            FileRecord f;
            f.path = path;
            f.filename = path.substr(path.rfind('/') + 1);
            std::vector<ChunkRecord> chunks;
            for (const auto& t : texts) {
                ChunkRecord c;
                // The index is the number of chunks added so far, so the chunks of a file are
                // numbered 0, 1 and so on.
                c.chunk_index = static_cast<int64_t>(chunks.size());
                c.text = t;
                chunks.push_back(c);
            }
            ASSERT_TRUE(db->insert_file_with_chunks(f, chunks).ok());
        };
        add("/docs/a.txt", {"Quarterly budget review", "travel plans for March"});
        add("/docs/b.md", {"budget"});
        // A file without chunks counts as a file but adds no document: three files and three
        // chunks, of which a.txt has two and b.md one.
        add("/docs/empty.txt", {});
    }

    auto [code, cache] = dev_tool_json({"search-cache", "--data-dir", dir});
    ASSERT_EQ(code, 0);
    auto [stats_code, stats] = dev_tool_json({"db", "stats", "--data-dir", dir});
    ASSERT_EQ(stats_code, 0);
    EXPECT_EQ(cache["chunks"], stats["chunk_count"]);
    EXPECT_EQ(cache["files"], stats["file_count"]);
    EXPECT_EQ(cache["chunks"], 3);
    EXPECT_EQ(cache["files"], 3);
    // A document of the index is a chunk, so this follows the chunk count and not the file count.
    EXPECT_EQ(cache["docs"], 3);
    EXPECT_EQ(cache["generation"], 0);
    EXPECT_EQ(cache["unique_terms"], 7);  // quarterly budget review travel plans for march
    // The texts have 3, 4 and 1 words, 8 over three chunks. The unique terms are one fewer because
    // "budget" occurs twice.
    EXPECT_DOUBLE_EQ(cache["avg_len"].get<double>(), 8.0 / 3.0);
    std::vector<std::string> keys;
    // The keys are collected in the order they are printed, so a reordered output fails as well as
    // a missing key.
    for (auto it = cache.begin(); it != cache.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"chunks", "files", "docs", "avg_len", "unique_terms",
                                              "generation", "build_ms"}));

    // Both a data folder that does not exist and a call without one end with exit code 1.
    EXPECT_EQ(dev_tool_json({"search-cache", "--data-dir", dir + "/missing"}).first, 1);
    EXPECT_EQ(dev_tool_json({"search-cache"}).first, 1);
}

// Warm means that the keyword index is used, cold that the search runs without it. Both run on the
// same three files, whose texts differ in how they contain "invoice".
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
        // Each file gets a single chunk, so a file's result rests on one text.
        auto add = [&](const std::string& path, const std::string& text) {
            FileRecord f;
            f.path = path;
            f.filename = path.substr(path.rfind('/') + 1);
            f.extension = "txt";
            f.indexed_at = "2026-05-01T10:00:00Z";
            ChunkRecord c;
            c.text = text;
            ASSERT_TRUE(db->insert_file_with_chunks(f, {c}).ok());
        };
        add("/docs/paid.txt", "invoice 2023 paid in full, invoice number 2023-7");
        add("/docs/draft.txt", "invoice draft");
        add("/docs/plural.txt", "invoices overdue");
    }

    auto [code, warm] =
        dev_tool_json({"search", "--data-dir", dir, "--mode", "keyword", "invoice 2023"});
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(warm.is_array());
    // paid.txt and draft.txt contain "invoice" as a whole word; plural.txt has only "invoices",
    // which the index keeps as a different term.
    ASSERT_EQ(warm.size(), 2u);
    // paid.txt holds both query words and draft.txt only one, so it has to rank first.
    EXPECT_EQ(warm[0]["filename"], "paid.txt");
    std::vector<std::string> keys;
    for (auto it = warm[0].begin(); it != warm[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "file_id", "file_path", "filename", "extension", "chunk_text", "chunk_index",
                  "relevance", "score", "modified_at", "size_bytes", "match_type",
                  "matching_chunk_count", "source_location", "matching_locations", "indexed_at"}));
    EXPECT_EQ(warm[0]["indexed_at"], "2026-05-01T10:00:00Z");
    // Equal neighbours are allowed; only a score that rises down the list is wrong.
    for (size_t i = 1; i < warm.size(); ++i) {
        EXPECT_GE(warm[i - 1]["score"].get<double>(), warm[i]["score"].get<double>());
    }
    // Without the cache "invoices" also counts for "invoice" (a prefix): the file holding no
    // query word exactly is found too.
    auto [cold_code, cold] =
        dev_tool_json({"search", "--data-dir", dir, "--mode", "keyword", "--cold", "invoice 2023"});
    ASSERT_EQ(cold_code, 0);
    ASSERT_EQ(cold.size(), 3u);
    // Returns -1 for a file that is not in the list, a value the checks below can tell from a real
    // hit, whose score is above 0.
    auto score_of = [](const Json& list, const std::string& name) {
        for (const auto& r : list) {
            if (r["filename"] == name) return r["score"].get<double>();
        }
        return -1.0;
    };
    EXPECT_EQ(score_of(warm, "plural.txt"), -1.0);
    EXPECT_GT(score_of(cold, "plural.txt"), 0.0);
    // The two ways of searching may find different files, but paid.txt must get the same score
    // from both.
    EXPECT_DOUBLE_EQ(score_of(cold, "paid.txt"), score_of(warm, "paid.txt"));

    // The mode is given inside the filter object here instead of through --mode. At least two
    // files contain the query, so the single result also shows that the limit is applied.
    auto [exact_code, exact] = dev_tool_json({"search", "--data-dir", dir, "--filters",
                                              R"({"mode": "exact"})", "--limit", "1", "invoice"});
    ASSERT_EQ(exact_code, 0);
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0]["match_type"], "exact");

    // The calls combine --mode with --filters, pass a filter object without a mode, give a limit
    // that is not a number, and name a model folder that does not exist.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"search", "--data-dir", dir, "--mode", "exact", "--filters", "{}", "invoice"},
             {"search", "--data-dir", dir, "--filters", "{}", "invoice"},
             {"search", "--data-dir", dir, "--mode", "exact", "--limit", "x", "invoice"},
             {"search", "--data-dir", dir, "--model", dir + "/no-model", "invoice"},
         }) {
        // Element 3 is the first option after the data folder, which is enough to point to the
        // failing call in the message.
        EXPECT_EQ(dev_tool_json(bad).first, 1) << bad[3];
    }
}

// Each file can be found through one channel only: the note by its text vector, the picture by its
// image vector. The query word is in neither the text nor the file names, so a keyword match
// cannot stand in for either.
TEST(SearchDevTool, FusesChannelsWithModelsAndReadsVectorFilesOnly) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    testing::TempDir data;
    const std::string dir = data.path().string();
    const std::filesystem::path models =
        std::filesystem::path(VANTOREL_SOURCE_DIR) / "tests/ml/data";
    // A neutral query: a visual one would weigh the image far above the text file, whose
    // fused score the cut would then drop.
    const std::string query = "holiday";
    // The entry embeds the expanded query; each stored vector is the query's own, as if the
    // back-fill had embedded a text and an image that match it perfectly.
    const std::string expanded = search::expand_query(query);
    // The vectors come from the same model folders that the tool is given later. Vectors from
    // another model could differ in size or meaning and would not match the query.
    auto text = ml::Embedder::from_directory(models / "tiny-bert", true);
    ASSERT_TRUE(text.ok()) << text.error().message();
    auto text_vector = ml::EmbedderHandle(std::move(*text)).embed(expanded);
    ASSERT_TRUE(text_vector.ok()) << text_vector.error().message();
    auto clip = ml::ClipEmbedder::from_directory(models / "tiny-clip", true);
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    auto image_vector = ml::ClipEmbedderHandle(std::move(*clip)).embed_text(expanded);
    ASSERT_TRUE(image_vector.ok()) << image_vector.error().message();
    {
        ASSERT_TRUE(KeyFileStore(data / kKeyFileName).store(testing::test_key().to_hex()).ok());
        auto db = Database::open(data / "vantorel.db", testing::test_key());
        ASSERT_TRUE(db.ok()) << db.error().message();
        auto add = [&](const std::string& path, const std::string& extension,
                       std::vector<std::string> texts) {
            FileRecord f;
            f.path = path;
            f.filename = path.substr(path.rfind('/') + 1);
            f.extension = extension;
            std::vector<ChunkRecord> chunks;
            for (auto& t : texts) {
                ChunkRecord c;
                c.text = std::move(t);
                chunks.push_back(std::move(c));
            }
            return testing::must(db->insert_file_with_chunks(f, chunks));
        };
        const int64_t notes = add("/d/notes.txt", "txt", {"we travel in june"});
        // The picture has no chunks, so no text of it can be searched.
        const int64_t picture = add("/d/img_0042.jpg", "jpg", {});
        // The store is created for the length of the model's vectors, so a different test model
        // needs no change here.
        ml::VectorStore texts(text_vector->size());
        // The entry names the chunk, then the file, then the vector. The chunk id is assigned on
        // insert, so it is read back from the database.
        texts.entries.push_back(
            {testing::must(db->get_chunks_by_file(notes)).at(0).id, notes, *text_vector});
        ASSERT_TRUE(texts.save(data / "vectors.bin", testing::test_key()).ok());
        ml::VectorStore images(image_vector->size());
        // An image has no chunk row, so its chunk id is 0 and only the file id links the vector to
        // the picture.
        images.entries.push_back({0, picture, *image_vector});
        ASSERT_TRUE(images.save(data / "clip_vectors.bin", testing::test_key()).ok());
    }
    // Reads in binary mode, so that the comparison sees the bytes exactly as stored.
    auto bytes = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The contents are kept from before the search, to show afterwards that searching did not
    // rewrite the vector files.
    const std::string text_file = bytes(data / "vectors.bin");
    const std::string image_file = bytes(data / "clip_vectors.bin");

    auto [code, fused] =
        dev_tool_json({"search", "--data-dir", dir, "--model", (models / "tiny-bert").string(),
                       "--clip-model", (models / "tiny-clip").string(), query});
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(fused.is_array());
    std::map<std::string, std::string> types;
    // The match type names the channel that found a file, so the map shows that both channels
    // contributed.
    for (const auto& r : fused) types[r["filename"]] = r["match_type"];
    EXPECT_EQ(types, (std::map<std::string, std::string>{{"notes.txt", "semantic"},
                                                         {"img_0042.jpg", "image"}}));
    EXPECT_EQ(bytes(data / "vectors.bin"), text_file);
    EXPECT_EQ(bytes(data / "clip_vectors.bin"), image_file);

    // Without models the fused search has neither channel, and the semantic mode answers
    // with the keyword channel.
    auto [plain_code, plain] = dev_tool_json({"search", "--data-dir", dir, query});
    ASSERT_EQ(plain_code, 0);
    EXPECT_TRUE(plain.empty());
    // "june" is a word of the note, so the keyword channel can find it; the result is then marked
    // "content" and not "semantic".
    auto [semantic_code, semantic] =
        dev_tool_json({"search", "--data-dir", dir, "--mode", "semantic", "june"});
    ASSERT_EQ(semantic_code, 0);
    ASSERT_EQ(semantic.size(), 1u);
    EXPECT_EQ(semantic[0]["match_type"], "content");
    // A vector file that cannot be read is an error, and stays where it is.
    {
        // Truncating replaces the whole file, so nothing of the valid store is left.
        std::ofstream out(data / "vectors.bin", std::ios::binary | std::ios::trunc);
        out << "garbage";
    }
    // No model is given here, so the text vector file is read even when there is nothing to
    // compare it with.
    EXPECT_EQ(dev_tool_json({"search", "--data-dir", dir, query}).first, 1);
    // The unreadable file must be neither moved away nor replaced by an empty store.
    EXPECT_EQ(bytes(data / "vectors.bin"), "garbage");
}

}  // namespace
}  // namespace vantorel
