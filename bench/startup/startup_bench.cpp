// The setup step's main-thread work over a data folder of 50 folders, 100,000 file rows and
// 100,000 text vectors of 384 dimensions, by phase: the database open, the boot reads, the
// vector loads and the rest (building the handles, registering the hot keys, starting the
// tasks). "load_of_decrypt" is the vector loads' MB/s over AES-256-GCM decryption of the same
// file measured in this run (target >= 0.6); "rest_share" is the rest over the whole step
// (target <= 0.1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "app/recording_shell.h"
#include "app/startup.h"
#include "core/file_io.h"
#include "db/bench_support.h"
#include "ml/vector_store.h"
#include "security/blob_cipher.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using Clock = std::chrono::steady_clock;

constexpr size_t kFolders = 50;
constexpr size_t kFiles = 100'000;
constexpr size_t kVectors = 100'000;

// Keeps the fraction: 1,500,000 ns gives 1.5.
double ms(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The data folder, made once for the whole run.
const fs::path& data_folder() {
    // `dir` must come before `data`, whose initialiser builds inside it. The lambda runs on the
    // first call only; later calls return the same path, and any failed step aborts the run.
    static bench::BenchDir dir;
    static const fs::path data = [] {
        const fs::path d = dir.path() / "com.vantorel.app";
        if (!ensure_private_dir(d)) std::abort();
        auto db = Database::open(d / "vantorel.db", bench::bench_key());
        if (!db) std::abort();
        auto conn = db->connection();
        if (!conn) std::abort();
        for (size_t f = 0; f < kFolders; ++f) {
            const std::string folder = "/bench/folder" + std::to_string(f);
            if (!db->insert_folder(folder)) std::abort();
            // 100,000 / 50 = 2,000 rows for each folder.
            bench::load_rows(**conn, kFiles / kFolders, 0, folder);
        }
        for (const char* key : {"has_launched_before", "setup_completed"})
            if (!db->set_setting(key, "1")) std::abort();
        ml::VectorStore store(384);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-1, 1);
        std::vector<float> v(384);
        for (size_t i = 0; i < kVectors; ++i) {
            for (float& x : v) x = u(rng);
            // File ids run from 1 to kFiles. With kVectors equal to kFiles each vector gets a file
            // id of its own; with more vectors the modulo would wrap back to 1.
            store.entries.push_back(
                {static_cast<int64_t>(i + 1), static_cast<int64_t>(i % kFiles + 1), v});
        }
        // Saved under the key that decrypt_mb_per_s and the `key` callback of BM_SetupStep also
        // use; all three have to match.
        if (!store.save(d / "vectors.bin", bench::bench_key())) std::abort();
        return d;
    }();
    return data;
}

// Decrypting the vector file's blob alone: the limit a load cannot beat.
double decrypt_mb_per_s() {
    const std::string file = read_file_bounded(data_folder() / "vectors.bin", 1ull << 32).value();
    // The first five bytes of the file are not part of what decrypt takes. The view points into
    // `file`, which has to stay alive through the loop.
    const std::string_view blob = std::string_view(file).substr(5);
    // The fastest of three repetitions counts, so a single disturbed one does not lower the limit.
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = Clock::now();
        auto plain = decrypt(bench::bench_key(), blob);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!plain) std::abort();
        benchmark::DoNotOptimize(plain->data());
        // Divides the whole file's size, in units of 10^6 bytes, as file_mb in BM_SetupStep does,
        // so that the two rates can be divided by each other.
        best = std::max(best, static_cast<double>(file.size()) / 1e6 / s);
    }
    return best;
}

// Each iteration runs the whole setup with fresh dependencies over the same data folder and adds
// up the phase times that run_setup's result reports. The counters are then means over the runs.
void BM_SetupStep(benchmark::State& state) {
    // The first call builds the folder, so that work is done before the loop starts.
    const fs::path data = data_folder();
    const double decrypt_rate = decrypt_mb_per_s();
    const double file_mb = static_cast<double>(fs::file_size(data / "vectors.bin")) / 1e6;
    StartupTimings sum;
    int runs = 0;
    for (auto _ : state) {
        auto log = std::make_shared<SideEffectLog>();
        RecordingHotkeyService hotkeys(log);
        HotkeyGate gate;
        StartupDeps deps;
        deps.events = std::make_shared<AppEventSink>(std::make_shared<NullEventSink>());
        deps.windows = std::make_shared<RecordingWindowHost>(log);
        deps.runtime = std::make_shared<TaskRuntime>();
        // Plain pointers to locals of this iteration: `hotkeys` and `gate` are declared before
        // `started` and so outlive it.
        deps.hotkeys = &hotkeys;
        deps.gate = &gate;
        deps.args = {"vantorel"};
        deps.data_dir = [data]() -> Result<fs::path> { return data; };
        deps.key = [](const fs::path&) -> Result<DatabaseKey> { return bench::bench_key(); };
        // Runs the posted function at once on the calling thread, as there is no UI loop here.
        deps.post_to_ui = [](std::function<void()> f) { f(); };
        deps.recommended_profile = [] { return PerformanceProfile::Lite; };
        // This and the governor callback below do nothing, so the measured step holds no cost for
        // either.
        deps.apply_launch_at_startup = [](bool) { return Status(); };
        deps.init_governor = [](TaskRuntime&) {};
        auto started = run_setup(std::move(deps));
        if (!started) std::abort();
        const StartupTimings t = (*started)->timings();
        // Under UseManualTime this value, in seconds, is the iteration's time, so making the
        // dependencies above does not count.
        state.SetIterationTime(std::chrono::duration<double>(t.total).count());
        // `t` is a copy taken before the teardown, so the sums below can still use it once
        // `started` has been reset.
        state.PauseTiming();
        (*started)->shutdown();
        started->reset();
        state.ResumeTiming();
        sum.total += t.total;
        sum.database_open += t.database_open;
        sum.reads += t.reads;
        sum.vector_loads += t.vector_loads;
        ++runs;
    }
    const double n = runs;
    state.counters["db_open_ms"] = ms(sum.database_open) / n;
    state.counters["reads_ms"] = ms(sum.reads) / n;
    state.counters["vector_loads_ms"] = ms(sum.vector_loads) / n;
    state.counters["rest_ms"] = ms(sum.rest()) / n;
    // A ratio of two sums over the same runs, so no division by n is needed.
    state.counters["rest_share"] = ms(sum.rest()) / ms(sum.total);
    // The mean load time goes from milliseconds to seconds: 160 MB in a mean of 200 ms is 160 /
    // 0.2 = 800 MB/s, and against a decryption rate of 1,000 MB/s load_of_decrypt is 0.8.
    const double load_rate = file_mb / (ms(sum.vector_loads) / n / 1e3);
    state.counters["load_MBps"] = load_rate;
    state.counters["decrypt_MBps"] = decrypt_rate;
    state.counters["load_of_decrypt"] = load_rate / decrypt_rate;
    // The targets are only reported next to the measured values; missing one does not fail the
    // run.
    state.counters["target_load_of_decrypt"] = 0.6;
    state.counters["target_rest_share"] = 0.1;
}
BENCHMARK(BM_SetupStep)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
