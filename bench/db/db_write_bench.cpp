// Writing 100,000 chunk rows in transactions and reading them all back, on the encrypted
// database and on the same engine without a key, in one run. The "ratio" counter is the
// encrypted time over the plaintext time: the cost of the page encryption.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_support.h"

namespace vantorel::bench {
namespace {

constexpr size_t kChunks = 100000;
constexpr size_t kPerFile = 10;

double run_once(bool encrypted) {
    BenchDir dir;
    auto path = dir.path() / "vantorel.db";
    auto start = std::chrono::steady_clock::now();
    size_t read = 0;
    if (encrypted) {
        auto db = Database::open(path, bench_key());
        if (!db) std::abort();
        {
            PooledConnection conn = db->connection().value();
            load_rows(*conn, kChunks / kPerFile, kPerFile);
        }
        read = db->get_all_chunks().value().size();
    } else {
        // The same engine and schema without a key.
        auto conn = SqlConnection::open(path, {});
        if (!conn || !conn->execute("PRAGMA journal_mode = WAL").ok()) std::abort();
        for (auto sql : {"CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT "
                         "NULL UNIQUE, filename TEXT NOT NULL, extension TEXT, size_bytes "
                         "INTEGER, modified_at TEXT, indexed_at TEXT NOT NULL, content_hash TEXT, "
                         "chunk_count INTEGER DEFAULT 0, metadata_json TEXT)",
                         "CREATE TABLE chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, file_id "
                         "INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE, chunk_index "
                         "INTEGER NOT NULL, text TEXT NOT NULL, token_count INTEGER, created_at "
                         "TEXT NOT NULL, source_location TEXT)",
                         "CREATE INDEX idx_chunks_file_id ON chunks(file_id)"})
            if (!conn->execute(sql).ok()) std::abort();
        load_rows(*conn, kChunks / kPerFile, kPerFile);
        if (!conn->query(std::string("SELECT ") + kChunkColumns + " FROM chunks", {},
                         [&](RowReader& r) {
                             benchmark::DoNotOptimize(read_chunk_record(r));
                             ++read;
                             return Status();
                         })
                 .ok())
            std::abort();
    }
    if (read != kChunks) std::abort();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_WriteAndReadChunks(benchmark::State& state) {
    double plain = 0, enc = 0;
    for (auto _ : state) {
        plain += run_once(false);
        enc += run_once(true);
    }
    state.counters["plaintext_s"] = plain / static_cast<double>(state.iterations());
    state.counters["encrypted_s"] = enc / static_cast<double>(state.iterations());
    state.counters["ratio"] = enc / plain;
    state.counters["limit"] = 3.0;  // encryption should cost less than 3x the plain engine
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChunks * 2));
}
BENCHMARK(BM_WriteAndReadChunks)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantorel::bench

BENCHMARK_MAIN();
