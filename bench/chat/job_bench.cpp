// One chat job from `enqueue_chat` to "chat-job-done" against the bare generation of the same
// prompt, on the 0.5B random-weight Qwen2 file of the language-model benchmark (made on first
// use by tools/fixtures/make_qwen2_bench_gguf.py, or read from VANTOREL_LLM_BENCH_DIR), with
// the overlay shown (no per-token pause). The corpus is small: twelve files of a few chunks in
// a temporary encrypted database, one query vector that the invoice chunks share (so the first
// pass is confident and no hypothetical answer is asked for) and random vectors for the rest.
// The bare side runs run_generation on the loaded engine with the prompt the job's turn builds
// (the same excerpts, turns, length and temperature; the sampler's fixed seed gives the same
// tokens), prefill included. The two take turns for a few rounds; "ratio" is the job's
// generated tokens per second over the bare run's: min_ratio 0.9.
//
//   build/release/bench/chat/bench_chat_job
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chat/chat_jobs.h"
#include "chat/chat_turn.h"
#include "chat/qa_context.h"
#include "core/child_process.h"
#include "core/task_runtime.h"
#include "core/waitable_event_sink.h"
#include "db/bench_support.h"
#include "llm/generation.h"
#include "llm/llm_handle.h"
#include "llm/llm_tasks.h"
#include "llm/prompts.h"
#include "llm/templates.h"
#include "search/search_engine.h"
#include "search/search_world.h"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;

// Decides just the word OK or BELOW LIMIT in the printed line; a lower ratio does not make the
// benchmark fail.
constexpr double kMinRatio = 0.9;
// Tokens and seconds are summed over these rounds before dividing, so the ratio comes from the
// totals and is not a mean of three ratios.
constexpr int kRounds = 3;
// Seeds the one generator behind the query vector and the random chunk vectors, so two runs of the
// program search the same corpus.
constexpr uint32_t kSeed = 20240611;
// The job and bare_prompt both use this text. They have to agree, or the two sides would generate
// from different prompts.
constexpr const char* kQuestion = "what is the invoice total for the flat repairs";

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A variable that is set but empty counts as unset: the folder compiled in as
// VANTOREL_BENCH_DATA_DIR is used then.
std::filesystem::path data_dir() {
    const char* dir = std::getenv("VANTOREL_LLM_BENCH_DIR");
    return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                          : std::filesystem::path(VANTOREL_BENCH_DATA_DIR);
}

// A file that is already there is taken by its name alone, and the script runs just when it is
// missing. Delete the file to have it made again.
Result<std::filesystem::path> model_file() {
    const std::filesystem::path file = data_dir() / "qwen2-0.5b-q4_k_m.gguf";
    if (std::filesystem::exists(file)) return file;
    std::filesystem::create_directories(file.parent_path());
    const std::vector<std::string> argv = {
        "/usr/bin/python3",
        std::string(VANTOREL_SOURCE_DIR) + "/tools/fixtures/make_qwen2_bench_gguf.py", "--shape",
        "0.5b", file.string()};
    std::fprintf(stderr, "making %s (a minute or two)\n", file.c_str());
    // An error of the run itself goes back as it is. A script that ran but reported failure, or
    // left no file behind, gets the message with the command line instead.
    auto made = run_child(argv, {.max_output = 4096, .timeout = std::chrono::minutes(30)});
    if (!made.ok()) return made.error();
    if (!made->succeeded() || !std::filesystem::exists(file))
        return make_error("{} {} --shape 0.5b {} failed; run it by hand to see why", argv[0],
                          argv[1], file.string());
    return file;
}

// Every search text gets the one vector that the invoice chunks carry.
class OneVectorEmbedder final : public search::QueryEmbedder {
  public:
    explicit OneVectorEmbedder(std::vector<float> v) : v_(std::move(v)) {}
    // Ignores the text, so any wording the search passes in lands exactly on the vector stored for
    // the invoice chunks.
    Result<std::vector<float>> embed(std::string_view) const override { return v_; }

  private:
    std::vector<float> v_;
};

