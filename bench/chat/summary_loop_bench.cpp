// The background summary loop on the random-weight 0.5B Qwen2 file: 20 summarisable files in a
// fully indexed folder among 20,000 other rows (images, executables, files without chunks,
// documents already summarised), every gate passing and pacing 1.0. The loop asks for its
// sleeps but does not take them, so its busy time is the wall time of the run; the sleeps it
// asked for are added back for the wall-clock figure, for information.
//  - "of_bare": generated tokens per second over the loop's busy time, over the rate of bare
//    run_generation calls on the same engine with the same prompts, token limit and
//    temperature, run in the same iteration (target >= 0.9).
// The model file is made on first use (tools/fixtures/make_qwen2_bench_gguf.py) in the llm
// benchmark's data folder, or read from VANTOREL_LLM_BENCH_DIR.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "chat/background_summary.h"
#include "chat/file_summary.h"
#include "core/task_runtime.h"
#include "db/bench_support.h"
#include "llm/backbone.h"
#include "llm/generation.h"
#include "llm/gguf_tokenizer.h"
#include "llm/llm_tasks.h"
#include "llm/quantized_qwen2_patched.h"
#include "llm/templates.h"
#include "qwen2_bench_gguf.h"

namespace vantorel::chat {
namespace {

using SteadyClock = std::chrono::steady_clock;
// run_loop accepts a run just when exactly this many files were summarised.
constexpr size_t kFiles = 20;
constexpr size_t kOtherRows = 20'000;
// Used by the bare side alone. This limit and the temperature below have to match what the loop
// asks for in its own summaries, or the two sides would generate different amounts of text.
constexpr size_t kSummaryTokens = 40;
constexpr double kSummaryTemperature = 0.2;

// Counts the one-token forward passes after a prefill: the generated tokens but the first.
class CountingBackbone final : public llm::Backbone {
  public:
    // The counter is shared because the backbone disappears into the engine, and the engine into
    // the handle, while the world still has to read the count.
    CountingBackbone(llm::ModelWeights weights, std::shared_ptr<std::atomic<uint64_t>> steps)
        : inner_(std::move(weights), llm::ModelFamily::Qwen2Quantized), steps_(std::move(steps)) {}
    llm::ModelFamily family() const override { return inner_.family(); }
    int64_t vocab_size() const override { return inner_.vocab_size(); }
    Status check_context(int64_t pos, int64_t len) const override {
        return inner_.check_context(pos, len);
    }
    // A 500-token prompt goes in at position 0 and is not counted; the tokens fed back at 500, 501
    // and so on come one at a time and are. A summary of 40 tokens so counts as 39 when the last
    // one is not fed back. Loop and bare runs are counted by the same rule, so the offset does not
    // favour one side.
    Status forward_logits(std::span<const uint32_t> ids, int64_t pos,
                          std::span<float> logits) override {
        if (pos > 0 && ids.size() == 1) ++*steps_;
        return inner_.forward_logits(ids, pos, logits);
    }
    void clear_kv_cache() override { inner_.clear_kv_cache(); }

  private:
    llm::Qwen2Backbone inner_;
    std::shared_ptr<std::atomic<uint64_t>> steps_;
};

// Puts the engine together by hand so that the counting backbone can sit inside it. The order
// matters: the end token is looked up while the tokenizer is still here, before it is moved into
// the engine.
Result<llm::LlmEngine> bench_engine(const std::shared_ptr<std::atomic<uint64_t>>& steps) {
    VANTOREL_ASSIGN_OR_RETURN(
        std::filesystem::path path,
        bench::qwen2_bench_gguf("0.5b", VANTOREL_SOURCE_DIR, VANTOREL_BENCH_DATA_DIR));
    VANTOREL_ASSIGN_OR_RETURN(ml::GgufFile opened, ml::GgufFile::open(path));
    auto file = std::make_shared<const ml::GgufFile>(std::move(opened));
    VANTOREL_ASSIGN_OR_RETURN(ml::Tokenizer tokenizer, llm::tokenizer_from_gguf(*file));
    VANTOREL_ASSIGN_OR_RETURN(uint32_t eos, llm::find_eos_token(tokenizer));
    VANTOREL_ASSIGN_OR_RETURN(llm::ModelWeights weights, llm::ModelWeights::from_gguf(file));
    // The family has to agree with the one the counting backbone gives its inner model.
    auto entry = std::make_shared<llm::LlmModelSpec>();
    entry->id = path.string();
    entry->family = llm::ModelFamily::Qwen2Quantized;
    return llm::LlmEngine(std::make_unique<CountingBackbone>(std::move(weights), steps),
                          std::make_unique<const ml::Tokenizer>(std::move(tokenizer)), eos,
                          std::move(entry), ml::ComputeDevice::Cpu);
}

// The number makes each document different. Whole sentences are added until 1400 bytes are
// reached: document 0 starts with 42 and gains ten sentences of 140, which makes 1442.
std::string document_text(size_t i) {
    std::string text = "Minutes of the planning meeting number " + std::to_string(i) + ". ";
    while (text.size() < 1400)
        text +=
            "The team reviewed the budget, the travel plans for the spring conference and "
            "the schedule of the office move, and agreed on the next steps. ";
    return text;
}

// The folder is declared first and so removed last, after the database in it. `ids` and `inputs`
// run in parallel: the same index means the same file.
struct World {
    std::unique_ptr<bench::BenchDir> dir;
    Database db;
    std::shared_ptr<std::atomic<uint64_t>> steps = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<TaskRuntime> runtime = std::make_shared<TaskRuntime>(TaskRuntime::Options{});
    llm::LlmHandle handle;
    std::vector<int64_t> ids;
    std::vector<std::string> inputs;

