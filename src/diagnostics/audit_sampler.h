// The measuring half of the performance audit: the resource sampler (this process's resident
// memory and CPU use from /proc, GPU figures from `nvidia-smi`, every 500 ms) and the
// scheduler-jitter probe (a thread that asks to wake every 16 ms and records how late it
// woke). Each worker runs on a thread of its own until the phase reads "__STOP__"; the lists
// they fill are shared with the driver, which reads them only after joining both.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"

namespace vantorel::diagnostics {

inline constexpr std::chrono::milliseconds kSampleInterval{500};
inline constexpr std::chrono::milliseconds kProbeInterval{16};

inline constexpr std::string_view kStopPhase = "__STOP__";

// The current phase, written by the driver alone and read by the workers. Any thread.
class PhaseState {
  public:
    explicit PhaseState(std::string initial = "boot-wait") : name_(std::move(initial)) {}
    void set(std::string name) {
        std::lock_guard lock(mutex_);
        name_ = std::move(name);
    }
    std::string read() const {
        std::lock_guard lock(mutex_);
        return name_;
    }
    bool stopped() const { return read() == kStopPhase; }

  private:
    mutable std::mutex mutex_;
    std::string name_;  // guarded by mutex_
};

struct Sample {
    uint64_t t_ms = 0;
    std::string phase;
    uint64_t rss_mb = 0;
    uint64_t vram_mb = 0;
    uint64_t vram_total_mb = 0;
    uint8_t gpu_util_pct = 0;
    float cpu_pct = 0;
};

struct JitterTick {
    std::string phase;
    uint64_t lateness_us = 0;
};

// A list one worker appends to and the driver copies; any thread.
template <class T>
class SharedList {
  public:
    void push(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
    }
    std::vector<T> copy() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<T> items_;  // guarded by mutex_
};

// This process's resident memory and CPU use from <root>/self/statm and <root>/self/stat
// (root "/proc" in the application, a fixture folder in tests). One reader per sampler; not
// shared between threads.
class ProcReader {
  public:
    explicit ProcReader(std::filesystem::path root = "/proc");
    struct Reading {
        uint64_t rss_mb = 0;
        float cpu_pct = 0;  // summed over cores, so above 100 when several are busy
    };
    // The resident memory now, and the CPU time used since the previous read over the wall
    // time since it, x 100; both 0 when the files cannot be read (the CPU figure also on the
    // first read).
    Reading read(std::chrono::steady_clock::time_point now);

  private:
    std::filesystem::path root_;
    std::optional<uint64_t> last_ticks_;
    std::chrono::steady_clock::time_point last_at_{};
};

// The GPU figures of `nvidia-smi`, looked up on PATH once: without it every figure is 0 and
// nothing is started. Blocks while the tool runs.
class GpuReader {
  public:
    GpuReader();
    struct Reading {
        uint64_t vram_mb = 0;
        uint64_t vram_total_mb = 0;
        uint8_t gpu_util_pct = 0;
    };
    Reading read(uint32_t pid) const;
    bool available() const { return available_; }

  private:
    bool available_ = false;
};

// Parsers of the tool's two answers (comma-separated fields, surrounding white space trimmed).
// The process's memory: the last line whose first field is `pid`; 0 without one.
uint64_t parse_compute_apps(std::string_view output, uint32_t pid);
// (utilization, memory used) from the first line; each 0 when it does not read.
std::pair<uint8_t, uint64_t> parse_gpu_query(std::string_view output);

struct SamplerOptions {
    std::filesystem::path proc_root = "/proc";
    std::chrono::milliseconds interval = kSampleInterval;
    // Sleeps between samples (the runtime's stop-aware sleep in the application); empty: a
    // plain sleep.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The GPU figures; empty: a `GpuReader` made when the sampler starts.
    std::function<GpuReader::Reading(uint32_t pid)> gpu;
};

// Records a sample each interval until the phase reads "__STOP__" (checked after the figures
// are taken, so a sample never carries the stop name).
void run_sampler(const PhaseState& phase, SharedList<Sample>& samples,
                 std::chrono::steady_clock::time_point start, uint32_t pid,
                 const SamplerOptions& options);

// Sleeps `interval` and records how late it woke, until the phase reads "__STOP__". The work
// of one tick counts into the next tick's lateness.
void run_jitter_probe(const PhaseState& phase, SharedList<JitterTick>& ticks,
                      std::chrono::milliseconds interval = kProbeInterval);

// Starts a thread running `body`; an error when the system cannot start one.
using ProbeStarter = std::function<Result<std::jthread>(std::function<void()>)>;
// A thread named "perf-jitter" (the kernel keeps 15 characters of a name).
Result<std::jthread> start_named_thread(std::function<void()> body);

// The sampler and the probe running together over one phase state, as the audit and the
// overhead measurements run them. `stop` sets "__STOP__" and joins both; the lists are then
// complete. The destructor stops them. Owned by one thread.
class AuditWorkers {
  public:
    // Starts the sampler, then the probe; when the probe cannot start, the sampler is stopped
    // and joined and the error returned.
    static Result<std::unique_ptr<AuditWorkers>> start(
        PhaseState& phase, std::chrono::steady_clock::time_point start, uint32_t pid,
        SamplerOptions sampler, std::chrono::milliseconds probe_interval = kProbeInterval,
        const ProbeStarter& start_probe = start_named_thread);
    ~AuditWorkers();
    AuditWorkers(const AuditWorkers&) = delete;
    AuditWorkers& operator=(const AuditWorkers&) = delete;

    void stop();
    std::vector<Sample> samples() const { return samples_.copy(); }
    std::vector<JitterTick> ticks() const { return ticks_.copy(); }

  private:
    explicit AuditWorkers(PhaseState& phase) : phase_(phase) {}
    PhaseState& phase_;
    SharedList<Sample> samples_;
    SharedList<JitterTick> ticks_;
    std::jthread sampler_;
    std::jthread probe_;
};

}  // namespace vantorel::diagnostics
