// The app-mode switch over the application's shared state, built over a temporary data folder:
//  - resident memory given back by entering gaming while the re-ranker is loaded (the published
//    cross-encoder shape with random weights, loaded by one score), over the weights' bytes:
//    target >= 0.8. What the load and the score added is printed next to it;
//  - the time from storing performance until the folder run in progress has ended and its
//    folder is pending again, against a direct stop of the same kind of run at the same point
//    (until the run has ended): target <= 1.5 x.
// Each side runs a few rounds and the median counts (VANTOREL_BENCH_ROUNDS, default 9), since
// the machine may be shared: a single stop varies with how far the file in hand has got.
//
//   build/release/bench/mode_switch/bench_mode_switch
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_mode_targets.h"
#include "app/app_queue_worker.h"
#include "app/app_state_builder.h"
#include "core/file_io.h"
#include "indexer/queue_worker.h"
#include "ml/hub_api.h"
#include "ml/hub_cache.h"
#include "ml/reranker.h"
#include "random_encoder.h"
#include "sched/mode_switch.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int rounds() {
    const char* v = std::getenv("VANTOREL_BENCH_ROUNDS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

template <typename P>
bool wait_until(P done, std::chrono::seconds limit = 120s) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(50us);
    }
    return true;
}

// The published cross-encoder's shape: XLM-RoBERTa large with one output.
ml::EncoderConfig reranker_shape() {
    ml::EncoderConfig c;
    c.vocab_size = 250002;
    c.hidden_size = 1024;
    c.num_layers = 24;
    c.num_heads = 16;
    c.intermediate_size = 4096;
    c.max_position_embeddings = 8194;
    c.type_vocab_size = 1;
    return c;
}

const char* const kRerankerConfig = R"({
  "architectures": ["XLMRobertaForSequenceClassification"], "model_type": "xlm-roberta",
  "vocab_size": 250002, "hidden_size": 1024, "num_hidden_layers": 24,
  "num_attention_heads": 16, "intermediate_size": 4096, "hidden_act": "gelu",
  "max_position_embeddings": 8194, "type_vocab_size": 1, "layer_norm_eps": 1e-05,
  "pad_token_id": 1, "bos_token_id": 0, "eos_token_id": 2,
  "id2label": {"0": "LABEL_0"}, "label2id": {"LABEL_0": 0}})";

// Puts the re-ranker's three files into the hub cache under `models`, as a finished download
// leaves them; returns the bytes of the weights' tensors.
uint64_t cache_random_reranker(const fs::path& models) {
    const ml::HubCache cache(models);
    const ml::RepoRef repo{std::string(ml::kRerankerRepo), ml::RepoType::Model, "main"};
    const std::string commit(40, 'a');
    if (!cache.write_ref(repo, commit).ok()) std::abort();
    auto blob = [&](const char* name, const char* etag) {
        const fs::path p = cache.blob_path(repo, etag);
        fs::create_directories(p.parent_path());
        if (!cache.link_snapshot(repo, commit, name, etag).ok()) std::abort();
        return p;
    };
    {
        std::ofstream(blob("config.json", "config")) << kRerankerConfig;
        fs::copy_file(fs::path(VANTOREL_SOURCE_DIR) / "tests/ml/data/tiny-reranker/tokenizer.json",
                      blob("tokenizer.json", "tokenizer"));
    }
    ml::TensorShapes shapes = ml::encoder_tensor_shapes(reranker_shape(), "roberta.");
    shapes.push_back({"classifier.dense.weight", {1024, 1024}});
    shapes.push_back({"classifier.dense.bias", {1024}});
    shapes.push_back({"classifier.out_proj.weight", {1, 1024}});
    shapes.push_back({"classifier.out_proj.bias", {1}});
    auto bytes = ml::write_random_safetensors(blob("model.safetensors", "weights"), shapes);
    if (!bytes.ok()) std::abort();
    return *bytes;
}

std::unique_ptr<HeadlessApp> open_app(const fs::path& data) {
    HeadlessOptions options;
    options.missing = MissingDataFolder::Create;
    options.runtime = TaskRuntime::Options{4, 1};
    options.recommended_profile = [] { return PerformanceProfile::Balanced; };
    options.pipeline_host.diagnostics = [](std::string_view) {};
    auto app = HeadlessApp::open(data, std::move(options));
    if (!app.ok()) {
        std::fprintf(stderr, "cannot open %s: %s\n", data.c_str(), app.error().message().c_str());
        std::abort();
    }
    return std::move(app).value();
}