    World(std::unique_ptr<bench::BenchDir> folder, Database database, llm::LlmHandle h)
        : dir(std::move(folder)), db(std::move(database)), handle(std::move(h)) {}

    static Result<std::unique_ptr<World>> make() {
        auto steps = std::make_shared<std::atomic<uint64_t>>(0);
        // Loaded once: the handle's loader hands over this engine on its first use.
        auto engine = std::make_shared<std::optional<llm::LlmEngine>>();
        {
            VANTOREL_ASSIGN_OR_RETURN(llm::LlmEngine e, bench_engine(steps));
            engine->emplace(std::move(e));
        }
        llm::LlmLoader loader = [engine](const llm::LlmModelSpec&, const std::filesystem::path&,
                                         bool) -> Result<llm::LlmEngine> {
            // A second load gets an error instead of another engine. If the handle dropped its
            // engine midway, the run would stop here and not go on with a reload inside the
            // measured time.
            if (!*engine) return Error("the bench engine was handed over already");
            llm::LlmEngine e = std::move(**engine);
            engine->reset();
            return e;
        };
        auto dir = std::make_unique<bench::BenchDir>();
        VANTOREL_ASSIGN_OR_RETURN(Database db,
                                  Database::open(dir->path() / "vantorel.db", bench::bench_key()));
        // The database is passed as a copy because the steps below go on writing through `db`.
        auto w = std::make_unique<World>(
            std::move(dir), db,
            llm::LlmHandle("/nonexistent-model-cache", true, "balanced", loader));
        // Replaces the counter made by the member's initialiser with the one the engine's backbone
        // raises. Without this line both sides would read zero tokens.
        w->steps = steps;
        VANTOREL_TRY(db.set_setting("performance_profile", "balanced"));
        // The folder row has to exist before it can be marked as fully indexed.
        VANTOREL_TRY(db.insert_folder("/bench/docs"));
        VANTOREL_TRY(db.mark_folder_fully_indexed("/bench/docs"));
        for (size_t i = 0; i < kFiles; ++i) {
            FileRecord f;
            f.path = "/bench/docs/minutes" + std::to_string(i) + ".txt";
            f.filename = "minutes" + std::to_string(i) + ".txt";
            f.extension = "txt";
            f.size_bytes = 1400;
            f.indexed_at = "2025-01-01T00:00:00+00:00";
            f.chunk_count = 1;
            ChunkRecord c;
            c.text = document_text(i);
            c.created_at = f.indexed_at;
            VANTOREL_ASSIGN_OR_RETURN(int64_t id, db.insert_file_with_chunks(f, {c}));
            w->ids.push_back(id);
            // Built by the loop's own input function from the same chunk text, so the bare side
            // can repeat the prompt without asking the database.
            w->inputs.push_back(build_summary_input(std::vector<ChunkRecord>{c}));
        }
        VANTOREL_ASSIGN_OR_RETURN(const std::optional<int64_t> folder_id,
                                  db.folder_id_by_path("/bench/docs"));
        // Goes into the statement below, which counts i from 0 to 19,999 and gives each extension
        // 5,000 rows by i % 4. Row 2 becomes 2.md with a chunk count of 0, row 3 becomes 3.pdf
        // with a summary. The jpg and exe rows have a chunk count of 1 and no summary, so it is
        // their extension that has to rule them out.
        const int64_t folder = folder_id.value_or(-1);
        // Rows the loop's queries pass over: images and executables, documents without
        // chunks and documents already summarised.
        VANTOREL_TRY(db.run(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
            "INSERT INTO files (path, filename, extension, size_bytes, indexed_at, chunk_count, "
            "folder_id, metadata_json) SELECT '/bench/docs/other/' || i || '.' || e, i || '.' || "
            "e, e, 100, '2025-01-01T00:00:00+00:00', CASE WHEN e = 'md' THEN 0 ELSE 1 END, ?, "
            "CASE WHEN e = 'pdf' THEN '{\"summary\":\"Done before.\"}' END FROM (SELECT i, CASE "
            "i % 4 WHEN 0 THEN 'jpg' WHEN 1 THEN 'exe' WHEN 2 THEN 'md' ELSE 'pdf' END AS e FROM "
            "n)",
            {static_cast<int64_t>(kOtherRows), folder}));
        return w;
    }

