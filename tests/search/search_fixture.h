// A temporary encrypted database with 3-dimensional text and image stores and an engine over
// them whose diagnostics are collected: the fixture of the semantic, file-name and fused
// search tests. One test thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db_test_support.h"
#include "search/search_engine.h"

namespace vantorel::search::testing_support {

using vantorel::testing::must;

inline constexpr const char* kToday = "2025-06-01T12:00:00+00:00";

// A file row of 10 bytes named by the path's last part, with one chunk per text; its id.
inline int64_t add_file(Database& db, const std::string& path,
                        const std::vector<std::string>& texts, const std::string& extension,
                        const std::string& modified, const std::string& indexed) {
    FileRecord f;
    f.path = path;
    f.filename = path.substr(path.find_last_of("/\\") + 1);
    f.extension = extension;
    f.size_bytes = 10;
    f.modified_at = modified;
    f.indexed_at = indexed;
    std::vector<ChunkRecord> chunks;
    for (const auto& t : texts) {
        ChunkRecord c;
        c.chunk_index = static_cast<int64_t>(chunks.size());
        c.text = t;
        c.created_at = "t";
        chunks.push_back(c);
    }
    return must(db.insert_file_with_chunks(f, chunks));
}

struct ChannelFixture : ::testing::Test {
    vantorel::testing::TempDir dir;
    Database db = must(Database::open(dir / "vantorel.db", vantorel::testing::test_key()));
    ml::SharedVectorStore store{ml::VectorStore(3), dir / "vectors.bin"};
    ml::SharedVectorStore clip_store{ml::VectorStore(3), dir / "clip_vectors.bin"};
    std::shared_ptr<FakeClock> clock =
        std::make_shared<FakeClock>(must(parse_rfc3339("2025-06-01T18:00:00+00:00")));
    std::vector<std::string> printed;
    SearchEngine engine = make_engine();

    SearchEngine make_engine() {
        SearchEngine e(db, store);
        e.set_diagnostic_sink([this](std::string_view line) { printed.emplace_back(line); });
        e.set_clock(clock);
        return e;
    }

    // A file (modified "today" unless told) with one chunk per text; returns its id.
    int64_t add(const std::string& path, const std::vector<std::string>& texts,
                const std::string& extension = "txt", const std::string& modified = kToday) {
        return add_file(db, path, texts, extension, modified, modified);
    }

    // The id of a file's chunk at `index`.
    int64_t chunk_id(int64_t file, size_t index = 0) {
        return must(db.get_chunks_by_file(file)).at(index).id;
    }

    static void put(const ml::SharedVectorStore& s, int64_t chunk, int64_t file,
                    std::vector<float> v) {
        s.lock()->entries.push_back({chunk, file, std::move(v)});
    }

    static const SearchResult* find(const std::vector<SearchResult>& results, int64_t file) {
        for (const auto& r : results) {
            if (r.file_id == file) return &r;
        }
        return nullptr;
    }
};

// A chunk text of `n` whitespace-separated words.
inline std::string words(size_t n, const std::string& word = "w") {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + word;
    return s;
}

}  // namespace vantorel::search::testing_support