std::string paragraph(const std::string& topic, int i) {
    std::string s;
    for (int k = 0; k < 6; ++k)
        s += "Line " + std::to_string(k + 1) + " of part " + std::to_string(i) + " about " + topic +
             ": the amounts, dates and names were checked against the signed copy. ";
    return s;
}

// Members are built from top to bottom and destroyed in reverse: the folder comes first because
// the database and the vector store live in it, and the engine follows the two it searches.
struct World {
    bench::BenchDir dir;
    Database db = Database::open(dir.path() / "vantorel.db", bench::bench_key()).value();
    ml::SharedVectorStore store{ml::VectorStore(ml::kTextVectorDimension), dir.path() / "v.bin"};
    search::SharedSearchEngine engine{search::SearchEngine(db, store)};
    std::shared_ptr<TaskRuntime> runtime = std::make_shared<TaskRuntime>(TaskRuntime::Options{});
    std::shared_ptr<WaitableEventSink> events = std::make_shared<WaitableEventSink>();
    std::unique_ptr<chat::ChatJobEnv> env;
    std::string error;

    // Failures end up in `error` and return early, which leaves `env` null and starts no worker.
    // BM_ChatJob looks at both before it uses the world.
    World() {
        auto file = model_file();
        if (!file.ok()) {
            error = file.error().message();
            return;
        }
        std::mt19937 rng(kSeed);
        const std::vector<float> query = bench::random_unit(rng, ml::kTextVectorDimension);
        const char* topics[] = {"the invoice total for the flat repairs", "a garden plan",
                                "the train timetable", "a pasta recipe"};
        // Topics repeat every four files, so files 0, 4 and 8 are about the invoice. With four
        // chunks a file that makes 12 invoice chunks among 48.
        for (int f = 0; f < 12; ++f) {
            const std::string topic = topics[f % 4];
            FileRecord r;
            r.path = "/bench/docs/file" + std::to_string(f) + ".txt";
            r.filename = "file" + std::to_string(f) + ".txt";
            r.extension = "txt";
            r.size_bytes = 4000;
            r.modified_at = "2025-05-01T10:00:00+00:00";
            r.indexed_at = r.modified_at;
            std::vector<ChunkRecord> chunks;
            for (int c = 0; c < 4; ++c) {
                ChunkRecord ch;
                ch.chunk_index = c;
                ch.text = paragraph(topic, c);
                ch.created_at = r.modified_at;
                chunks.push_back(ch);
            }
            r.chunk_count = static_cast<int64_t>(chunks.size());
            auto id = db.insert_file_with_chunks(r, chunks);
            if (!id.ok()) {
                error = id.error().message();
                return;
            }
            // Read back because the vectors need the row ids the database gave out, which the
            // records built above do not have.
            auto stored = db.get_chunks_by_file(*id);
            if (!stored.ok()) {
                error = stored.error().message();
                return;
            }
            // An entry ties a vector to its chunk and file id. The 12 invoice chunks get the query
            // vector itself, the other 36 a fresh random one each.
            for (const ChunkRecord& c : *stored)
                store.lock()->entries.push_back(
                    {c.id, *id,
                     f % 4 == 0 ? query : bench::random_unit(rng, ml::kTextVectorDimension)});
        }
        {
            // The braces release the engine's lock before the worker is spawned. The empty sink
            // drops the search diagnostics, which would otherwise mix with the benchmark's output.
            auto e = engine.lock();
            e->set_diagnostic_sink([](std::string_view) {});
            e->set_embedder(std::make_shared<OneVectorEmbedder>(query));
        }
        // Copied into the loader below, which runs when the first job needs the model, after
        // `file` has gone out of scope.
        const std::filesystem::path gguf = *file;
        // The loader ignores its arguments and opens the benchmark file, so the folder and the
        // profile name given here do not choose the model.
        llm::LlmHandle chat("/nonexistent", true, "balanced",
                            [gguf](const llm::LlmModelSpec&, const std::filesystem::path&, bool) {
                                return llm::LlmEngine::from_files(gguf);
                            });
        // Memory size, recommended profile and overlay state are fixed answers instead of readings
        // of the host, so the choices that depend on them do not change from machine to machine.
        chat::ChatContext ctx{
            .db = db,
            .engine = engine,
            .rerank = {},
            .chat_llm = chat,
            .summary_llm = llm::LlmHandle("/nonexistent", true, "lite"),
            .events = events,
            .runtime = runtime,
            .mode = AppModeState(),
            .activity = chat::new_activity(),
            .followups = std::make_shared<chat::FollowupsCache>(),
            .total_ram_mb = [] { return uint64_t{32768}; },
            .overlay_shown = [] { return true; },
            .clock = system_clock(),
            .recommended_profile = [] { return PerformanceProfile::Balanced; },
            .chunk_words = 0,
        };
        // The same profile name as the chat handle got above, stored before the worker can read
        // it.
        if (auto st = db.set_setting("performance_profile", "balanced"); !st) {
            error = st.error().message();
            return;
        }
        // Set after the steps that can fail, so a non-null `env` means that the corpus, the engine
        // and the settings are in place.
        env = std::make_unique<chat::ChatJobEnv>(chat::ChatJobEnv{
            .ctx = ctx,
            .store = chat::ChatJobStore(),
            .notifier = nullptr,
            .yield_factor = [] { return 1.0f; },
            .sleep = {},
        });
        (void)chat::spawn_chat_worker(*runtime, *env);
    }
    // The destructor body runs before the members are destroyed, so the runtime is told to shut
    // down while the environment, database and stores its tasks use still exist.
    ~World() { runtime->shutdown(); }
};

