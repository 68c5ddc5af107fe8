// Speed of the quantised Qwen2 decoder on random-weight GGUF files in the published 0.5B and
// 1.5B shapes and the Q4_K_M mix (speed does not depend on the values), on one thread and on
// all cores, each held against a limit measured in the same run at the same thread count:
//  - BM_Decode: 128 one-token steps from an empty cache, the best of four passes. "of_triad" is
//    the bytes a step reads (every weight matrix it multiplies and the key/value cache,
//    averaged over the steps) times the steps per second, over the bandwidth of a STREAM-like
//    triad (target >= 1.0 on one thread, where a read-only stream outruns the triad's reads
//    and writes; >= 0.8 on all cores). "stolen" is the share of the best pass's processor time
//    that a virtual machine's host took.
//  - BM_Prompt: 512 random ids in slices of 128. "of_sgemm" is its FLOP/s (2 × weights × rows
//    for each product, 4 × head dimension for each query, visible key and head) over
//    OpenBLAS's own sgemm at 1024³ on as many of its own threads (target >= 0.9).
//  - BM_Generate: the generation loop on the 0.5B file (its tokeniser from the metadata) after
//    a chat prompt, 128 decoding steps with sampling, re-decoding of the answer and a hook
//    that keeps the pieces. "of_forward" is its decode rate over the rate of its own forward
//    passes, each timed where the loop calls it, so that a shared machine's load falls on both
//    alike (target >= 0.95 at temperature 0, >= 0.9 at 0.7). "of_bare_run" is the same rate
//    over 128 bare one-token passes after the same prompt run apart, alternated with the loop.
// The files are made on first use (tools/fixtures/make_qwen2_bench_gguf.py, a minute or two)
// in the build folder, or read from VANTOREL_LLM_BENCH_DIR.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/system_info.h"
#include "llm/gguf_tokenizer.h"
#include "llm/llm_engine.h"
#include "llm/quantized_qwen2_patched.h"
#include "ml/tensor/compute_pool.h"
#include "openblas_reference.h"
#include "qwen2_bench_gguf.h"
#include "stolen_time.h"

