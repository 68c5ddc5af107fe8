// `vantorel-dev generate --model FILE_OR_DIR [--tokenizer FILE] [--max-tokens N]
// [--temperature T] [--threads N] [--raw] PROMPT`: loads a local model (a GGUF file, or a
// folder with config.json, safetensors weights and tokenizer.json), generates an answer to
// PROMPT as one user message (with --raw, PROMPT is the whole prompt text) and streams the
// pieces to standard output as they come, then prints one last line:
// {"prompt_tokens", "generated_tokens", "prompt_tokens_per_second",
//  "decode_tokens_per_second", "stop"}.
#include <charconv>
#include <iostream>

#include "llm/llm_engine.h"
#include "ml/tensor/compute_pool.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

// Turns the flags into generation parameters, loads a model and runs one prompt through it,
// printing pieces from a hook while the engine works and a line of counts and rates afterwards.
// Flag values are checked before the model is loaded, so a bad number fails without that wait.
// Numbers are accepted only if the parser consumes the whole string: "12" passes, while "12x",
// "-1" and an empty string do not.
bool parse_count(const std::string& s, uint64_t& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

double per_second(size_t count, std::chrono::steady_clock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    // A zero duration gives a rate of 0 rather than a division by zero, which would put an
    // infinity or NaN into the JSON. For example, 50 steps in 2 seconds give 25.
    return s > 0 ? static_cast<double>(count) / s : 0.0;
}

int run_generate(const std::vector<std::string>& argv) {
    constexpr const char* kUsage =
        "usage: generate --model FILE_OR_DIR [--tokenizer FILE] [--max-tokens N] "
        "[--temperature T] [--threads N] [--raw] PROMPT";
    std::vector<std::string> args = argv;
    auto model = take_flag(args, "--model");
    auto tokenizer = take_flag(args, "--tokenizer");
    auto max_tokens = take_flag(args, "--max-tokens");
    auto temperature = take_flag(args, "--temperature");
    auto threads = take_flag(args, "--threads");
    const bool raw = take_switch(args, "--raw");
    // The flags are all taken out before their errors are looked at, so the first error in this
    // list is reported, not the first on the command line.
    for (const FlagResult* f : {&model, &tokenizer, &max_tokens, &temperature, &threads})
        if (!f->error.empty()) return fail(f->error);
    // PROMPT must be one argument; unquoted words count separately and end in the usage text.
    if (!model.present || args.size() != 1) return fail(kUsage);
    llm::GenerationParams params;
    params.max_tokens = 256;
    uint64_t n = 0;
    if (max_tokens.present) {
        if (!parse_count(max_tokens.value, n))
            return fail("--max-tokens needs a count, got " + max_tokens.value);
        params.max_tokens = n;
    }
    if (temperature.present) {
        const std::string& t = temperature.value;
        double value = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
        // Written as a negated comparison because from_chars accepts "nan": NaN fails value >= 0
        // and is rejected along with the negatives.
        if (ec != std::errc() || end != t.data() + t.size() || !(value >= 0))
            return fail("--temperature needs a number of 0 or more, got " + t);
        params.temperature = value;
    }
    if (threads.present) {
        if (!parse_count(threads.value, n) || n == 0 || n > 1024)
            return fail("--threads needs a count from 1 to 1024, got " + threads.value);
        // Set ahead of the engine load below, so loading already runs with the chosen count;
        // without the flag the pool's own setting stays.
        ml::set_compute_threads(static_cast<int>(n));
    }
    auto engine = llm::LlmEngine::from_files(
        model.value,
        tokenizer.present ? std::optional<std::filesystem::path>(tokenizer.value) : std::nullopt);
    if (!engine.ok()) return fail(engine.error().message());
    bool streamed = false;
    // The hook captures the local streamed by reference, so params must not be used after this
    // function returns. The flush makes each piece visible at once.
    params.hook = [&](std::string_view piece) {
        std::cout << piece << std::flush;
        streamed = true;
    };
    // Only a starting value, since both branches below assign g.
    Result<llm::Generation> g = make_error("no prompt");
    if (raw) {
        g = engine->generate(args[0], params);
    } else {
        // The span covers this single local message, which therefore has to live until build_chat
        // returns.
        const llm::ChatMessage user{llm::Role::User, args[0]};
        g = engine->generate(llm::ChatFormat::build_chat(std::span(&user, 1)), params);
    }
    if (!g.ok()) {
        // Ends the half-written answer line before the error is reported; with nothing streamed
        // there is no line to end.
        if (streamed) std::cout << std::endl;
        return fail(g.error().message());
    }
    Json summary = Json::object();
    summary["prompt_tokens"] = g->prompt_tokens;
    summary["generated_tokens"] = g->generated_tokens;
    summary["prompt_tokens_per_second"] = per_second(g->prompt_tokens, g->prefill_time);
    // Divides by the engine's decode_steps, not by generated_tokens, so this rate need not equal
    // the printed token count over the time.
    summary["decode_tokens_per_second"] = per_second(g->decode_steps, g->decode_time);
    summary["stop"] = std::string(llm::stop_reason_text(g->stop));
    // The leading newline ends the streamed answer, which keeps the summary on a line of its own
    // for a reader that takes the last line.
    std::cout << "\n" << dump_json(summary) << std::endl;
    return 0;
}

const SubcommandRegistrar generate_registrar(
    {"generate",
     "generate --model FILE_OR_DIR [--tokenizer FILE] [--max-tokens N] [--temperature T] "
     "[--threads N] [--raw] PROMPT   stream a local language model's answer to PROMPT (one user "
     "message; --raw: the prompt text), then a line of counts and rates",
     run_generate});

}  // namespace
}  // namespace vantorel::dev
