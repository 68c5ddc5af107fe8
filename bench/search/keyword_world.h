// The keyword benchmarks' world over the corpus of VANTOREL_SEARCH_CORPUS, made once per run
// and shared by the speed and the known-item benchmarks: the corpus with its file rows, our
// engine with current chunk, file and keyword caches, and the two peers over the same chunks
// (chunk i is row / document i + 1 in both):
//   - FTS5: an in-memory fts5(body), "ORDER BY bm25(chunks)";
//   - Xapian: a glass database in the world's temporary folder, terms without stemming or
//     positions, BM25 weighting, read through a database opened after the build.
// Single-threaded use: the benchmarks run one after another on the main thread.
#pragma once

#include <sqlite3.h>
#include <xapian.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/database.h"
#include "ml/shared_vector_store.h"
#include "search/search_engine.h"
#include "search_corpus.h"
#include "search_world.h"

namespace vantorel::bench {

// The words of a query (cut at spaces).
inline std::vector<std::string> words_of(const std::string& q) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < q.size()) {
        while (i < q.size() && q[i] == ' ') ++i;
        size_t j = i;
        while (j < q.size() && q[j] != ' ') ++j;
        if (j > i) out.push_back(q.substr(i, j - i));
        i = j;
    }
    return out;
}

// Whether `engine` answers a search as its unpruned keyword channel does: the same hits in the
// same order, scores bit for bit, and the same snippets. Leaves the pruning on.
inline bool same_as_unpruned(search::SearchEngine& engine, const std::string& q, size_t limit,
                             const search::SearchFilters& filters) {
    auto pruned = engine.search(q, limit, filters);
    engine.set_keyword_pruning(false);
    auto full = engine.search(q, limit, filters);
    engine.set_keyword_pruning(true);
    bool equal = pruned.ok() && full.ok() && pruned->size() == full->size();
    for (size_t i = 0; equal && i < full->size(); ++i) {
        const search::SearchResult& a = (*pruned)[i];
        const search::SearchResult& b = (*full)[i];
        equal = a.file_id == b.file_id && a.chunk_index == b.chunk_index &&
                std::bit_cast<uint64_t>(a.score) == std::bit_cast<uint64_t>(b.score) &&
                a.chunk_text == b.chunk_text;
    }
    return equal;
}

// A query's FTS5 form: every word double-quoted, joined by `joiner` (" " for AND, " OR ").
inline std::string fts_form(const std::string& q, const char* joiner) {
    std::string out;
    for (const auto& w : words_of(q)) {
        if (!out.empty()) out += joiner;
        std::string quoted = "\"";
        for (char c : w) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        out += quoted + "\"";
    }
    return out;
}

class Fts5Peer {
  public:
    Fts5Peer() = default;
    Fts5Peer(const Fts5Peer&) = delete;
    Fts5Peer& operator=(const Fts5Peer&) = delete;
    ~Fts5Peer() {
        sqlite3_finalize(top_);
        sqlite3_finalize(ranked_);
        sqlite3_close(db_);
    }