namespace vantorel::llm {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const char* const kShapes[] = {"0.5b", "1.5b"};

// The file of a shape, made first when missing.
Result<std::filesystem::path> model_file(int shape) {
    return bench::qwen2_bench_gguf(kShapes[shape], VANTOREL_SOURCE_DIR, VANTOREL_BENCH_DATA_DIR);
}

// The model of a shape; loaded once per run.
Result<ModelWeights*> model(int shape) {
    static std::map<int, std::unique_ptr<ModelWeights>> loaded;
    if (auto it = loaded.find(shape); it != loaded.end()) return it->second.get();
    VANTOREL_ASSIGN_OR_RETURN(std::filesystem::path file, model_file(shape));
    VANTOREL_ASSIGN_OR_RETURN(ml::GgufFile gguf, ml::GgufFile::open(file));
    VANTOREL_ASSIGN_OR_RETURN(
        ModelWeights m,
        ModelWeights::from_gguf(std::make_shared<const ml::GgufFile>(std::move(gguf))));
    auto owned = std::make_unique<ModelWeights>(std::move(m));
    ModelWeights* p = owned.get();
    loaded.emplace(shape, std::move(owned));
    return p;
}

// 0 stands for all the processors the run may use (a taskset narrows them).
int threads_of(int64_t arg) {
    return arg > 0 ? static_cast<int>(arg) : static_cast<int>(usable_cpu_count());
}

// Bytes per second of a[i] = b[i] + s · c[i] over arrays far larger than the caches on the
// current compute threads, counted as STREAM does (12 bytes an element); the best of a few.
double triad_bandwidth() {
    const int64_t n = 16LL << 20;
    static std::vector<float> a(static_cast<size_t>(n)), b(static_cast<size_t>(n), 1.0f),
        c(static_cast<size_t>(n), 2.0f);
    double best = 0;
    for (int rep = 0; rep < 4; ++rep) {
        const auto t0 = Clock::now();
        ml::parallel_for(n, 1 << 16, [&](int64_t s, int64_t e) {
            for (int64_t i = s; i < e; ++i) a[i] = b[i] + 3.0f * c[i];
        });
        best = std::max(best, 12.0 * static_cast<double>(n) / seconds_since(t0));
    }
    benchmark::DoNotOptimize(a.data());
    return best;
}

// FLOP/s of OpenBLAS's own sgemm at 1024³ on `threads` of its own threads, the best of a few
// warm calls.
double sgemm_peak(int threads) {
    return bench::OpenBlasReference::best().peak(1024, 1024, 1024, threads, 4);
}

size_t bytes_of(const ml::Tensor& t) {
    return t.nbytes();
}

// Bytes of every weight matrix a step multiplies.
double matrix_bytes(const ModelWeights& m) {
    double total = static_cast<double>(bytes_of(m.output_matrix()));
    for (const LayerWeights& l : m.layers())
        for (const ml::Tensor* t :
             {&l.query, &l.key, &l.value, &l.output, &l.mlp.gate, &l.mlp.down, &l.mlp.up})
            total += static_cast<double>(bytes_of(*t));
    return total;
}

// Multiply-adds of the layer matrices for one row.
double layer_macs(const ModelWeights& m) {
    double macs = 0;
    for (const LayerWeights& l : m.layers())
        for (const ml::Tensor* t :
             {&l.query, &l.key, &l.value, &l.output, &l.mlp.gate, &l.mlp.down, &l.mlp.up})
            macs += static_cast<double>(t->dim(0)) * static_cast<double>(t->dim(1));
    return macs;
}

std::vector<uint32_t> random_ids(size_t n, int64_t vocab, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int64_t> d(0, vocab - 1);
    std::vector<uint32_t> ids(n);
    for (uint32_t& id : ids) id = static_cast<uint32_t>(d(rng));
    return ids;
}

// Args: shape (0: 0.5B, 1: 1.5B), threads (0: all cores).
void BM_Decode(benchmark::State& state) {
    auto m = model(static_cast<int>(state.range(0)));
    if (!m.ok()) {
        state.SkipWithError(m.error().message().c_str());
        return;
    }
    ModelWeights& w = **m;
    const int threads = threads_of(state.range(1));
    ml::set_compute_threads(threads);
    const Qwen2Config& c = w.config();
    std::vector<float> logits(static_cast<size_t>(c.vocab));
    const auto warm = random_ids(16, c.vocab, 1);
    (void)w.forward_into(warm, 0, logits);  // pages the weights in
    constexpr int kSteps = 128;
    const auto ids = random_ids(kSteps, c.vocab, 2);
    const double triad_before = triad_bandwidth();
    double best = 0, best_stolen = 0;
    for (auto _ : state) {
        const bench::CpuTicks ticks = bench::read_cpu_ticks();
        const auto t0 = Clock::now();
        for (int s = 0; s < kSteps; ++s) {
            auto r = w.forward_into(std::span<const uint32_t>(&ids[static_cast<size_t>(s)], 1), s,
                                    logits);
            if (!r.ok()) {
                state.SkipWithError(r.error().message().c_str());
                return;
            }
        }
        const double rate = kSteps / seconds_since(t0);
        if (rate > best) {
            best = rate;
            best_stolen = bench::stolen_share(ticks, bench::read_cpu_ticks());
        }
    }
    const double triad = std::max(triad_before, triad_bandwidth());
    // Step s reads the keys and values of s + 1 positions in every layer.
    const double cache_per_position =
        2.0 * static_cast<double>(c.blocks * c.kv_heads * c.head_dim()) * sizeof(float);
    const double bytes = matrix_bytes(w) + cache_per_position * (kSteps + 1) / 2.0;
    state.counters["tok/s"] = best;
    state.counters["GB/s"] = bytes * best * 1e-9;
    state.counters["triad_GB/s"] = triad * 1e-9;
    state.counters["of_triad"] = bytes * best / triad;
    state.counters["stolen"] = best_stolen;
    state.SetLabel(std::string(kShapes[state.range(0)]) + ", " + std::to_string(threads) +
                   (threads == 1 ? " thread" : " threads"));
    ml::set_compute_threads(threads_of(0));
}

void BM_Prompt(benchmark::State& state) {
    auto m = model(static_cast<int>(state.range(0)));
    if (!m.ok()) {
        state.SkipWithError(m.error().message().c_str());
        return;
    }
    ModelWeights& w = **m;
    const int threads = threads_of(state.range(1));
    ml::set_compute_threads(threads);
    const Qwen2Config& c = w.config();
    std::vector<float> logits(static_cast<size_t>(c.vocab));
    constexpr int64_t kIds = 512, kSlice = 128;
    const auto ids = random_ids(kIds, c.vocab, 3);
    (void)w.forward_into(std::span<const uint32_t>(ids).first(16), 0, logits);
    double flops = 0;
    for (int64_t at = 0; at < kIds; at += kSlice) {
        flops += 2.0 * layer_macs(w) * kSlice +
                 2.0 * static_cast<double>(c.vocab) * static_cast<double>(c.hidden);
        // Query i of the slice sees at + i + 1 keys.
        const double keys = static_cast<double>(kSlice) * static_cast<double>(at) +
                            static_cast<double>(kSlice * (kSlice + 1) / 2);
        flops += 4.0 * static_cast<double>(c.head_dim() * c.heads * c.blocks) * keys;
    }
    const double peak_before = sgemm_peak(threads);
    double best = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int64_t at = 0; at < kIds; at += kSlice) {
            auto r = w.forward_into(std::span<const uint32_t>(ids).subspan(
                                        static_cast<size_t>(at), static_cast<size_t>(kSlice)),
                                    at, logits);
            if (!r.ok()) {
                state.SkipWithError(r.error().message().c_str());
                return;
            }
        }
        best = std::max(best, flops / seconds_since(t0));
    }
    const double peak = std::max(peak_before, sgemm_peak(threads));
    state.counters["tok/s"] = best / flops * kIds;
    state.counters["GFLOP/s"] = best * 1e-9;
    state.counters["sgemm_GFLOP/s"] = peak * 1e-9;
    state.counters["of_sgemm"] = best / peak;
    state.SetLabel(std::string(kShapes[state.range(0)]) + ", " + std::to_string(threads) +
                   (threads == 1 ? " thread" : " threads"));
    ml::set_compute_threads(threads_of(0));
}

