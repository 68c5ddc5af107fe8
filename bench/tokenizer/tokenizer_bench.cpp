// Encode throughput (MB/s of UTF-8 input) on mixed-language text for a byte-level BPE file and
// a Unigram file, next to the bare pre-tokeniser regex over the same text in the same run.
// Each encode benchmark reports "ratio" = its MB/s divided by the regex's MB/s, against the
// limit "min_ratio" (the share of the regex's speed the whole pipeline must keep).
// Run: build/release/bench/tokenizer/bench_tokenizer (a few seconds).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ml/tokenizer/onig_regex.h"
#include "ml/tokenizer/tokenizer.h"

namespace {

const std::string kData = VANTOREL_TOKENIZER_DATA;
// The encoders tokenise and run every pipeline step the regex alone does not.
constexpr double kMinRatio = 0.05;
double g_regex_mb_per_s = 0;

const std::string& mixed_text() {
    static const std::string text = [] {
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

// Reports each encoder's MB/s as a share of the regex's, measured in this run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            const double mbps = it == r.counters.end() ? 0 : it->second.value / 1e6;
            const std::string name = r.benchmark_name();
            if (name.find("Regex") != std::string::npos) {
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

BENCHMARK(BM_RegexPreTokenizer)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_EncodeByteLevelBpe)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_EncodeUnigram)->Unit(benchmark::kMillisecond)->MinTime(0.5);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
