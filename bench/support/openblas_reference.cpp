/*
 * Resolves three OpenBLAS entry points from a privately loaded copy of the library and times its
 * sgemm to give the peaks that other rates are divided by. get() loads a copy and caches it per
 * core type; best() and sgemm_peaks() obtain theirs through it, and peak() times repeated calls of
 * sgemm_nt(). Nothing here takes a lock, neither around the cache nor around the thread count,
 * which is state of the loaded copy.
 */
#include "openblas_reference.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vantorel::bench {

namespace {

// CBLAS enumerations (cblas.h): row-major, no transpose, transpose.
constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;

// Sets a variable for the scope of a load and puts back what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned.
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // An empty optional means the variable was unset, which is kept apart from one set to an
        // empty string.
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    // Held as a pointer, not copied, so the name must outlive the object; the callers pass
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

Result<OpenBlasReference*> OpenBlasReference::get(const std::string& core_type) {
    static std::map<std::string, std::unique_ptr<OpenBlasReference>> loaded;
    // Only successful loads enter the map, so a core type that failed is tried again on the next
    // call.
    if (auto it = loaded.find(core_type); it != loaded.end()) return it->second.get();
    void* handle;
    {
        ScopedEnv core("OPENBLAS_CORETYPE", core_type);
        // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
        ScopedEnv threads("OPENBLAS_NUM_THREADS",
                          std::to_string(std::max(1u, std::thread::hardware_concurrency())));
        // A new namespace makes the loader map the library afresh; a plain dlopen would hand back
        // the copy already loaded, with its first core type. RTLD_NOW makes unresolved symbols
        // fail here and not in the middle of a measurement.
        handle = dlmopen(LM_ID_NEWLM, "libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
    }
    if (handle == nullptr) return make_error("cannot load OpenBLAS: {}", dlerror());
    auto ref = std::make_unique<OpenBlasReference>();
    ref->sgemm_ = reinterpret_cast<SgemmFn>(dlsym(handle, "cblas_sgemm"));
    ref->set_threads_ = reinterpret_cast<SetThreadsFn>(dlsym(handle, "openblas_set_num_threads"));
    ref->core_name_ = reinterpret_cast<CoreNameFn>(dlsym(handle, "openblas_get_corename"));
    // Checked once here, so the member functions call through these pointers without testing them.
    if (!ref->sgemm_ || !ref->set_threads_ || !ref->core_name_)
        return Error(
            "OpenBLAS lacks cblas_sgemm, openblas_set_num_threads or openblas_get_corename");
    // Moving the unique_ptr into the map leaves the object where it is, so this pointer stays
    // valid as the map grows.
    OpenBlasReference* out = ref.get();
    loaded[core_type] = std::move(ref);
    return out;
}

const OpenBlasReference& OpenBlasReference::best() {
    static const OpenBlasReference* ref = [] {
        __builtin_cpu_init();
        auto r = get(__builtin_cpu_supports("avx512f") ? "SkylakeX" : "Haswell");
        if (!r.ok()) {
            std::fprintf(stderr, "%s\n", r.error().message().c_str());
            std::abort();
        }
        return *r;
    }();
    return *ref;
}

std::string OpenBlasReference::core_name() const {
    const char* name = core_name_();
    return name ? name : "";
}

void OpenBlasReference::sgemm_nt(int64_t m, int64_t n, int64_t k, const float* a, const float* b,
                                 float* c, int threads) const {
    // Set before every call because the count persists in the copy and an earlier caller may have
    // chosen another.
    set_threads_(threads);
    // Both A and B are stored with k values a row, so both leading dimensions are k, and n for C.
    // Beta 0 makes the call overwrite C, whatever it held. The sizes are narrowed to int and must
    // fit.
    sgemm_(kRowMajor, kNoTrans, kTrans, static_cast<int>(m), static_cast<int>(n),
           static_cast<int>(k), 1.0f, a, static_cast<int>(k), b, static_cast<int>(k), 0.0f, c,
           static_cast<int>(n));
}

double OpenBlasReference::peak(int64_t m, int64_t n, int64_t k, int threads, int reps,
                               double min_seconds) const {
    std::vector<float> a(static_cast<size_t>(m * k), 0.5f), b(static_cast<size_t>(n * k), 0.25f),
        c(static_cast<size_t>(m * n));
    // One multiplication and one addition per inner step: 1024 x 1024 x 1024 gives about 2.15e9,
    // so a call of 0.02 s counts as about 107 GFLOP/s.
    const double flops =
        2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    double best = 0;
    // Goes on while either condition holds: with reps 6 and min_seconds 0.25, calls of 0.1 s stop
    // after six, calls of 0.01 s only once 0.25 s have passed.
    for (int rep = 0;
         rep < reps || std::chrono::duration<double>(Clock::now() - start).count() < min_seconds;
         ++rep) {
        const auto t0 = Clock::now();
        sgemm_nt(m, n, k, a.data(), b.data(), c.data(), threads);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::max(best, flops / s);
    }
    // OpenBLAS's threads poll for about a tenth of a second after a call before they sleep.
    if (threads > 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return best;
}

SgemmPeaks sgemm_peaks(int threads) {
    SgemmPeaks p;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
        auto skx = OpenBlasReference::get("SkylakeX");
        // A failed load leaves the peak at 0, the same value as a processor without AVX-512.
        if (skx.ok()) p.avx512 = (*skx)->peak(1024, 1024, 1024, threads, 6, 0.25);
    }
    auto hsw = OpenBlasReference::get("Haswell");
    if (hsw.ok()) p.avx2 = (*hsw)->peak(1024, 1024, 1024, threads, 6, 0.25);
    return p;
}

void report_against_sgemm_peaks(benchmark::State& state, const char* what, const char* unit,
                                int64_t batch, int threads, const std::string& kernels, bool avx512,
                                double best, double rate, double peak512, double peak2) {
    // 0 stands for no target; the counters and the printed line both test for it.
    const double target = !avx512 || batch != 8 ? 0 : threads == 1 ? 0.8 : 0.7;
    state.SetLabel(kernels);
    state.counters[std::string(unit) + "/s"] = static_cast<double>(batch) / best;
    state.counters["GFLOP/s"] = rate * 1e-9;
    state.counters["peak_avx512_GFLOP/s"] = peak512 * 1e-9;
    state.counters["peak_avx2_GFLOP/s"] = peak2 * 1e-9;
    // Without a peak the ratio is left out of the counters, not reported as 0.
    if (peak512 > 0) state.counters["of_avx512_peak"] = rate / peak512;
    if (peak2 > 0) state.counters["of_avx2_peak"] = rate / peak2;
    if (target > 0) {
        state.counters["target"] = target;
        state.counters["target_met"] = peak512 > 0 && rate / peak512 >= target ? 1 : 0;
    }
    std::printf(
        "%s batch %lld, %d thread%s, %s kernels: %.1f %s/s, %.0f GFLOP/s = %.2f of "
        "OpenBLAS AVX-512 sgemm (%.0f), %.2f of its AVX2 sgemm (%.0f)%s\n",
        what, static_cast<long long>(batch), threads, threads == 1 ? "" : "s", kernels.c_str(),
        static_cast<double>(batch) / best, unit, rate * 1e-9, peak512 > 0 ? rate / peak512 : 0,
        peak512 * 1e-9, peak2 > 0 ? rate / peak2 : 0, peak2 * 1e-9,
        target > 0 ? (rate / peak512 >= target ? "; target met" : "; target NOT met") : "");
}

}  // namespace vantorel::bench