void BM_GamingFreesTheLoadedReranker(benchmark::State& st) {
    testing::TempDir dir;
    const fs::path models = dir / "data" / "models";
    const uint64_t weight_bytes = cache_random_reranker(models);
    auto app = open_app(dir / "data");
    const std::shared_ptr<AppState>& state = app->state();
    // No transfer ever starts: every file is in the cache, and the endpoint is a closed port.
    static ml::HubApi api{ml::HubClientOptions{"http://127.0.0.1:9", std::nullopt, {}}};
    state->reranker.emplace(
        models, true, "balanced",
        ml::default_reranker_loader(ml::ModelSource{&api, nullptr, system_clock()}));
    ModeSwitcher modes(state->app_mode, schedule_store_of(state->db),
                       app_mode_cascade(state, app->app()));
    const std::vector<std::string> passage{"the quarterly budget meeting notes"};

    std::vector<double> freed, added;
    for (auto _ : st) {
        for (int r = 0; r < rounds(); ++r) {
            modes.switch_to(AppMode::Active);
            modes.wait_idle();
            const double empty = static_cast<double>(resident_bytes());
            if (!state->reranker->score("budget notes", passage)) std::abort();
            const double loaded = static_cast<double>(resident_bytes());
            modes.switch_to(AppMode::Gaming);
            modes.wait_idle();
            if (state->reranker->is_loaded()) std::abort();
            const double left = static_cast<double>(resident_bytes());
            freed.push_back((loaded - left) / static_cast<double>(weight_bytes));
            added.push_back((loaded - empty) / static_cast<double>(weight_bytes));
        }
    }
    const double ratio = median(freed);
    st.counters["freed_over_weights"] = ratio;
    std::printf(
        "gaming with the re-ranker loaded (%.0f MB of weights): freed %.0f MB, ratio %.2f "
        "(target >= 0.8: %s); loading it and one score had added %.2f of the weights' bytes\n",
        static_cast<double>(weight_bytes) / 1e6, ratio * static_cast<double>(weight_bytes) / 1e6,
        ratio, ratio >= 0.8 ? "met" : "not met", median(added));
}

// Fixed vectors of the text store's dimension; the run's time goes to reading and chunking.
class ConstantEmbedder final : public indexer::TextEmbedder {
  public:
    Result<std::vector<std::vector<float>>> embed_texts(
        std::span<const std::string> texts) const override {
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>(384, 0.05f));
    }
    size_t dimension() const override { return 384; }
};

void BM_PerformanceStopsTheRun(benchmark::State& st) {
    constexpr int kFiles = 400;
    constexpr uint64_t kStopAt = 40;
    testing::TempDir dir;
    auto app = open_app(dir / "data");
    const std::shared_ptr<AppState>& state = app->state();
    state->model_slots.set_embedder(std::make_shared<ConstantEmbedder>());
    indexer::IndexQueueDeps deps = app_queue_worker_deps(*state);
    deps.diagnostics = [](std::string_view) {};
    deps.periods.embedder_poll = 1ms;
    indexer::spawn_worker(app->runtime(), *state->index_queue, app->app().events, {}, deps);
    ModeSwitcher modes(state->app_mode, schedule_store_of(state->db),
                       app_mode_cascade(state, app->app()));
    std::string text;
    for (int i = 0; i < 60; ++i) text += "minutes of the planning session about budgets, line ";

    int made = 0;
    // A fresh folder run, returned once it has read kStopAt files.
    auto start_run = [&]() {
        const fs::path folder = dir / ("run" + std::to_string(made++));
        for (int i = 0; i < kFiles; ++i)
            testing::write_file(folder / ("note" + std::to_string(i) + ".txt"),
                                text + std::to_string(i) + "\n");
        if (!state->db->insert_folder(folder.string()).ok()) std::abort();
        state->index_queue->enqueue_at(folder.string(), std::nullopt);
        const bool reached = wait_until([&] {
            auto p = state->last_progress.get();
            // The previous run has ended, so an extracting record is this run's.
            return state->indexer_activity->run_in_flight && p &&
                   p->stage == indexer::ProgressStage::Extracting && p->files_processed >= kStopAt;
        });
        if (!reached) std::abort();
    };
    auto seconds_since = [](Clock::time_point t) {
        return std::chrono::duration<double>(Clock::now() - t).count();
    };

    // Stops the run by storing performance and times it until the run has ended and its
    // folder is pending; then lets the run finish in active.
    auto stop_by_mode = [&] {
        start_run();
        const auto t0 = Clock::now();
        modes.switch_to(AppMode::Performance);
        if (!wait_until([&] {
                if (state->indexer_activity->run_in_flight) return false;
                auto items = state->index_queue->snapshot();
                return items.size() == 1 && items[0].is_pending();
            }))
            std::abort();
        const double s = seconds_since(t0);
        modes.switch_to(AppMode::Active);
        modes.wait_idle();
        if (!wait_until([&] {
                return state->index_queue->is_empty() && !state->indexer_activity->run_in_flight;
            }))
            std::abort();
        return s;
    };
    auto stop_directly = [&] {
        start_run();
        const auto t0 = Clock::now();
        state->indexing_control.state->store(kIndexingStopped);
        if (!wait_until([&] { return !state->indexer_activity->run_in_flight.load(); }))
            std::abort();
        const double s = seconds_since(t0);
        if (!wait_until([&] { return state->index_queue->is_empty(); })) std::abort();
        return s;
    };

    // A stop saves the vector stores, which grow with every finished run (the run resumed after
    // the stop by mode finishes; the one stopped directly does not). The two sides take turns
    // going first, so that neither always stops the larger store.
    std::vector<double> by_mode, direct;
    for (auto _ : st) {
        for (int r = 0; r < rounds(); ++r) {
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == (r % 2 == 0))
                    by_mode.push_back(stop_by_mode());
                else
                    direct.push_back(stop_directly());
            }
        }
    }
    const double mode_s = median(by_mode), direct_s = median(direct);
    const double ratio = mode_s / direct_s;
    st.counters["ratio"] = ratio;
    std::printf(
        "stop of a folder run: by storing performance %.2f ms until ended and pending; direct "
        "stop %.2f ms until ended; ratio %.2f (target <= 1.5: %s)\n",
        mode_s * 1e3, direct_s * 1e3, ratio, ratio <= 1.5 ? "met" : "not met");
}

BENCHMARK(BM_GamingFreesTheLoadedReranker)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PerformanceStopsTheRun)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantorel

BENCHMARK_MAIN();