    // Makes the 20 files look unsummarised again, so each run starts with the same work. The pdf
    // rows are left alone and stay done.
    Status reset_summaries() const {
        for (int64_t id : ids)
            VANTOREL_TRY(db.run(
                "UPDATE files SET metadata_json = NULL, summary_status = 'none' WHERE id = ?",
                {id}));
        return {};
    }
};

struct LoopRun {
    double busy_s = 0;
    // Includes the long idle sleep that ends the run, so the wall-clock figure counts that as
    // well.
    double asked_sleep_s = 0;
    uint64_t tokens = 0;
    uint64_t summarised = 0;
};

// Runs one loop from fresh state until it has caught up, on this thread, and measures it from
// outside through the step counter and the recorded sleeps.
Result<LoopRun> run_loop(World& w) {
    VANTOREL_TRY(w.reset_summaries());
    // Shared with the sleep callback, which moves into the loop with `deps`. Both values are plain
    // and not atomic, so the callback has to be called on the thread that runs pass().
    auto asked = std::make_shared<std::chrono::milliseconds>(0);
    auto caught_up = std::make_shared<bool>(false);
    SummaryLoopDeps deps{
        .work = {w.db, w.handle, w.runtime, [] { return PerformanceProfile::Balanced; }},
        .events = nullptr,
        .state = new_state(true),
        .activity = new_activity(),
        .background_task = tasks::new_slot(),
        .mode = AppModeState(),
        .index_queue = std::nullopt,
        .quiet = nullptr,
        .clock = system_clock(),
        .sleep =
            [asked, caught_up](std::stop_token, std::chrono::milliseconds d) {
                // The loop has no end of its own here: a request to sleep for a minute or longer
                // is read as "nothing left to do" and stops the passes below. If the loop's pauses
                // between files grew to 60 s, the run would end too early and fail the count
                // check.
                if (d >= std::chrono::seconds(60)) *caught_up = true;
                *asked += d;
                return true;
            },
        .gpu_usable = [] { return true; },
        .active_hours = [] { return settings::ActiveHours{}; },
        .pacing_factor = [] { return 1.0f; },
    };
    SummaryLoop loop(std::move(deps));
    const uint64_t steps_before = w.steps->load();
    const auto t0 = SteadyClock::now();
    // The clock is already running, so starting the loop and its database queries count as busy
    // time, as does everything else around the generation.
    loop.start();
    while (!*caught_up) loop.pass(std::stop_token());
    LoopRun run;
    run.busy_s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    run.asked_sleep_s = std::chrono::duration<double>(*asked).count();
    // The counter runs on through warm-up, loop and bare runs, so a run's tokens are the
    // difference and not the value.
    run.tokens = w.steps->load() - steps_before;
    run.summarised = loop.summarised();
    // Fewer files would mean skipped or failed work, more would mean that rows meant to be passed
    // over were taken. Either way the tokens would no longer match the bare side's prompts.
    if (run.summarised != kFiles)
        return make_error("the loop summarised {} of {} files ({} failed)", run.summarised, kFiles,
                          loop.failed());
    return run;
}

// The same prompts through run_generation on the handle's engine: tokens and seconds.
Result<std::pair<uint64_t, double>> run_bare(World& w) {
    const uint64_t steps_before = w.steps->load();
    double seconds = 0;
    for (const std::string& input : w.inputs) {
        const std::vector<llm::ChatMessage> messages = {
            {llm::Role::System, std::string(llm::kSummarySystemMessage)}, {llm::Role::User, input}};
        // The clock covers run_generation alone. Getting the engine and encoding the prompt stay
        // outside, so the loop is held against the model's plain speed.
        auto ran = w.handle.with_engine<double>([&](llm::LlmEngine& e) -> Result<double> {
            VANTOREL_ASSIGN_OR_RETURN(
                std::vector<uint32_t> ids,
                llm::encode_chat(e.tokenizer(), llm::ChatFormat::build_chat(messages)));
            llm::GenerationParams params;
            params.max_tokens = kSummaryTokens;
            params.temperature = kSummaryTemperature;
            const auto t0 = SteadyClock::now();
            VANTOREL_TRY(
                llm::run_generation(e.backbone(), e.tokenizer(), e.eos_token_id(), ids, params));
            return std::chrono::duration<double>(SteadyClock::now() - t0).count();
        });
        if (!ran.ok()) return ran.error();
        seconds += *ran;
    }
    return std::make_pair(w.steps->load() - steps_before, seconds);
}

void BM_SummaryLoop(benchmark::State& state) {
    static std::unique_ptr<World> world;
    // Stored just after a successful make(), so a failed setup leaves the pointer empty and a
    // later call would try again.
    if (!world) {
        auto made = World::make();
        if (!made.ok()) {
            state.SkipWithError(made.error().message().c_str());
            return;
        }
        world = std::move(*made);
    }
    World& w = *world;
    if (auto warm = run_bare(w); !warm.ok()) {  // loads the engine, pages the weights in
        state.SkipWithError(warm.error().message().c_str());
        return;
    }
    // Summed over the iterations, so the rates below come from totals. With 1560 tokens in 104
    // busy seconds against 100 bare ones, the rates are 15 and 15.6 and "of_bare" is 0.96; 56 s of
    // requested sleep would bring "wall_tok/s" to 9.75.
    double loop_tokens = 0, loop_busy = 0, loop_wall = 0, bare_tokens = 0, bare_s = 0;
    for (auto _ : state) {
        auto loop = run_loop(w);
        auto bare = run_bare(w);
        if (!loop.ok() || !bare.ok()) {
            state.SkipWithError((loop.ok() ? bare.error() : loop.error()).message().c_str());
            return;
        }
        loop_tokens += static_cast<double>(loop->tokens);
        loop_busy += loop->busy_s;
        loop_wall += loop->busy_s + loop->asked_sleep_s;
        bare_tokens += static_cast<double>(bare->first);
        bare_s += bare->second;
    }
    const double loop_rate = loop_tokens / loop_busy;
    const double bare_rate = bare_tokens / bare_s;
    state.counters["tok/s"] = loop_rate;
    state.counters["bare_tok/s"] = bare_rate;
    state.counters["of_bare"] = loop_rate / bare_rate;
    state.counters["wall_tok/s"] = loop_tokens / loop_wall;
    state.SetLabel("20 files among 20,000 rows, 0.5b");
}
// The count is fixed because an iteration summarises all the files twice, once per side; real time
// is shown since the work may run on other threads than this one.
BENCHMARK(BM_SummaryLoop)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

// Prints, after the usual table, the ratio against its target.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // The base class prints its table row first. The ratio lines are kept for Finalize so that
    // they do not break up the table, and a run that ended in an error has no "of_bare" counter
    // and is passed over.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const auto it = r.counters.find("of_bare");
            if (it == r.counters.end()) continue;
            const auto wall = r.counters.find("wall_tok/s");
            char line[256];
            // Writes at most 255 characters and a terminator, so a longer line would be cut. A
            // missing wall counter shows as 0.0.
            std::snprintf(line, sizeof line,
                          "  summary loop of_bare %.2f (target >= 0.90)%s; with its sleeps %.1f "
                          "tok/s",
                          it->second.value, it->second.value >= 0.9 ? "" : "  BELOW",
                          wall == r.counters.end() ? 0.0 : wall->second.value);
            lines_.push_back(line);
        }
    }
    // Prints no heading when no run gave a ratio, for example when a filter left the benchmark
    // out.
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (lines_.empty()) return;
        std::printf("\nThe loop's generated tokens per busy second against bare generation:\n");
        for (const auto& l : lines_) std::printf("%s\n", l.c_str());
    }

  private:
    std::vector<std::string> lines_;
};

}  // namespace
}  // namespace vantorel::chat

// Written out instead of BENCHMARK_MAIN because the run needs its own reporter. Initialize comes
// first, as it reads the benchmark flags. The exit code is 0 whatever the ratio, so a script has
// to read the printed line.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vantorel::chat::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