// The prompt and parameters the job's turn gives the model, built as the turn builds them.
struct BarePrompt {
    // Encoded ahead of time, so the bare run's clock covers generation but neither the chat
    // template nor the tokenizer.
    std::vector<uint32_t> ids;
    llm::GenerationParams params;
};

// Goes from the search hits to excerpts, then to the prompt, and at last to token ids. A change to
// how the job builds its turn has to be repeated here, or "same_text" turns to 0 and the ratio
// compares different work.
Result<BarePrompt> bare_prompt(World& w) {
    const chat::ChatContext& ctx = w.env->ctx;
    VANTOREL_ASSIGN_OR_RETURN(chat::GatheredContext gathered,
                              chat::gather_context(ctx, llm::LlmCancel(), kQuestion, {}));
    if (gathered.hits.empty()) return Error("the question found nothing");
    // A hypothetical answer would be a second generation inside the job's time whose tokens are
    // not counted, which would push the ratio down for no fault of the job's own path.
    if (gathered.hyde_asked) return Error("the first pass was not confident");
    const std::vector<llm::QaExcerpt> excerpts = chat::qa_build_chunks(gathered.hits);
    const chat::GenerationChoice choice = chat::choose_generation(excerpts);
    const llm::ChatPrompt prompt = llm::qa_prompt_with_history(
        {}, kQuestion, excerpts, chat::pinned_names(gathered.hits, false));
    llm::LlmHandle chat = ctx.chat_llm;
    // Encoding needs the tokenizer that belongs to the engine, so it happens inside the callback,
    // and the finished ids are handed out by value.
    return chat.with_engine<BarePrompt>([&](llm::LlmEngine& engine) -> Result<BarePrompt> {
        VANTOREL_ASSIGN_OR_RETURN(std::vector<uint32_t> ids,
                                  llm::encode_chat(engine.tokenizer(), prompt));
        llm::GenerationParams params;
        params.max_tokens = choice.max_tokens;
        params.temperature = choice.temperature;
        params.stop_strings = llm::qa_stop_strings();
        return BarePrompt{std::move(ids), std::move(params)};
    });
}

