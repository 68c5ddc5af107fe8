/*
 * Gathers memory, processor and GPU facts, then turns them into a profile and a sentence for the
 * user. Detection reduces the probe result to a GPU kind and, for CUDA, a total memory figure; the
 * recommendation rule sees only these and the total RAM. Missing figures do not stop the
 * detection: they become 0 or an absent value, and the rule still gives an answer.
 */
#include "sched/hardware.h"

#include <fmt/format.h>

#include "core/system_info.h"
#include "sched/gpu_queries.h"

namespace vantorel {

Json HardwareInfo::to_json() const {
    Json j = Json::object();
    j["total_ram_mb"] = total_ram_mb;
    j["available_ram_mb"] = available_ram_mb;
    j["cpu_model"] = cpu_model;
    j["cpu_cores"] = cpu_cores;
    j["gpu_available"] = gpu_available;
    j["gpu_description"] = gpu_description;
    j["recommended_profile"] = std::string(performance_profile_name(recommended_profile));
    j["recommended_reason"] = recommended_reason;
    return j;
}

// The checks run in order and the first match wins. Sizes are compared in MB, but the sentences
// show whole GB rounded down, so 15900 MB passes the 15000 limit on Metal and is shown as 15 GB.
Recommendation recommendation(uint64_t ram_mb, GpuKind kind, std::optional<uint64_t> vram_mb) {
    using P = PerformanceProfile;
    switch (kind) {
        case GpuKind::None:
            return {P::Lite,
                    "No usable GPU. Running the AI models on the CPU is slow and pegs every core, "
                    "so search-only runs smoothest."};
        case GpuKind::Metal: {
            // Memory shared with the system, so the machine's memory decides.
            const uint64_t gb = ram_mb / 1024;
            if (ram_mb < 15000)
                return {P::Lite, fmt::format("On Apple Silicon the AI models share this {} GB with "
                                             "your apps, so heavier tiers can stutter or freeze. "
                                             "Search stays fast and light.",
                                             gb)};
            if (ram_mb < 24000)
                return {P::Balanced,
                        fmt::format("{} GB unified memory fits the mid AI features. Max also loads "
                                    "a large chat model that wants about 24 GB.",
                                    gb)};
            return {
                P::Max,
                fmt::format("{} GB unified memory is enough for the full on-device AI stack.", gb)};
        }
        case GpuKind::Cuda:
            break;
    }
    // A CUDA GPU with unknown memory gets the middle profile, since neither limit below can be
    // tested.
    if (!vram_mb)
        return {P::Balanced, "A CUDA GPU was detected. The AI models run on the graphics card."};
    const uint64_t gb = *vram_mb / 1024;
    // Max needs both enough RAM and enough GPU memory. With 8000 MB of RAM and 12000 MB on the
    // card this test fails, the next one does not apply, and the result is Balanced.
    if (ram_mb >= 16000 && *vram_mb >= 10000)
        return {P::Max, fmt::format("{} GB of GPU memory runs the AI models on the graphics card, "
                                    "sparing your system RAM.",
                                    gb)};
    // RAM plays no part here: a card with 5000 MB gets Lite even beside 64000 MB of RAM.
    if (*vram_mb < 6000)
        return {P::Lite, fmt::format("{} GB of GPU memory is too little for the AI models, so "
                                     "search-only runs smoothest.",
                                     gb)};
    return {P::Balanced,
            fmt::format("{} GB of GPU memory fits the mid AI features on the graphics card.", gb)};
}

HardwareInfo detect_hardware(const HardwareSources& sources) {
    HardwareInfo info;
    MemoryFigures memory = read_memory_figures(sources.root);
    // An unknown total becomes 0, which fails every RAM minimum in the rule and so can never lead
    // to Max.
    info.total_ram_mb = memory.total_mb.value_or(0);
    info.available_ram_mb = memory.available_mb.value_or(0);
    info.cpu_model = cpu_model_or_unknown(sources.root);
    info.cpu_cores = logical_cpu_count();

    const ml::ProbeResult& probe = sources.probe ? *sources.probe : ml::metal_probe();
    // The kind stays None in each branch where the probe failed, so those differ in description
    // but all lead to Lite.
    GpuKind kind = GpuKind::None;
    std::optional<uint64_t> vram;
    info.gpu_available = probe.ok;
    if (probe.ok && probe.status == ml::GpuStatus::MetalActive) {
        info.gpu_description = "Metal GPU detected";
        kind = GpuKind::Metal;
    } else if (probe.ok) {
        // Any successful probe that is not Metal is treated as CUDA.
        info.gpu_description = "CUDA GPU detected";
        kind = GpuKind::Cuda;
        auto pair = sources.vram ? sources.vram() : gpu::free_total_vram_mb();
        // Only the total is used, so programs that occupy GPU memory at the moment do not change
        // the recommendation.
        if (pair) vram = pair->second;
    } else if (probe.status == ml::GpuStatus::NoNvidiaGpu) {
        info.gpu_description = "No NVIDIA GPU detected";
    } else if (probe.status == ml::GpuStatus::CudaRuntimeMissing) {
        info.gpu_description = "NVIDIA GPU found, CUDA runtime not installed";
    } else {
        info.gpu_description = "GPU unavailable";
    }
    Recommendation r = recommendation(info.total_ram_mb, kind, vram);
    info.recommended_profile = r.profile;
    info.recommended_reason = std::move(r.reason);
    return info;
}

}  // namespace vantorel
