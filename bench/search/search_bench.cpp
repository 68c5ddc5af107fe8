// Search benchmarks, each printing its ratio against a limit measured in the same run.
//   - tokenize and tokenize_filename: MB/s over a generated mixed text (ASCII prose and code,
//     German, Turkish, CJK) cut into chunk-sized pieces, and over generated file names, as a
//     share of a plain loop over the same bytes that splits at non-alphanumeric ASCII bytes and
//     lower-cases ASCII into a reused buffer; min_ratio 0.2. Both run in turn in each
//     iteration and the best pass of each counts.
//   - the keyword cache build against FTS5 and its memory (cache_bench.cpp), over the corpus
//     of tools/fixtures/make_search_corpus.py named by VANTOREL_SEARCH_CORPUS.
//
//   build/release/bench/search/bench_search
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "search/tokenize.h"

namespace {

using namespace vantorel::search;

constexpr double kMinTokenizeRatio = 0.2;

// Vocabularies of the generated text; CJK comes in runs without spaces, as in real text.
const std::vector<std::string> kProse = {
    "the",     "invoice", "was",      "paid",   "on",       "time",        "and",     "report",
    "shows",   "results", "for",      "March",  "2023",     "Quarterly",   "budget",  "meeting",
    "notes",   "about",   "Customer", "orders", "shipping", "delayed",     "because", "of",
    "weather", "12,345",  "metres",   "e-mail", "v1.2.3",   "INV-2023-001"};
const std::vector<std::string> kCode = {"parseJSONResponse(",
                                        "my_var",
                                        "=",
                                        "std::vector<int>",
                                        "HTMLParser",
                                        "return",
                                        "fooBar;",
                                        "if",
                                        "(x",
                                        "==",
                                        "0)",
                                        "{",
                                        "}",
                                        "self.value_2",
                                        "getElementById('main')",
                                        "#include",
                                        "rel-2.1",
                                        "__init__"};
const std::vector<std::string> kGerman = {
    "Rechnung",          "für",        "März",  "Größe", "Straße", "über",
    "Gehaltsabrechnung", "Lebenslauf", "ÄRZTE", "schön"};
const std::vector<std::string> kTurkish = {"fatura",   "maaş",  "sözleşme", "İstanbul", "Çalışma",
                                           "özgeçmiş", "şifre", "toplantı", "IŞIK",     "ağustos"};
const std::vector<std::string> kCjk = {"東京タワー", "写真",         "会議の議事録", "请求书",
                                       "电子表格",   "스프레드시트", "報告書2023年"};

std::string make_text(size_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    const std::vector<std::string>* langs[] = {&kProse,  &kProse,   &kCode,
                                               &kGerman, &kTurkish, &kCjk};
    std::string s;
    while (s.size() < bytes) {
        const auto& vocab = *langs[rng() % 6];
        const int n = 5 + static_cast<int>(rng() % 20);
        for (int i = 0; i < n; ++i) {
            s += vocab[rng() % vocab.size()];
            s += (rng() % 12 == 0) ? ".\n" : " ";
        }
    }
    return s;
}

// Pieces of about the size of a stored chunk (200 words), cut at spaces.
const std::vector<std::string>& chunks() {
    static const std::vector<std::string> out = [] {
        const std::string text = make_text(8u << 20, 42);
        std::vector<std::string> v;
        size_t begin = 0;
        while (begin < text.size()) {
            size_t end = std::min(text.size(), begin + 1400);
            while (end < text.size() && text[end] != ' ') ++end;
            v.push_back(text.substr(begin, end - begin));
            begin = end;
        }
        // The tokenisers' one-time set-up (their character table) stays out of the timing.
        benchmark::DoNotOptimize(joined_identifier("\u00e9-1", U"-"));
        return v;
    }();
    return out;
}

const std::vector<std::string>& file_names() {
    static const std::vector<std::string> out = [] {
        std::mt19937 rng(7);
        const char* stems[] = {"Invoice_2023-04_reportV2",
                               "IMG_4242 copy",
                               "Präsentation Q3 final",
                               "Rapor_2023_Ekim",
                               "東京タワー写真01",
                               "parseJSONResponse.test",
                               "Screenshot 2024-05-01 at 10.00.01",
                               "build-1.2.3",
                               "README",
                               "Gehaltsabrechnung März 2023",
                               "sözleşme_imzalı",
                               "报告书2023年"};
        const char* extensions[] = {".pdf", ".jpg", ".pptx", ".docx", ".png", ".ts", ".md", ""};
        std::vector<std::string> v;
        for (int i = 0; i < 200000; ++i) {
            std::string name = stems[rng() % 12];
            if (rng() % 3 == 0) name += "_" + std::to_string(rng() % 1000);
            name += extensions[rng() % 8];
            v.push_back(std::move(name));
        }
        return v;
    }();
    return out;
}

template <typename Pieces>
int64_t total_bytes(const Pieces& pieces) {
    int64_t n = 0;
    for (const auto& p : pieces) n += static_cast<int64_t>(p.size());
    return n;
}

// The reference: split at non-alphanumeric ASCII bytes, lower-case ASCII into a reused
// buffer, count the tokens.
[[gnu::noinline]] size_t plain_split(const std::string& s, std::string& buffer) {
    size_t tokens = 0;
    buffer.clear();
    for (unsigned char c : s) {
        const bool alnum =
            c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
        if (alnum) {
            buffer.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        } else if (!buffer.empty()) {
            ++tokens;
            benchmark::DoNotOptimize(buffer.data());
            buffer.clear();
        }
    }
    if (!buffer.empty()) ++tokens;
    return tokens;
}

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Each iteration runs the plain loop and then the tokeniser over the same pieces, timing each
// pass in this thread's CPU time; the best pass of each gives the ratio, so the load of a
// shared machine weighs on both sides alike.
template <typename Pieces, typename Tokenise>
void compare_with_plain(benchmark::State& state, const Pieces& pieces, Tokenise&& tokenise) {
    std::string buffer;
    size_t sink = 0;
    double best_plain = 1e30;
    double best_ours = 1e30;
    for (auto _ : state) {
        double t0 = thread_seconds();
        for (const auto& p : pieces) sink += plain_split(p, buffer);
        double t1 = thread_seconds();
        for (const auto& p : pieces) sink += tokenise(p);
        double t2 = thread_seconds();
        benchmark::DoNotOptimize(sink);
        best_plain = std::min(best_plain, t1 - t0);
        best_ours = std::min(best_ours, t2 - t1);
    }
    const double mb = static_cast<double>(total_bytes(pieces)) / 1e6;
    state.counters["ours_MBps"] = mb / best_ours;
    state.counters["plain_MBps"] = mb / best_plain;
    state.counters["ratio"] = best_plain / best_ours;
}

void BM_Tokenize(benchmark::State& state) {
    compare_with_plain(state, chunks(), [](const std::string& c) { return tokenize(c).size(); });
}
void BM_TokenizeEach(benchmark::State& state) {
    compare_with_plain(state, chunks(), [](const std::string& c) {
        size_t bytes = 0;
        tokenize_each(c, [&](std::string_view t) { bytes += t.size(); });
        return bytes;
    });
}
void BM_TokenizeFilename(benchmark::State& state) {
    compare_with_plain(state, file_names(),
                       [](const std::string& n) { return tokenize_filename(n).size(); });
}

// Prints each comparison's ratio against its limit.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto ratio = r.counters.find("ratio");
            if (ratio == r.counters.end()) continue;
            const double v = ratio->second.value;
            std::printf(
                "%s: %.1f MB/s against the plain split's %.1f MB/s, ratio %.3f "
                "(min_ratio %.2f) %s\n",
                r.benchmark_name().c_str(), r.counters.at("ours_MBps").value,
                r.counters.at("plain_MBps").value, v, kMinTokenizeRatio,
                v >= kMinTokenizeRatio ? "OK" : "BELOW LIMIT");
        }
    }
};

}  // namespace

BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_TokenizeEach)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_TokenizeFilename)->Unit(benchmark::kMillisecond)->Iterations(8);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
