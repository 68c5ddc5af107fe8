// OpenBLAS as the benchmarks' reference for matrix products, loaded privately (its own
// link-map namespace, nothing shared with the rest of the process) with the kernel family
// chosen here rather than by the environment: OpenBLAS reads OPENBLAS_CORETYPE once when it
// loads, so each family is a separate copy. "SkylakeX" runs its AVX-512 kernels, "Haswell"
// its AVX2 ones. Copies stay loaded for the life of the process. Load from the main thread
// before other threads start (the environment is set around the load); calls are then safe
// from one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace benchmark {
class State;
}

namespace vantorel::bench {

class OpenBlasReference {
  public:
    // The copy for `core_type`, loaded on first request.
    static Result<OpenBlasReference*> get(const std::string& core_type);
    // The copy with the best kernels for this processor: "SkylakeX" where it has AVX-512,
    // else "Haswell". Aborts when OpenBLAS cannot be loaded.
    static const OpenBlasReference& best();

    // The kernel family OpenBLAS reports it runs ("SkylakeX", "Haswell", ...).
    std::string core_name() const;

    // C [m, n] = A [m, k] · B [n, k]ᵀ, row-major, on `threads` OpenBLAS threads.
    void sgemm_nt(int64_t m, int64_t n, int64_t k, const float* a, const float* b, float* c,
                  int threads) const;

    // The best FLOP per second of calls of sgemm_nt at m x n x k on `threads` threads: at
    // least `reps` calls, and more until `min_seconds` have passed (on a shared machine a
    // core's throughput comes and goes for tenths of a second at a time, and a few calls
    // can all fall into one slow stretch). Waits afterwards until OpenBLAS's threads have
    // stopped polling, so that they take nothing from the measurement that follows.
    double peak(int64_t m, int64_t n, int64_t k, int threads, int reps = 6,
                double min_seconds = 0) const;

  private:
    using SgemmFn = void (*)(int, int, int, int, int, int, float, const float*, int, const float*,
                             int, float, float*, int);
    using SetThreadsFn = void (*)(int);
    using CoreNameFn = char* (*)();
    SgemmFn sgemm_ = nullptr;
    SetThreadsFn set_threads_ = nullptr;
    CoreNameFn core_name_ = nullptr;
};

// OpenBLAS's own sgemm at 1024 x 1024 x 1024 on `threads` threads, FLOP per second, with its
// AVX-512 kernels ("SkylakeX"; 0 where the processor lacks AVX-512) and with its AVX2 kernels
// ("Haswell"): the limits the model benchmarks hold their rates against. Each is the best
// call of a quarter of a second of them (at least six).
struct SgemmPeaks {
    double avx512 = 0;
    double avx2 = 0;
};
SgemmPeaks sgemm_peaks(int threads);

// Sets the counters of a model benchmark that runs `batch` items in `best` seconds at `rate`
// FLOP/s against both sgemm peaks, and prints its line. The target (0.8 on one thread, 0.7 on
// all) applies to batches of 8 on the AVX-512 kernels only.
void report_against_sgemm_peaks(benchmark::State& state, const char* what, const char* unit,
                                int64_t batch, int threads, const std::string& kernels, bool avx512,
                                double best, double rate, double peak512, double peak2);

}  // namespace vantorel::bench