    bool build(const std::vector<ChunkRecord>& chunks) {
        if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            return false;
        sqlite3_stmt* insert = nullptr;
        bool ok = sqlite3_exec(db_, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr) == 0 &&
                  sqlite3_exec(db_, "CREATE VIRTUAL TABLE chunks USING fts5(body)", nullptr,
                               nullptr, nullptr) == 0 &&
                  sqlite3_prepare_v2(db_, "INSERT INTO chunks(rowid, body) VALUES (?, ?)", -1,
                                     &insert, nullptr) == 0 &&
                  sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == 0;
        for (size_t i = 0; ok && i < chunks.size(); ++i) {
            sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
            sqlite3_bind_text(insert, 2, chunks[i].text.data(),
                              static_cast<int>(chunks[i].text.size()), SQLITE_STATIC);
            ok = sqlite3_step(insert) == SQLITE_DONE;
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        constexpr const char* kQuery =
            "SELECT rowid FROM chunks WHERE chunks MATCH ? ORDER BY bm25(chunks) LIMIT ?";
        return ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == 0 &&
               sqlite3_prepare_v2(db_, kQuery, -1, &top_, nullptr) == 0 &&
               sqlite3_prepare_v2(db_, kQuery, -1, &ranked_, nullptr) == 0;
    }

    // The timed form: the best 20 rows of a MATCH expression; returns the sum of their ids.
    int64_t run(const std::string& match) { return step(top_, match, 20, nullptr); }

    // The chunk positions (row id - 1) of the best `count` rows, best first.
    std::vector<size_t> ranked(const std::string& match, int count) {
        std::vector<size_t> out;
        step(ranked_, match, count, &out);
        return out;
    }

  private:
    static int64_t step(sqlite3_stmt* stmt, const std::string& match, int count,
                        std::vector<size_t>* rows) {
        sqlite3_bind_text(stmt, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
        sqlite3_bind_int(stmt, 2, count);
        int64_t sum = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const int64_t id = sqlite3_column_int64(stmt, 0);
            sum += id;
            if (rows) rows->push_back(static_cast<size_t>(id - 1));
        }
        sqlite3_reset(stmt);
        return sum;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* top_ = nullptr;
    sqlite3_stmt* ranked_ = nullptr;
};

class XapianPeer {
  public:
    // Indexes every chunk into a new database at `folder`, then opens it for reading; false
    // with `error` set when the library reports a failure.
    bool build(const std::vector<ChunkRecord>& chunks, const std::filesystem::path& folder,
               std::string& error) {
        try {
            {
                Xapian::WritableDatabase out(
                    folder.string(), Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
                Xapian::TermGenerator terms;
                terms.set_stemming_strategy(Xapian::TermGenerator::STEM_NONE);
                for (const ChunkRecord& chunk : chunks) {
                    Xapian::Document doc;
                    terms.set_document(doc);
                    terms.index_text_without_positions(chunk.text);
                    out.add_document(doc);  // ids 1, 2, ... in chunk order
                }
                out.commit();
            }
            db_ = std::make_unique<Xapian::Database>(folder.string());
            enquire_ = std::make_unique<Xapian::Enquire>(*db_);
            enquire_->set_weighting_scheme(Xapian::BM25Weight());
            return true;
        } catch (const Xapian::Error& e) {
            error = "xapian: " + e.get_description();
            return false;
        }
    }

    // The timed form: the best 20 documents of the words joined by `op`; the sum of their ids.
    int64_t run(const std::vector<std::string>& words, Xapian::Query::op op) {
        int64_t sum = 0;
        for (Xapian::docid id : mset(words, op, 20)) sum += id;
        return sum;
    }

    // The chunk positions (document id - 1) of the best `count` documents, best first.
    std::vector<size_t> ranked(const std::vector<std::string>& words, Xapian::Query::op op,
                               int count) {
        std::vector<size_t> out;
        const Xapian::MSet m = mset(words, op, static_cast<Xapian::doccount>(count));
        for (auto it = m.begin(); it != m.end(); ++it) out.push_back(*it - 1);
        return out;
    }

  private:
    Xapian::MSet mset(const std::vector<std::string>& words, Xapian::Query::op op,
                      Xapian::doccount count) {
        enquire_->set_query(Xapian::Query(op, words.begin(), words.end()));
        return enquire_->get_mset(0, count);
    }

    std::unique_ptr<Xapian::Database> db_;
    std::unique_ptr<Xapian::Enquire> enquire_;
};

// The world: kept in a function-local static by `keyword_world`, so that the database closes
// before the crypto library's exit handlers run.
struct KeywordWorld {
    Corpus corpus;
    std::vector<std::string> queries;
    std::vector<FileRecord> files;  // file id i + 1 is files[i]
    std::filesystem::path dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<search::SearchEngine> engine;
    std::shared_ptr<const search::ChunkList> chunks;
    std::shared_ptr<const search::FileList> file_list;
    Fts5Peer fts;
    XapianPeer xapian;

    KeywordWorld() = default;
    KeywordWorld(const KeywordWorld&) = delete;
    KeywordWorld& operator=(const KeywordWorld&) = delete;
    ~KeywordWorld() {
        engine.reset();
        db.reset();
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }

    // Installs current chunk, file and keyword caches in the engine; false when the keyword
    // cache is not the current one after all (the figures would be those of the uncached path).
    bool install_caches() {
        engine->invalidate_caches();
        engine->install_chunk_file_cache(chunks, file_list, engine->cache_generation());
        const uint64_t generation = engine->cache_generation();
        engine->install_bm25_cache(
            search::build_bm25_cache_from_chunks(chunks->records(), generation), generation);
        return engine->current_bm25_cache() != nullptr;
    }
};

inline Result<std::unique_ptr<KeywordWorld>> make_keyword_world(const std::string& folder) {
    auto w = std::make_unique<KeywordWorld>();
    std::string error;
    auto corpus = load_corpus(folder, error);
    if (!corpus) return Error(error);
    w->corpus = std::move(*corpus);
    w->queries = load_queries(folder);
    if (w->corpus.chunks.empty() || w->queries.empty())
        return Error("the corpus holds no chunks or queries");
    for (size_t i = 0; i < w->corpus.paths.size(); ++i) {
        FileRecord f;
        f.id = static_cast<int64_t>(i + 1);
        f.path = w->corpus.paths[i];
        f.filename = f.path.substr(f.path.rfind('/') + 1);
        const size_t dot = f.filename.rfind('.');
        f.extension = dot == std::string::npos ? "" : f.filename.substr(dot + 1);
        w->files.push_back(std::move(f));
    }
    char dir_template[] = "/tmp/vantorel-keyword-bench-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return Error("no temporary folder");
    w->dir = dir_template;
    if (!w->fts.build(w->corpus.chunks)) return Error("the FTS5 index could not be built");
    if (!w->xapian.build(w->corpus.chunks, w->dir / "xapian", error)) return Error(error);

    // The engine wants a database; every read of these runs is served by the installed lists.
    VANTOREL_ASSIGN_OR_RETURN(auto key, generate_database_key());
    VANTOREL_ASSIGN_OR_RETURN(auto db, Database::open(w->dir / "vantorel.db", key));
    w->db = std::make_unique<Database>(std::move(db));
    w->engine = std::make_unique<search::SearchEngine>(
        *w->db, ml::SharedVectorStore(ml::VectorStore(), w->dir / "v.bin"));
    w->engine->set_diagnostic_sink([](std::string_view) {});
    w->chunks = std::make_shared<const search::ChunkList>(w->corpus.chunks);
    w->file_list = std::make_shared<const search::FileList>(w->files);
    if (!w->install_caches()) return Error("the keyword cache is not current");
    return w;
}

// The world of this run, made on first use; null with `error` set when there is none.
inline KeywordWorld* keyword_world(std::string& error) {
    static const CorpusWorld<KeywordWorld> world =
        make_corpus_world<KeywordWorld>(make_keyword_world);
    error = world.error;
    return world.world.get();
}

}  // namespace vantorel::bench
