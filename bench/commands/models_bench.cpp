// Loading a custom text model through the application's dispatcher, on a random-weight model
// folder of the default embedder's published shape (MiniLM-L12: 384 hidden, 12 layers, 12
// heads, 1536 intermediate, a 250,037-token vocabulary), against loading that folder with
// Embedder::from_directory alone in the same run: the command's slot, events, store check
// and setting write add little to the load. Best of twenty alternating passes each: on a
// shared machine five left the minimum of either side to chance.
// Target: load_custom_model / from_directory <= 1.1.
//
//   build/release/bench/commands/bench_commands_models
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>

#include "app/app_state_builder.h"
#include "app/command_dispatcher.h"
#include "app/command_table.h"
#include "core/file_io.h"
#include "ml/embedder.h"
#include "random_encoder.h"
#include "support/temp_dir.h"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kPasses = 20;
constexpr double kTarget = 1.1;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Result<Json> call(CommandDispatcher& d, const std::string& name, Json args) {
    std::promise<Result<Json>> done;
    auto reply = done.get_future();
    d.dispatch(name, std::move(args), "main",
               [&done](Result<Json> r) { done.set_value(std::move(r)); });
    return reply.get();
}

// config.json, the small test tokenizer (the load cost is the weights') and the weights.
Status write_model(const fs::path& dir) {
    ml::EncoderConfig c = ml::minilm_config(12);
    c.vocab_size = 250037;
    fs::create_directories(dir);
    const Json config = {{"architectures", {"BertModel"}},
                         {"model_type", "bert"},
                         {"vocab_size", c.vocab_size},
                         {"hidden_size", c.hidden_size},
                         {"num_hidden_layers", c.num_layers},
                         {"num_attention_heads", c.num_heads},
                         {"intermediate_size", c.intermediate_size},
                         {"hidden_act", "gelu"},
                         {"max_position_embeddings", c.max_position_embeddings},
                         {"type_vocab_size", c.type_vocab_size},
                         {"layer_norm_eps", 1e-12},
                         {"pad_token_id", 0}};
    VANTOREL_TRY(write_file_atomic(dir / "config.json", dump_json(config), 0644));
    std::error_code ec;
    fs::copy_file(fs::path(VANTOREL_SOURCE_DIR) / "tests/ml/data/tiny-bert/tokenizer.json",
                  dir / "tokenizer.json", ec);
    if (ec) return Error("copy tokenizer.json: " + ec.message());
    auto written =
        ml::write_random_safetensors(dir / "model.safetensors", ml::encoder_tensor_shapes(c));
    if (!written.ok()) return written.error();
    return {};
}

void BM_LoadCustomModel(benchmark::State& state) {
    testing::TempDir tmp;
    const fs::path model = tmp / "minilm-l12";
    if (Status st = write_model(model); !st) {
        state.SkipWithError(st.error().message().c_str());
        return;
    }
    HeadlessOptions options;
    options.missing = MissingDataFolder::Create;
    options.search_diagnostics = [](std::string_view) {};
    auto app = HeadlessApp::open(tmp / "data", std::move(options));
    if (!app) {
        state.SkipWithError(app.error().message().c_str());
        return;
    }
    CommandDispatcher d(build_command_table(), (*app)->state(), (*app)->app(), 2);
    double command = 1e30, direct = 1e30;
    for (auto _ : state) {
        for (int pass = 0; pass < kPasses; ++pass) {
            auto start = Clock::now();
            Result<Json> r = call(d, "load_custom_model", {{"path", model.string()}});
            command = std::min(command, seconds_since(start));
            if (!r.ok()) {
                state.SkipWithError(r.error().message().c_str());
                return;
            }
            start = Clock::now();
            auto e = ml::Embedder::from_directory(model, false);
            direct = std::min(direct, seconds_since(start));
            if (!e.ok()) {
                state.SkipWithError(e.error().message().c_str());
                return;
            }
        }
    }
    const double ratio = command / direct;
    state.counters["command_ms"] = command * 1000;
    state.counters["from_directory_ms"] = direct * 1000;
    state.counters["ratio"] = ratio;
    std::printf(
        "load_custom_model (MiniLM-L12 shape, 250,037 tokens): %.1f ms; from_directory %.1f ms; "
        "ratio %.3f (target <= %.1f: %s)\n",
        command * 1000, direct * 1000, ratio, kTarget, ratio <= kTarget ? "met" : "not met");
}
BENCHMARK(BM_LoadCustomModel)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