// The world is built on the first call and kept until the process ends, so its corpus and loaded
// model are not set up again.
void BM_ChatJob(benchmark::State& state) {
    static World w;
    if (!w.error.empty() || !w.env) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    // Gives each job its own id: the warm-up is bench-0 and the three rounds are bench-1 to
    // bench-3.
    int job_number = 0;
    // One job: its wall time and its answer.
    auto job = [&](std::string& answer) -> Result<double> {
        const std::string id = "bench-" + std::to_string(job_number++);
        // Taken before the job is queued. The sink keeps earlier events, so without this mark the
        // wait would be met at once by the previous job's "chat-job-done".
        const size_t from = w.events->size();
        const auto t0 = Clock::now();
        VANTOREL_TRY(chat::enqueue_chat(w.env->ctx, w.env->store,
                                        chat::ChatJobInput{id, "bench", kQuestion, {}, {}}));
        auto done = w.events->wait_for("chat-job-done", from, std::chrono::minutes(10));
        // Read before the payload is looked at, so checking the record does not count as job time.
        const double secs = seconds_since(t0);
        if (!done) return Error("no chat-job-done within ten minutes");
        const Json& record = done->second.payload;
        // The event tells that the job ended, not that it worked. `error` may hold something other
        // than a string, and the message then ends with an empty reason.
        if (record["status"] != "done")
            return make_error(
                "the job ended {}: {}", record["status"].get<std::string>(),
                record["error"].is_string() ? record["error"].get<std::string>() : std::string());
        answer = record["answer"].get<std::string>();
        return secs;
    };
    // The first job loads the model and warms the caches; it is not timed.
    std::string warm;
    if (auto first = job(warm); !first.ok()) {
        state.SkipWithError(first.error().message().c_str());
        return;
    }
    auto prompt = bare_prompt(w);
    if (!prompt.ok()) {
        state.SkipWithError(prompt.error().message().c_str());
        return;
    }
    llm::LlmHandle chat = w.env->ctx.chat_llm;
    auto bare = [&](llm::Generation& out) -> Result<double> {
        const auto t0 = Clock::now();
        VANTOREL_ASSIGN_OR_RETURN(
            llm::Generation g, chat.with_engine<llm::Generation>([&](llm::LlmEngine& engine) {
                return llm::run_generation(engine.backbone(), engine.tokenizer(),
                                           engine.eos_token_id(), prompt->ids, prompt->params);
            }));
        const double secs = seconds_since(t0);
        out = std::move(g);
        return secs;
    };
    for (auto _ : state) {
        double job_secs = 0;
        double bare_secs = 0;
        size_t tokens = 0;
        bool same = true;
        for (int round = 0; round < kRounds; ++round) {
            std::string answer;
            auto j = job(answer);
            llm::Generation g;
            auto b = bare(g);
            // Both sides have run by now even if the job failed; when both failed, the job's error
            // is the one shown.
            if (!j.ok() || !b.ok()) {
                state.SkipWithError((!j.ok() ? j.error() : b.error()).message().c_str());
                return;
            }
            job_secs += *j;
            bare_secs += *b;
            // Counted on the bare side and used for both rates, which is fair as long as the job
            // gives the same text; `same` records whether it did in all rounds.
            tokens += g.generated_tokens;
            same = same && answer == g.text;
        }
        // With 600 tokens in 33 s for the jobs and 30 s for the bare runs, this gives 18.2 against
        // 20 tokens per second, a ratio of 0.909, which passes. As the tokens cancel out, the
        // ratio equals bare seconds over job seconds.
        const double ours = static_cast<double>(tokens) / job_secs;
        const double base = static_cast<double>(tokens) / bare_secs;
        state.counters["tok/s"] = ours;
        state.counters["bare_tok/s"] = base;
        state.counters["ratio"] = ours / base;
        state.counters["same_text"] = same ? 1 : 0;
        std::printf(
            "chat job: %.2f tok/s, bare run_generation %.2f tok/s, ratio %.3f (min_ratio %.2f) "
            "%s; %zu prompt tokens, %zu tokens a round, same text: %s\n",
            ours, base, ours / base, kMinRatio, ours / base >= kMinRatio ? "OK" : "BELOW LIMIT",
            prompt->ids.size(), tokens / kRounds, same ? "yes" : "NO");
        std::fflush(stdout);
    }
}

}  // namespace

// One iteration already holds all rounds of both sides, so the time in the table is their sum; the
// counters carry the result.
BENCHMARK(BM_ChatJob)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_MAIN();