// The decoder with the time of each forward pass recorded, so that the loop's own passes can
// be told from the work around them.
class TimedBackbone final : public Backbone {
  public:
    explicit TimedBackbone(ModelWeights weights)
        : inner_(std::move(weights), ModelFamily::Qwen2Quantized) {}

    ModelFamily family() const override { return inner_.family(); }
    int64_t vocab_size() const override { return inner_.vocab_size(); }
    Status check_context(int64_t pos, int64_t len) const override {
        return inner_.check_context(pos, len);
    }
    Status forward_logits(std::span<const uint32_t> ids, int64_t pos,
                          std::span<float> logits) override {
        const auto t0 = Clock::now();
        Status s = inner_.forward_logits(ids, pos, logits);
        seconds_.push_back(seconds_since(t0));
        return s;
    }
    void clear_kv_cache() override {
        inner_.clear_kv_cache();
        seconds_.clear();
    }

    // The seconds of each pass since the cache was last cleared.
    const std::vector<double>& seconds() const { return seconds_; }

  private:
    Qwen2Backbone inner_;
    std::vector<double> seconds_;
};

// The engine of the 0.5B file, its tokeniser from the file's metadata; loaded once per run.
Result<LlmEngine*> engine() {
    static std::unique_ptr<LlmEngine> loaded;
    if (loaded) return loaded.get();
    VANTOREL_ASSIGN_OR_RETURN(std::filesystem::path path, model_file(0));
    VANTOREL_ASSIGN_OR_RETURN(ml::GgufFile opened, ml::GgufFile::open(path));
    auto file = std::make_shared<const ml::GgufFile>(std::move(opened));
    VANTOREL_ASSIGN_OR_RETURN(ml::Tokenizer tokenizer, tokenizer_from_gguf(*file));
    VANTOREL_ASSIGN_OR_RETURN(uint32_t eos, find_eos_token(tokenizer));
    VANTOREL_ASSIGN_OR_RETURN(ModelWeights weights, ModelWeights::from_gguf(file));
    auto entry = std::make_shared<LlmModelSpec>();
    entry->id = path.string();
    entry->family = ModelFamily::Qwen2Quantized;
    loaded =
        std::make_unique<LlmEngine>(std::make_unique<TimedBackbone>(std::move(weights)),
                                    std::make_unique<const ml::Tokenizer>(std::move(tokenizer)),
                                    eos, std::move(entry), ml::ComputeDevice::Cpu);
    return loaded.get();
}

