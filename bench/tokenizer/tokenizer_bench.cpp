// Encode throughput (MB/s of UTF-8 input) on mixed-language text for a byte-level BPE file and
// a Unigram file, next to the bare pre-tokeniser regex over the same text in the same run.
// Each encode benchmark reports "ratio" = its MB/s divided by the regex's MB/s, against the
// limit "min_ratio" (the share of the regex's speed the whole pipeline must keep).
//
// Load time of generated tokenizer.json files at the sizes of published models (a byte-level
// BPE of 151,000 entries and 150,000 merges; a Unigram of 250,000 pieces) against the npm
// `tokenizers` package loading the same files in the same run. Each side loads in a fresh
// process, three times; the best time counts, and each side's peak resident memory is shown.
// The reference needs `npm ci` in tools/fixtures/tokenizer once.
// Run: build/release/bench/tokenizer/bench_tokenizer (about a minute).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/json.h"
#include "ml/tokenizer/byte_level.h"
#include "ml/tokenizer/onig_regex.h"
#include "ml/tokenizer/tokenizer.h"
#include "support/child_process.h"

namespace {

// Measures encoding speed and load time from one binary that also serves as its own child process.
// The speed benchmarks share one text, and RatioReporter keeps the regex result in
// g_regex_mb_per_s to judge the encoders reported after it, so the regex benchmark has to run
// first. The load benchmarks write generated model files on first use, start this binary and node
// as children on them, and read a time and a peak from what each prints. The limits decide only
// which word is printed; the parent still returns 0.
const std::string kData = VANTOREL_TOKENIZER_DATA;
const std::string kReferencePackage =
    std::string(VANTOREL_TOKENIZER_FIXTURES) + "/node_modules/tokenizers";
constexpr double kMaxLoadRatio = 1.0;
constexpr int kLoadRepeats = 3;
constexpr const char* kLoadChildSwitch = "--load-in-child";
// The encoders tokenise and run every pipeline step the regex alone does not.
constexpr double kMinRatio = 0.05;
// Written by RatioReporter when the regex run is reported and read for the encoder runs that
// follow. At 0, as when a filter leaves the regex out, no ratio line is printed.
double g_regex_mb_per_s = 0;

const std::string& mixed_text() {
    static const std::string text = [] {
        // Two literals are cut right after a hex escape because such an escape swallows every hex
        // digit that follows; the b of "ben" and the e of "eren" would otherwise join the byte
        // before them.
        const std::string parts[] = {
            "The quick brown fox jumps over the lazy dog; it's 12,345 metres away. ",
            "Falsches \xC3\x9C"
            "ben von Xylophonmusik qu\xC3\xA4lt jeden gr\xC3\xB6\xC3\x9F"
            "eren Zwerg. ",
            "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82 ",
            "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80! ",
            "\xF0\x9F\x98\x80 caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9\n\n",
        };
        std::string s;
        // Only whole rounds of the five parts are added, so no character is cut at the end. One
        // round is 203 bytes, and 323 rounds give 65,569 bytes, the first total not below 65,536.
        while (s.size() < (64u << 10)) {
            for (const auto& p : parts) s += p;
        }
        return s;
    }();
    return text;
}

void BM_RegexPreTokenizer(benchmark::State& state) {
    auto re = vantorel::ml::OnigRegex::compile(
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)");
    if (!re.ok()) {
        state.SkipWithError(re.error().message().c_str());
        return;
    }
    const std::string& text = mixed_text();
    size_t matches = 0;
    for (auto _ : state) {
        matches += re->find_all(text).size();
        benchmark::DoNotOptimize(matches);
    }
    // The library turns this total into the bytes_per_second counter that RatioReporter looks up;
    // without it the reported speed would be 0.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void encode_benchmark(benchmark::State& state, const char* file) {
    auto tok = vantorel::ml::Tokenizer::from_file(kData + "/" + file);
    if (!tok.ok()) {
        state.SkipWithError(tok.error().message().c_str());
        return;
    }
    const std::string& text = mixed_text();
    size_t tokens = 0;
    for (auto _ : state) {
        auto e = tok->encode(text, true);
        if (!e.ok()) {
            // SkipWithError does not leave the loop by itself, so the return is needed.
            state.SkipWithError(e.error().message().c_str());
            return;
        }
        tokens += e->size();
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_EncodeByteLevelBpe(benchmark::State& state) {
    encode_benchmark(state, "qwen2_bpe.json");
}
void BM_EncodeUnigram(benchmark::State& state) {
    encode_benchmark(state, "xlmr_unigram.json");
}

// ---- load time ------------------------------------------------------------------------------

std::string json_text(std::string_view s) {
    return vantorel::dump_json(vantorel::Json(std::string(s)));
}

// Encodes one code point in one to three bytes, so c must not exceed U+FFFF. For 0x120 the top
// bits give 0xC0 | 4 = 0xC4 and the low six bits give 0x80 | 0x20 = 0xA0.
std::string utf8_of(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

// The pretty-printed layout the published files use: one vocabulary entry or merge a line.
std::string byte_level_bpe_json() {
    // A token's position in this vector is its id: the 256 single-byte tokens come first, then one
    // token per merge, then fillers.
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) {
        tokens.push_back(utf8_of(vantorel::ml::byte_level::byte_to_char(static_cast<uint8_t>(b))));
    }
    std::unordered_set<std::string> known(tokens.begin(), tokens.end());
    std::vector<std::pair<size_t, size_t>> merges;
    std::mt19937 rng(151000);
    while (merges.size() < 150'000) {
        // Frequent short tokens join often, as in a trained vocabulary.
        const size_t pool = rng() % 2 ? 20'000 : tokens.size();
        // About half of the draws take the left part from the first 20,000 tokens at most, the
        // others from all; the right part comes from the first 4,000. Both therefore exist before
        // the token they form.
        const size_t left = rng() % std::min(tokens.size(), pool);
        const size_t right = rng() % std::min<size_t>(tokens.size(), 4'000);
        std::string merged = tokens[left] + tokens[right];
        // The length is in bytes, so a two-byte character counts twice. A token over 16 bytes is
        // dropped before insert is reached; one already known is dropped by insert, which copies
        // the string and so leaves merged whole for the move below.
        if (merged.size() > 16 || !known.insert(merged).second) continue;
        // Merge i creates token 256 + i, so the merge list stays in order of creation.
        merges.emplace_back(left, right);
        tokens.push_back(std::move(merged));
    }
    // 256 + 150,000 = 150,256 tokens exist here, so 744 fillers follow. Their names hold their own
    // id and are 19 bytes long, so they cannot equal one another or a merged token of at most 16
    // bytes.
    while (tokens.size() < 151'000) {
        tokens.push_back("<|reserved_" + std::to_string(tokens.size()) + "|>");
    }
    std::string added;
    // The last three fillers, ids 150,997 to 150,999, are declared as special tokens here and also
    // stay in the vocab below under the same ids.
    for (size_t id = tokens.size() - 3; id < tokens.size(); ++id) {
        added += std::string(added.empty() ? "" : ",\n") + "    {\"id\": " + std::to_string(id) +
                 ", \"content\": " + json_text(tokens[id]) +
                 ", \"single_word\": false, \"lstrip\": false, \"rstrip\": false, "
                 "\"normalized\": false, \"special\": true}";
    }
    const std::string byte_level =
        R"({"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": true})";
    std::string out = "{\n  \"version\": \"1.0\",\n  \"truncation\": null,\n  \"padding\": null,\n";
    out += "  \"added_tokens\": [\n" + added + "\n  ],\n  \"normalizer\": null,\n";
    out += "  \"pre_tokenizer\": " + byte_level + ",\n  \"post_processor\": " + byte_level +
           ",\n  \"decoder\": " + byte_level + ",\n";
    out += R"(  "model": {"type": "BPE", "dropout": null, "unk_token": null, )"
           R"("continuing_subword_prefix": "", "end_of_word_suffix": "", "fuse_unk": false, )"
           R"("byte_fallback": false, "ignore_merges": false,)";
    out += "\n    \"vocab\": {\n";
    for (size_t id = 0; id < tokens.size(); ++id) {
        out += "      " + json_text(tokens[id]) + ": " + std::to_string(id) +
               (id + 1 < tokens.size() ? ",\n" : "\n");
    }
    out += "    },\n    \"merges\": [\n";
    for (size_t i = 0; i < merges.size(); ++i) {
        // A merge is written as its two parts with a space between, so a token holding a plain
        // space would make the entry ambiguous.
        out += "      " + json_text(tokens[merges[i].first] + " " + tokens[merges[i].second]) +
               (i + 1 < merges.size() ? ",\n" : "\n");
    }
    out += "    ]\n  }\n}\n";
    return out;
}

std::string unigram_json() {
    const std::string letters[] = {"a",
                                   "b",
                                   "c",
                                   "d",
                                   "e",
                                   "f",
                                   "g",
                                   "h",
                                   "i",
                                   "k",
                                   "l",
                                   "m",
                                   "n",
                                   "o",
                                   "p",
                                   "r",
                                   "s",
                                   "t",
                                   "u",
                                   "v",
                                   "w",
                                   "y",
                                   "z",
                                   "\xC3\xA4",
                                   "\xC3\xA9",
                                   "\xC3\xB6",
                                   "\xD0\xB0",
                                   "\xD0\xBE",
                                   "\xE4\xB8\x80",
                                   "\xE7\x9A\x84"};
    const std::string space = "\xE2\x96\x81";
    // The order matters: the unknown piece must stay at index 3 to agree with unk_id below, and
    // the first four pieces get score 0.
    std::vector<std::string> pieces = {"<s>", "<pad>", "</s>", "<unk>"};
    std::unordered_set<std::string> known(pieces.begin(), pieces.end());
    std::mt19937 rng(250000);
    while (pieces.size() < 250'000) {
        std::string p = rng() % 2 ? space : "";
        const size_t n = 1 + rng() % 9;
        for (size_t k = 0; k < n; ++k) p += letters[rng() % std::size(letters)];
        if (known.insert(p).second) pieces.push_back(std::move(p));
    }
    const std::string metaspace =
        R"({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true})";
    std::string out = "{\n  \"version\": \"1.0\",\n  \"truncation\": null,\n  \"padding\": null,\n";
    out += "  \"added_tokens\": [],\n  \"normalizer\": null,\n";
    out += "  \"pre_tokenizer\": " + metaspace + ",\n  \"post_processor\": null,\n";
    out += "  \"decoder\": " + metaspace + ",\n";
    out += "  \"model\": {\n    \"type\": \"Unigram\",\n    \"unk_id\": 3,\n    \"vocab\": [\n";
    char score[32];
    for (size_t i = 0; i < pieces.size(); ++i) {
        // The remainder runs from 0 to 1,899,999, so scores lie between -1 and -19.99999; 250,000
        // gives -1 - 2.5 = -3.5000000. The generator is not advanced for the first four pieces.
        std::snprintf(score, sizeof score, "%.7f", i < 4 ? 0.0 : -1.0 - (rng() % 1'900'000) / 1e5);
        out += "      [\n        " + json_text(pieces[i]) + ",\n        " + score + "\n      ]" +
               (i + 1 < pieces.size() ? ",\n" : "\n");
    }
    out += "    ],\n    \"byte_fallback\": false\n  }\n}\n";
    return out;
}

struct LoadFiles {
    std::filesystem::path dir;
    std::filesystem::path bpe;
    std::filesystem::path unigram;
    ~LoadFiles() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// Generated on first call, so a run filtered to the speed benchmarks writes nothing, and a load
// child, which leaves main early, never gets here.
const LoadFiles& load_files() {
    static const LoadFiles files = [] {
        LoadFiles f;
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "vantorel-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        f.dir = tmpl;
        f.bpe = f.dir / "bpe_151k.json";
        f.unigram = f.dir / "unigram_250k.json";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a child opens it.
        std::ofstream(f.bpe, std::ios::binary) << byte_level_bpe_json();
        std::ofstream(f.unigram, std::ios::binary) << unigram_json();
        return f;
    }();
    return files;
}

struct LoadRun {
    double seconds = 0;
    long peak_kb = 0;
};

// Parses "<milliseconds> <peak kB>" as both children print it.
std::optional<LoadRun> parse_run(const std::optional<std::string>& out) {
    if (!out) return std::nullopt;
    std::istringstream in(*out);
    double ms = 0;
    LoadRun r;
    // Both numbers must be there; a child that failed and printed neither yields no result.
    if (!(in >> ms >> r.peak_kb)) return std::nullopt;
    r.seconds = ms / 1000;
    return r;
}

// The best time and the largest peak of a few fresh processes.
std::optional<LoadRun> best_of(const std::vector<std::string>& argv) {
    std::optional<LoadRun> best;
    for (int i = 0; i < kLoadRepeats; ++i) {
        auto r = parse_run(vantorel::bench::run_and_read(argv));
        // One failed process voids the whole measurement rather than leaving a best of fewer runs.
        if (!r) return std::nullopt;
        if (!best) {
            best = r;
        } else {
            best->seconds = std::min(best->seconds, r->seconds);
            best->peak_kb = std::max(best->peak_kb, r->peak_kb);
        }
    }
    return best;
}

void load_benchmark(benchmark::State& state, const std::filesystem::path& file) {
    // Under node -e, process.argv[1] is the first argument after the script: here the package
    // path, then the model file. The package is loaded before the clock starts, and the time is
    // taken before getVocabSize, so both sides time the load call alone.
    const std::string script =
        "const { Tokenizer } = require(process.argv[1]);"
        "const t0 = process.hrtime.bigint();"
        "const t = Tokenizer.fromFile(process.argv[2]);"
        "const ms = Number(process.hrtime.bigint() - t0) / 1e6;"
        "if (t.getVocabSize() === 0) process.exit(1);"
        "console.log(ms, process.resourceUsage().maxRSS);";
    std::optional<LoadRun> ours, reference;
    for (auto _ : state) {
        ours = best_of({vantorel::bench::self_path(), kLoadChildSwitch, file.string()});
        reference = best_of({"node", "-e", script, kReferencePackage, file.string()});
    }
    if (!ours) {
        state.SkipWithError("the tokeniser failed to load the generated file");
        return;
    }
    if (!reference) {
        state.SkipWithError("the reference did not run: npm ci in tools/fixtures/tokenizer");
        return;
    }
    // Below 1 means this side loaded faster: 0.6 s against 1.2 s gives 0.50.
    const double ratio = ours->seconds / reference->seconds;
    state.counters["load_s"] = ours->seconds;
    state.counters["reference_s"] = reference->seconds;
    state.counters["ratio"] = ratio;
    state.counters["peak_MB"] = ours->peak_kb / 1024.0;
    state.counters["reference_peak_MB"] = reference->peak_kb / 1024.0;
    std::printf(
        "load %s (%.1f MB): %.3f s, peak %.0f MB; reference %.3f s, peak %.0f MB; ratio %.2f "
        "(max_ratio %.2f) %s\n",
        file.filename().c_str(), std::filesystem::file_size(file) / 1e6, ours->seconds,
        ours->peak_kb / 1024.0, reference->seconds, reference->peak_kb / 1024.0, ratio,
        kMaxLoadRatio, ratio <= kMaxLoadRatio ? "OK" : "ABOVE LIMIT");
}

void BM_LoadByteLevelBpe151k(benchmark::State& state) {
    load_benchmark(state, load_files().bpe);
}
void BM_LoadUnigram250k(benchmark::State& state) {
    load_benchmark(state, load_files().unigram);
}

// The child side of a load: load once, print the time and this process's peak.
int load_in_child(const char* file) {
    const auto start = std::chrono::steady_clock::now();
    auto tok = vantorel::ml::Tokenizer::from_file(file);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!tok.ok()) {
        // The message goes to stderr, so standard output holds no numbers for parse_run to accept.
        std::fprintf(stderr, "%s\n", tok.error().message().c_str());
        return 1;
    }
    std::printf("%.3f %ld\n", ms, vantorel::bench::peak_resident_kb());
    return 0;
}

// Reports each encoder's MB/s as a share of the regex's, measured in this run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            const double mbps = it == r.counters.end() ? 0 : it->second.value / 1e6;
            const std::string name = r.benchmark_name();
            // Runs are told apart by parts of their names, so a renamed benchmark can end up in
            // the wrong branch.
            if (name.find("Load") != std::string::npos) {
                // load_benchmark prints its own line.
            } else if (name.find("Regex") != std::string::npos) {
                g_regex_mb_per_s = mbps;
                std::printf("%s: %.1f MB/s\n", name.c_str(), mbps);
            } else if (g_regex_mb_per_s > 0) {
                const double ratio = mbps / g_regex_mb_per_s;
                std::printf("%s: %.1f MB/s, ratio %.3f of the regex (min_ratio %.3f) %s\n",
                            name.c_str(), mbps, ratio, kMinRatio,
                            ratio >= kMinRatio ? "OK" : "BELOW LIMIT");
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

// Benchmarks run in order of registration, and the encoders' ratio needs the regex result, so this
// one stays first.
BENCHMARK(BM_RegexPreTokenizer)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_EncodeByteLevelBpe)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_EncodeUnigram)->Unit(benchmark::kMillisecond)->MinTime(0.5);
// One iteration already starts six processes. Real time is used because the loading happens in
// children, whose CPU time is not this thread's.
BENCHMARK(BM_LoadByteLevelBpe151k)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LoadUnigram250k)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
    // Has to come before Initialize, so that a child prints its single result line and never
    // starts benchmarks of its own.
    if (argc == 3 && std::string_view(argv[1]) == kLoadChildSwitch) return load_in_child(argv[2]);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
