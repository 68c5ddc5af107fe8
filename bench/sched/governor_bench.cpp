// The resource governor's costs and the background priority's effect, each against its limit:
//  - BM_SamplingPass: one poller pass (X11 presence and memory) with 50 client windows under
//    openbox, in thread CPU time per second of wall time (one pass a second); target ≤ 0.001
//    of one core. Runs under its own virtual display: without DISPLAY the program starts
//    itself again under xvfb-run.
//  - BM_CurrentKnobs: one read of a governed throttle's knobs against three relaxed atomic
//    byte loads, measured in the same run; target ≤ 3.
//  - BM_BackgroundShare: a spinner on the background pool beside a normal one, both pinned to
//    one core for 2 s: the background spinner's share of that core's time; target ≤ 0.05.
//  - BM_QueryBehindBatch: a query embedding (MiniLM-L12 shape, random weights) sent 25 ms
//    after a batch of 16 passages started, with a nice-0 spinner on every core while it
//    waits and runs: its latency beside a background batch (which only reads the model and
//    keeps no query waiting) over its latency behind the same batch at normal priority
//    (whose chunks take the model in turn with it), the median of three each; target ≤ 2.
// Each case reports "target" and "target_met".
//   build/release/bench/sched/bench_sched_governor [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "core/task_runtime.h"
#include "ml/embedder.h"
#include "platform/x11_presence.h"
#include "random_encoder.h"
#include "sched/resource_governor.h"
#include "support/x11_session.h"

namespace vantorel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void report(benchmark::State& state, double value, double target) {
    state.counters["target"] = target;
    state.counters["target_met"] = value <= target ? 1 : 0;
}

void BM_SamplingPass(benchmark::State& state) {
    auto session = testing::X11Session::open(true);
    if (!session.ok()) {
        state.SkipWithError(session.error().message().c_str());
        return;
    }
    for (int i = 0; i < 50; ++i) {
        testing::WindowOptions w;
        w.x = 20 * (i % 20);
        w.y = 15 * (i / 20);
        auto made = (*session)->create_window(w);
        if (!made.ok()) {
            state.SkipWithError(made.error().message().c_str());
            return;
        }
    }
    resource_governor::ResourceGovernor::Deps deps;
    deps.presence = std::make_shared<X11PresenceSource>(X11PresenceSource::Options{});
    deps.available_mb = resource_governor::system_available_mb;
    resource_governor::ResourceGovernor governor(std::move(deps));
    governor.poll_once();
    constexpr int kPasses = 100;
    double best = 1e9;
    for (auto _ : state) {
        const double c0 = thread_cpu_seconds();
        for (int i = 0; i < kPasses; ++i) benchmark::DoNotOptimize(governor.poll_once());
        best = std::min(best, (thread_cpu_seconds() - c0) / kPasses);
    }
    // One pass a second: CPU seconds per pass is the share of one core.
    state.counters["pass_cpu_us"] = best * 1e6;
    state.counters["core_share"] = best / 1.0;
    report(state, best, 0.001);
}

void BM_CurrentKnobs(benchmark::State& state) {
    TaskRuntime runtime(TaskRuntime::Options{1, 1});
    auto throttle = std::make_shared<resource_governor::Throttle>();
    const resource_governor::Throttle& knobs = *throttle;
    (void)resource_governor::start_governor(runtime, std::make_shared<NeutralPresenceSource>(),
                                            throttle);
    std::atomic<uint8_t> a{0}, b{1}, c{2};
    constexpr int kCalls = 20'000'000;
    double knobs_ns = 1e9, loads_ns = 1e9;
    // Thread CPU time, so that time the shared machine's scheduler takes away counts for
    // neither loop.
    for (auto _ : state) {
        const double t0 = thread_cpu_seconds();
        for (int i = 0; i < kCalls; ++i) {
            benchmark::DoNotOptimize(knobs.knobs());
            benchmark::ClobberMemory();
        }
        const double t1 = thread_cpu_seconds();
        for (int i = 0; i < kCalls; ++i) {
            const int sum = a.load(std::memory_order_relaxed) + b.load(std::memory_order_relaxed) +
                            c.load(std::memory_order_relaxed);
            benchmark::DoNotOptimize(sum);
            benchmark::ClobberMemory();
        }
        const double t2 = thread_cpu_seconds();
        knobs_ns = std::min(knobs_ns, (t1 - t0) * 1e9 / kCalls);
        loads_ns = std::min(loads_ns, (t2 - t1) * 1e9 / kCalls);
    }
    state.counters["current_knobs_ns"] = knobs_ns;
    state.counters["three_loads_ns"] = loads_ns;
    state.counters["ratio"] = knobs_ns / loads_ns;
    report(state, knobs_ns / loads_ns, 3.0);
}

