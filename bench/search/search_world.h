// What the benchmarks over the search corpus share: random unit vectors, an embedder that
// answers each known text with a fixed random vector made before any timing, file rows for the
// corpus's paths, the queries prepared as the search entry prepares them, the world made once
// over the corpus of VANTOREL_SEARCH_CORPUS, and the timing figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_case.h"
#include "core/utf8.h"
#include "db/database.h"
#include "db/records.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/query_analysis.h"
#include "search/query_embedder.h"
#include "search/query_expansion.h"
#include "search/search_filters.h"
#include "search_corpus.h"

namespace vantorel::bench {

inline std::vector<float> random_unit(std::mt19937& rng, size_t dimension) {
    std::normal_distribution<float> normal;
    std::vector<float> v(dimension);
    double norm = 0;
    for (float& x : v) {
        x = normal(rng);
        norm += double(x) * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
}

// A fixed random vector per text, all made before any timing.
class TableEmbedder final : public search::QueryEmbedder {
  public:
    TableEmbedder(const std::vector<std::string>& texts, size_t dimension, uint32_t seed) {
        std::mt19937 rng(seed);
        for (const std::string& t : texts) table_.emplace(t, random_unit(rng, dimension));
    }
    Result<std::vector<float>> embed(std::string_view text) const override {
        auto it = table_.find(std::string(text));
        if (it == table_.end()) return Error("no vector for this text");
        return it->second;
    }
    const std::vector<float>& at(const std::string& text) const { return table_.at(text); }

  private:
    std::map<std::string, std::vector<float>> table_;
};

// A query as the search entry hands it on.
struct PreparedQuery {
    std::string raw;
    std::string expanded;
    search::SearchFilters filters;  // raw query and automatic file types set
};

inline PreparedQuery prepare_query(const std::string& query) {
    PreparedQuery p;
    p.raw = std::string(trim_white_space(query));
    if (auto types = search::extract_type_filter(p.raw)) p.filters.file_types = std::move(*types);
    p.filters.raw_query = p.raw;
    p.expanded = search::expand_query(p.raw);
    return p;
}

inline std::string extension_of(std::string_view name) {
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : to_lower(name.substr(dot + 1));
}

// The file row of a corpus path, with a fixed size and times.
inline FileRecord corpus_file_row(int64_t id, const std::string& path) {
    FileRecord f;
    f.id = id;
    f.path = path;
    f.filename = path.substr(path.rfind('/') + 1);
    f.extension = extension_of(f.filename);
    f.size_bytes = 1000;
    f.modified_at = "2025-01-01T00:00:00+00:00";
    f.indexed_at = f.modified_at;
    return f;
}

// Every file and chunk row of the corpus, in one transaction.
inline Status write_corpus_rows(const Database& db, const Corpus& corpus) {
    VANTOREL_ASSIGN_OR_RETURN(auto conn, db.connection());
    VANTOREL_TRY(conn->execute("BEGIN"));
    VANTOREL_ASSIGN_OR_RETURN(
        auto files, conn->prepare("INSERT INTO files (id, path, filename, extension, size_bytes, "
                                  "modified_at, indexed_at, chunk_count) VALUES (?, ?, ?, ?, ?, ?, "
                                  "?, 1)"));
    for (size_t i = 0; i < corpus.paths.size(); ++i) {
        const FileRecord f = corpus_file_row(static_cast<int64_t>(i + 1), corpus.paths[i]);
        SqlParams p = {f.id,         f.path,        f.filename,  f.extension,
                       f.size_bytes, f.modified_at, f.indexed_at};
        VANTOREL_TRY(files.bind(p));
        VANTOREL_TRY(files.step());
        files.reset();
    }
    VANTOREL_ASSIGN_OR_RETURN(
        auto chunks, conn->prepare("INSERT INTO chunks (id, file_id, chunk_index, text, "
                                   "token_count, created_at) VALUES (?, ?, ?, ?, 0, 't')"));
    for (const ChunkRecord& c : corpus.chunks) {
        SqlParams p = {c.id, c.file_id, c.chunk_index, c.text};
        VANTOREL_TRY(chunks.bind(p));
        VANTOREL_TRY(chunks.step());
        chunks.reset();
    }
    VANTOREL_TRY(conn->execute("COMMIT"));
    return {};
}

// Milliseconds since `t` on the monotonic clock.
inline double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The value at fraction `p` (0.5, 0.95) of the sorted timings.
inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A benchmark's world over the corpus, or why there is none.
template <typename World>
struct CorpusWorld {
    std::unique_ptr<World> world;
    std::string error;
};

// `make(folder)` (a Result<std::unique_ptr<World>>) over the folder VANTOREL_SEARCH_CORPUS
// names. Kept in a function-local static by the caller, the world is destroyed before the
// crypto library's exit handlers (registered while its database opened) run, so the database
// closes while its cipher still works.
template <typename World, typename Make>
CorpusWorld<World> make_corpus_world(Make make) {
    const char* folder = std::getenv("VANTOREL_SEARCH_CORPUS");
    if (folder == nullptr) {
        return {nullptr,
                "VANTOREL_SEARCH_CORPUS is not set (make one with "
                "tools/fixtures/make_search_corpus.py)"};
    }
    auto w = make(std::string(folder));
    if (!w.ok()) return {nullptr, w.error().message()};
    return {std::move(w).value(), ""};
}

}  // namespace vantorel::bench