// Args: temperature in hundredths, threads (0: all cores).
void BM_Generate(benchmark::State& state) {
    auto e = engine();
    if (!e.ok()) {
        state.SkipWithError(e.error().message().c_str());
        return;
    }
    LlmEngine& engine = **e;
    const int threads = threads_of(state.range(1));
    ml::set_compute_threads(threads);
    const double temperature = static_cast<double>(state.range(0)) / 100.0;
    const std::vector<ChatMessage> messages = {
        {Role::System, "You answer questions about the user's own files."},
        {Role::User,
         "What do the release notes in my documents folder say about the new "
         "storage format, and which version introduced it?"}};
    auto prompt = encode_chat(engine.tokenizer(), ChatFormat::build_chat(messages));
    if (!prompt.ok()) {
        state.SkipWithError(prompt.error().message().c_str());
        return;
    }
    const std::span<const uint32_t> prompt_ids = *prompt;
    constexpr size_t kSteps = 128;
    Backbone& backbone = engine.backbone();
    auto& timed = static_cast<TimedBackbone&>(backbone);
    std::vector<float> logits(static_cast<size_t>(backbone.vocab_size()));
    const auto ids = random_ids(kSteps, backbone.vocab_size(), 4);

    // The bare passes: the prompt, then kSteps one-token steps; steps per second.
    const auto bare = [&]() -> Result<double> {
        backbone.clear_kv_cache();
        VANTOREL_TRY(backbone.forward_logits(prompt_ids, 0, logits));
        const auto t0 = Clock::now();
        for (size_t s = 0; s < kSteps; ++s)
            VANTOREL_TRY(backbone.forward_logits(std::span<const uint32_t>(&ids[s], 1),
                                                 static_cast<int64_t>(prompt_ids.size() + s),
                                                 logits));
        return kSteps / seconds_since(t0);
    };
    // The loop: kSteps + 1 tokens take kSteps forward passes after the prefill. The seconds
    // of its decoding, and of those passes alone.
    struct LoopSeconds {
        double decoding = 0, passes = 0;
    };
    std::string streamed;
    size_t steps = 0;
    const auto loop = [&]() -> Result<LoopSeconds> {
        streamed.clear();
        GenerationParams params;
        params.max_tokens = kSteps + 1;
        params.temperature = temperature;
        params.hook = [&](std::string_view piece) { streamed.append(piece); };
        VANTOREL_ASSIGN_OR_RETURN(Generation g, engine.generate_ids(prompt_ids, params));
        if (g.text != streamed) return make_error("the streamed pieces differ from the answer");
        steps = g.decode_steps;
        const std::vector<double>& passes = timed.seconds();
        if (steps == 0) return make_error("the model ended the answer at once");
        if (passes.size() < steps) return make_error("fewer timed passes than decoding steps");
        LoopSeconds t{std::chrono::duration<double>(g.decode_time).count(), 0};
        for (size_t k = passes.size() - steps; k < passes.size(); ++k) t.passes += passes[k];
        return t;
    };

    (void)bare();  // pages the weights in
    // The rates are the best of the iterations; the ratio to the loop's own passes sums them
    // all, so that no lucky iteration sets it.
    double best_bare = 0, best_loop = 0, decoding = 0, passes = 0;
    for (auto _ : state) {
        auto b = bare();
        auto l = loop();
        if (!b.ok() || !l.ok()) {
            state.SkipWithError((b.ok() ? l.error() : b.error()).message().c_str());
            return;
        }
        best_bare = std::max(best_bare, *b);
        best_loop = std::max(best_loop, static_cast<double>(steps) / l->decoding);
        decoding += l->decoding;
        passes += l->passes;
    }
    state.counters["tok/s"] = best_loop;
    state.counters["bare_tok/s"] = best_bare;
    state.counters["steps"] = static_cast<double>(steps);
    state.counters["of_forward"] = passes / decoding;
    state.counters["of_bare_run"] = best_loop / best_bare;
    char label[64];
    std::snprintf(label, sizeof label, "0.5b, T %.1f, %d %s", temperature, threads,
                  threads == 1 ? "thread" : "threads");
    state.SetLabel(label);
    ml::set_compute_threads(threads_of(0));
}

void cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"shape", "threads"});
    for (int64_t shape : {0, 1})
        for (int64_t threads : {1, 0}) b->Args({shape, threads});
}
BENCHMARK(BM_Decode)->Apply(cases)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Prompt)->Apply(cases)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Generate)
    ->ArgNames({"temp_x100", "threads"})
    ->Args({0, 0})
    ->Args({70, 0})
    ->Args({0, 1})
    ->Args({70, 1})
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Prints, after the usual table, each case's ratio against its target.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const std::string& name = r.benchmark_name();
            // The loop's target is looser when it samples.
            const double loop_target = name.find("temp_x100:0/") != std::string::npos ? 0.95 : 0.9;
            // One thread streams faster than its triad; all cores share the memory's limit.
            const double triad_target =
                r.report_label.find(" 1 thread") != std::string::npos ? 1.0 : 0.8;
            for (const auto& [counter, target] :
                 {std::pair<std::string, double>{"of_triad", triad_target},
                  {"of_sgemm", 0.9},
                  {"of_forward", loop_target}}) {
                const auto it = r.counters.find(counter);
                if (it == r.counters.end()) continue;
                const char* kind = name.rfind("BM_Decode", 0) == 0   ? "decode"
                                   : name.rfind("BM_Prompt", 0) == 0 ? "prompt"
                                                                     : "loop";
                // A decoding pass waits for any thread the host holds: its stolen share
                // tells a slow machine from slow code.
                const auto stolen = r.counters.find("stolen");
                char note[48] = "";
                if (stolen != r.counters.end())
                    std::snprintf(note, sizeof note, " (%.0f%% of its processor time stolen)",
                                  100.0 * stolen->second.value);
                char line[320];
                std::snprintf(line, sizeof line, "  %-10s %-24s %s %.2f (target >= %.2f)%s%s", kind,
                              r.report_label.c_str(), counter.c_str(), it->second.value, target,
                              it->second.value >= target ? "" : "  BELOW", note);
                lines_.push_back(line);
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (lines_.empty()) return;
        std::printf(
            "\nDecoding against the triad, prompts against OpenBLAS's sgemm, the generation loop "
            "against the bare forward passes:\n");
        for (const auto& l : lines_) std::printf("%s\n", l.c_str());
    }

  private:
    std::vector<std::string> lines_;
};

}  // namespace
}  // namespace vantorel::llm

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("OpenBLAS core %s\n",
                vantorel::bench::OpenBlasReference::best().core_name().c_str());
    vantorel::llm::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
