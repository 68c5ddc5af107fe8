// Audio previews of 600 s of stereo 44.1 kHz MP3 and FLAC made at the start, against `ffmpeg
// -i IN -t 600 -f wav -c:a pcm_s16le OUT` (a whole process) on the same files in the same run,
// the best of alternate runs each: ffmpeg ÷ ours, target >= 0.9 for each. The growth of the
// process's peak memory over the decodes is printed for information.
//
//   build/release/bench/previews/bench_audio_preview
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_common.h"
#include "previews/audio_preview.h"
#include "process_timing.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using Clock = std::chrono::steady_clock;

// The folder is made on the first call and the same path is handed out after that, so sources,
// decoded files and the final cleanup all share one place.
fs::path& scratch() {
    static fs::path dir = bench::scratch_dir();
    return dir;
}

// Builds the source once per name and returns the existing file on later calls. Two mono sine
// inputs are merged into one stereo stream. An empty path means ffmpeg failed, which compare()
// checks for.
fs::path make_source(const std::string& name, std::vector<std::string> codec) {
    const fs::path out = scratch() / name;
    if (fs::exists(out)) return out;
    std::vector<std::string> argv{"ffmpeg",
                                  "-nostdin",
                                  "-loglevel",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "sine=frequency=440:sample_rate=44100:duration=600",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "sine=frequency=660:sample_rate=44100:duration=600",
                                  "-filter_complex",
                                  "[0:a][1:a]amerge=inputs=2[a]",
                                  "-map",
                                  "[a]"};
    // ffmpeg applies options to the output named after them, so the codec arguments must go in
    // before the path.
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(out.string());
    if (testing::run_program(argv) != 0) return {};
    return out;
}

// Each round times ffmpeg and then our decoder on the same source, keeping the lowest time of
// each. Any failure returns before the counters are set, so no partial result is reported.
void compare(benchmark::State& state, const fs::path& source, const char* label) {
    if (source.empty()) {
        state.SkipWithError("ffmpeg could not make the source file");
        return;
    }
    // The peak is a high-water mark that never falls, so a later benchmark shows only growth
    // beyond what earlier ones reached.
    const double peak_before = bench::peak_rss_mib();
    bench::BestTime theirs;
    double ours = 1e9;
    int round = 0;
    for (auto _ : state) {
        // The output is overwritten each round through -y. It holds about 600 × 44100 × 2 channels
        // × 2 bytes, or 105.8 MB.
        auto t = bench::time_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                                      source.string(), "-t", "600", "-f", "wav", "-c:a",
                                      "pcm_s16le", (scratch() / "ffmpeg.wav").string()});
        if (!t) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        theirs.add(*t);
        // A fresh folder each round, so nothing is reused.
        previews::AudioPreviews previews(scratch() / ("previews" + std::to_string(round++)));
        // Started after the AudioPreviews object is built, so only the decode is timed.
        const auto start = Clock::now();
        auto wav = previews.decode_to_temp_wav(source);
        ours = std::min(ours, bench::seconds_since(start));
        if (!wav.ok()) {
            state.SkipWithError(wav.error().message().c_str());
            return;
        }
        fs::remove(*wav);
    }
    state.counters["ours_s"] = ours;
    state.counters["ffmpeg_s"] = theirs.wall;
    // Above 1 means ours is faster: 0.50 s for ffmpeg against 0.40 s for ours gives 1.25.
    state.counters["ratio"] = theirs.wall / ours;
    std::printf(
        "%s 600 s to WAV: ours %.3f s, ffmpeg %.3f s, ffmpeg/ours %.3f (target >= 0.9: %s); "
        "peak memory grew %.1f MiB\n",
        label, ours, theirs.wall, theirs.wall / ours, theirs.wall / ours >= 0.9 ? "met" : "not met",
        bench::peak_rss_mib() - peak_before);
}

void BM_Mp3(benchmark::State& state) {
    compare(state, make_source("long.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}), "MP3");
}
void BM_Flac(benchmark::State& state) {
    compare(state, make_source("long.flac", {"-c:a", "flac"}), "FLAC");
}

// The library's own time per iteration covers both decoders, so compare the counters instead.
BENCHMARK(BM_Mp3)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flac)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Also clears what rounds that ended early left behind.
    fs::remove_all(scratch());
    return 0;
}
