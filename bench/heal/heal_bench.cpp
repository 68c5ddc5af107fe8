// Text-vector heal benchmark, measured against its limit in the same run:
// - Scan: ids/s of a heal pass over 1,000,000 chunks whose ids the text store all holds (the
//   id snapshot, its sort, the keyset pages of 2,000 ids and the membership tests; nothing
//   is embedded), against a plain "SELECT id FROM chunks ORDER BY id" read of the same rows.
//   Passes alternate, best of each. Target: ratio >= 0.5.
//
//   build/release/bench/heal/bench_heal
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"
#include "indexer/text_vector_heal.h"
#include "ml/shared_vector_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vantorel;

constexpr int64_t kChunks = 1'000'000;

// Passes of each side; VANTOREL_BENCH_ROUNDS overrides.
int passes() {
    const char* v = ::getenv("VANTOREL_BENCH_ROUNDS");
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 3;
}

// Never called: every chunk already has its vector.
class UnusedEmbedder final : public indexer::TextEmbedder {
  public:
    Result<std::vector<std::vector<float>>> embed_texts(
        std::span<const std::string>) const override {
        std::abort();
    }
    size_t dimension() const override { return 4; }
};

void BM_HealScanAgainstPlainSelect(benchmark::State& state) {
    std::string tmpl = (fs::temp_directory_path() / "heal-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    const fs::path dir = tmpl;
    const DatabaseKey key(DatabaseKey::Bytes{0x3c, 0x3d, 0x3e});
    Database db = Database::open(dir / "vantorel.db", key).value();
    FileRecord file;
    file.path = (dir / "big.txt").string();
    file.filename = "big.txt";
    const int64_t file_id = db.insert_file(file).value();
    if (!db.run("INSERT INTO chunks (file_id, chunk_index, text, created_at) "
                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
                "SELECT ?, x, 'chunk text ' || x, '2024-01-01T00:00:00Z' FROM n",
                {kChunks, file_id})
             .ok())
        std::abort();
    std::vector<int64_t> ids;
    ids.reserve(kChunks);
    if (!db.query("SELECT id FROM chunks ORDER BY id", {}, [&](RowReader& r) {
               ids.push_back(r.i64());
               return Status();
           }).ok())
        std::abort();
    ml::SharedVectorStore store(ml::VectorStore(4), dir / "vectors.bin");
    {
        auto locked = store.lock();
        // Held in reverse order, so the snapshot's sort has work to do.
        for (auto it = ids.rbegin(); it != ids.rend(); ++it)
            locked->entries.push_back({*it, file_id, {1, 0, 0, 0}});
    }
    const auto embedder = std::make_shared<UnusedEmbedder>();
    indexer::HealHost host;
    host.key = key;
    host.log = [](LogLevel, const std::string&) {};

    double best_heal = 1e300;
    double best_plain = 1e300;
    for (auto _ : state) {
        for (int r = 0; r < passes(); ++r) {
            Clock::time_point t = Clock::now();
            const indexer::TextHealSummary s = indexer::heal_missing_embeddings_triggered(
                db, store, embedder, indexer::HealTrigger::Boot, host);
            best_heal =
                std::min(best_heal, std::chrono::duration<double>(Clock::now() - t).count());
            if (s.scanned != static_cast<uint64_t>(kChunks) || s.embedded != 0) std::abort();

            t = Clock::now();
            std::vector<int64_t> plain;
            if (!db.query("SELECT id FROM chunks ORDER BY id", {}, [&](RowReader& row) {
                       plain.push_back(row.i64());
                       return Status();
                   }).ok())
                std::abort();
            best_plain =
                std::min(best_plain, std::chrono::duration<double>(Clock::now() - t).count());
            benchmark::DoNotOptimize(plain.data());
        }
    }
    const double heal_rate = kChunks / best_heal;
    const double plain_rate = kChunks / best_plain;
    const double ratio = heal_rate / plain_rate;
    state.counters["heal_ids_per_s"] = heal_rate;
    state.counters["select_ids_per_s"] = plain_rate;
    state.counters["ratio"] = ratio;
    std::printf("heal scan %.0f ids/s, plain select %.0f ids/s, ratio %.2f (target >= 0.5: %s)\n",
                heal_rate, plain_rate, ratio, ratio >= 0.5 ? "met" : "not met");
    fs::remove_all(dir);
}
BENCHMARK(BM_HealScanAgainstPlainSelect)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
