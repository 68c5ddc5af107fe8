// The hardware probe: memory, processor and GPU of this machine, and the performance profile
// recommended for it with the sentence that explains why. `detect_hardware` reads /proc and
// the compute-device probe afresh on every call (the probe itself runs once per process) and
// blocks briefly; `recommendation` is a pure rule. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "ml/compute_device.h"
#include "sched/performance_profile.h"

namespace vantorel {

// The GPU kind the recommendation weighs.
enum class GpuKind { None, Cuda, Metal };

struct HardwareInfo {
    uint64_t total_ram_mb = 0;      // 0 when /proc/meminfo gives no figure
    uint64_t available_ram_mb = 0;  // 0 when /proc/meminfo gives no figure
    std::string cpu_model;          // "Unknown CPU" when none is listed
    unsigned cpu_cores = 0;
    bool gpu_available = false;
    std::string gpu_description;
    PerformanceProfile recommended_profile = PerformanceProfile::Lite;
    std::string recommended_reason;

    // The keys in the order above; the profile by name.
    Json to_json() const;
};

struct Recommendation {
    PerformanceProfile profile = PerformanceProfile::Lite;
    std::string reason;
};

// The profile for `ram_mb` of memory, the GPU kind and the GPU's total memory (CUDA only).
Recommendation recommendation(uint64_t ram_mb, GpuKind kind, std::optional<uint64_t> vram_mb);

// Where detect_hardware looks; the defaults are this machine's.
struct HardwareSources {
    std::filesystem::path root = "/";  // the /proc tree is read below it
    // The compute-device probe; the process-wide Metal probe when null.
    const ml::ProbeResult* probe = nullptr;
    // (free, total) GPU memory in MiB; gpu::free_total_vram_mb when empty.
    std::function<std::optional<std::pair<uint64_t, uint64_t>>()> vram;
};

HardwareInfo detect_hardware(const HardwareSources& sources = {});

}  // namespace vantorel