// Pins the calling thread to `cpu`.
void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// Spins until `until`, then returns this thread's CPU seconds.
double spin_until(Clock::time_point until) {
    const double c0 = thread_cpu_seconds();
    while (Clock::now() < until) {
    }
    return thread_cpu_seconds() - c0;
}

void BM_BackgroundShare(benchmark::State& state) {
    cpu_set_t allowed;
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    int cpu = 0;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed)) cpu = i;
    TaskRuntime runtime(TaskRuntime::Options{1, 1});
    double share = 1;
    for (auto _ : state) {
        const auto until = Clock::now() + 2s;
        auto background = runtime.background().submit([&] {
            pin_to(cpu);
            return spin_until(until);
        });
        std::promise<double> normal_cpu;
        std::thread normal([&] {
            pin_to(cpu);
            normal_cpu.set_value(spin_until(until));
        });
        normal.join();
        const double bg = background.get(), fg = normal_cpu.get_future().get();
        share = bg / (bg + fg);
    }
    state.counters["background_share"] = share;
    report(state, share, 0.05);
}

// A MiniLM-L12-shaped embedder with random weights and the tiny test tokenizer.
std::optional<ml::EmbedderHandle> minilm_embedder(std::string* error) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vantorel-governor-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const ml::EncoderConfig c = ml::minilm_config(12);
    std::ofstream(dir / "config.json")
        << R"({"model_type":"bert","vocab_size":)" << c.vocab_size << R"(,"hidden_size":)"
        << c.hidden_size << R"(,"num_hidden_layers":)" << c.num_layers
        << R"(,"num_attention_heads":)" << c.num_heads << R"(,"intermediate_size":)"
        << c.intermediate_size
        << R"(,"max_position_embeddings":512,"type_vocab_size":2,"hidden_act":"gelu",)"
        << R"("layer_norm_eps":1e-12})";
    const auto weights = ml::random_encoder_weights(c);
    std::ofstream(dir / "model.safetensors", std::ios::binary)
        .write(weights->data(), static_cast<std::streamsize>(weights->size()));
    std::filesystem::copy_file(
        std::filesystem::path(VANTOREL_SOURCE_DIR) / "tests/ml/data/tiny-bert/tokenizer.json",
        dir / "tokenizer.json", std::filesystem::copy_options::overwrite_existing);
    auto e = ml::Embedder::from_directory(dir, true);
    std::filesystem::remove_all(dir);
    if (!e.ok()) {
        *error = e.error().message();
        return std::nullopt;
    }
    return ml::EmbedderHandle(std::move(*e));
}

void BM_QueryBehindBatch(benchmark::State& state) {
    std::string error;
    auto handle = minilm_embedder(&error);
    if (!handle) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Passages of about 128 tokens, in two chunks of the model's batch of 8.
    std::string passage;
    for (int i = 0; i < 126; ++i) passage += i % 2 ? "cat " : "the ";
    const std::vector<std::string> passages(16, passage);
    const std::string query = "the cat sat on the mat";
    TaskRuntime runtime;
    (void)handle->embed(query);  // warm: the compute pools exist before the spinners start

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The query's latency when sent while a batch on `pool` is inside its first chunk, with a
    // nice-0 spinner per core from just before the query until its answer (the rest of the
    // batch then finishes uncontended, else a background batch would take minutes).
    auto latency = [&](ThreadPool& pool) {
        auto batch = pool.submit([&] { return handle->embed_batch(passages); });
        std::this_thread::sleep_for(20ms);
        std::atomic<bool> stop{false};
        std::vector<std::thread> spinners;
        for (unsigned i = 0; i < cores; ++i)
            spinners.emplace_back([&] {
                while (!stop.load(std::memory_order_relaxed)) {
                }
            });
        std::this_thread::sleep_for(5ms);
        const auto t0 = Clock::now();
        auto answer = handle->embed_async(runtime, query).get();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        stop = true;
        for (auto& t : spinners) t.join();
        (void)batch.get();
        return answer.ok() ? ms : -1.0;
    };
    std::vector<double> behind_background, behind_normal;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            behind_background.push_back(latency(runtime.background()));
            behind_normal.push_back(latency(runtime.blocking()));
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double bg = median(behind_background), fg = median(behind_normal);
    state.counters["behind_background_ms"] = bg;
    state.counters["behind_normal_ms"] = fg;
    state.counters["ratio"] = bg / fg;
    report(state, bg / fg, 2.0);
}

BENCHMARK(BM_SamplingPass)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurrentKnobs)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackgroundShare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueryBehindBatch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantorel

int main(int argc, char** argv) {
    // The sampling pass needs an X server and a window manager of its own.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("VANTOREL_BENCH_XVFB") == nullptr) {
        ::setenv("VANTOREL_BENCH_XVFB", "1", 1);
        std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                                   const_cast<char*>("-s"),
                                   const_cast<char*>("-screen 0 1280x800x24")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("xvfb-run", args.data());
        std::perror("bench_sched_governor: cannot run xvfb-run");
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
