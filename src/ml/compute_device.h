// Compute-device selection: the once-per-process GPU probes (Metal, CUDA and the quantised
// kernels), the device choice of every model loader with the reason a load fell back to the
// CPU, the status the front end shows, and `DeviceInfo`. The process-wide probe results are
// computed on first read and immutable afterwards; every function may be called from any
// thread. The `*_with` forms take an explicit back end and probe results, for tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ml/gpu_backend.h"

namespace vantorel::ml {

enum class GpuStatus {
    CudaActive = 0,
    MetalActive = 1,
    DisabledByUser = 2,
    NoNvidiaGpu = 3,
    CudaRuntimeMissing = 4,
    CudaDriverTooOld = 5,
    CudaError = 6,
};

// "cuda_active", "metal_active", ...: the form the front end receives.
std::string_view gpu_status_name(GpuStatus status);
// "CudaActive", "MetalActive", ...: the form written in logs.
std::string_view gpu_status_log_name(GpuStatus status);

struct ProbeResult {
    std::optional<std::string> message;  // why the probe failed; none when it passed
    bool ok = false;
    GpuStatus status = GpuStatus::CudaError;
};

enum class ComputeDevice { Cpu, Cuda, Metal };
std::string_view device_name(ComputeDevice device);  // "cpu", "cuda", "metal"
// "Cpu", "Cuda", "Metal": the device as load log lines name it.
std::string_view device_debug_name(ComputeDevice device);

struct DeviceChoice {
    ComputeDevice device = ComputeDevice::Cpu;
    std::optional<std::string> fallback_reason;  // why a GPU was not used
};

// What a loaded model reports about the device it runs on.
struct DeviceInfo {
    std::string device_type;  // "cuda", "metal" or "cpu"
    std::optional<std::string> fallback_reason;
    size_t batch_size = 0;
    bool gpu_available = false;  // the Metal probe passed
    bool gpu_enabled = true;     // the model was not forced onto the CPU
    GpuStatus gpu_status = GpuStatus::CudaError;
};

// The probes themselves. The environment variables VANTOREL_SIMULATE_NO_GPU,
// VANTOREL_SIMULATE_NO_CUDA and VANTOREL_SIMULATE_OLD_GPU_DRIVER force their failure paths.
// Errors and exceptions inside a GPU test become failed results; they never escape.
ProbeResult run_metal_probe(const GpuBackend& backend);
ProbeResult run_cuda_probe(const GpuBackend& backend);
ProbeResult run_quantized_probe(const GpuBackend& backend, const ProbeResult& cuda);

// The process-wide results on the system back end, each run at most once per process.
const ProbeResult& metal_probe();
const ProbeResult& cuda_probe();
const ProbeResult& quantized_probe();

// A failed probe result for a CUDA failure text, with its status chosen from the text.
ProbeResult classify_cuda_failure(std::string text);

// The device for a model: the CPU when forced (no probe read), else Metal when its probe
// passed and the device opens, else the CPU with the reason.
DeviceChoice select_device(bool force_cpu);
DeviceChoice select_device_with(bool force_cpu, const ProbeResult& metal,
                                const GpuBackend& backend);
// The device for a quantised (GGUF) model: a GPU only when its quantised kernels work too.
DeviceChoice select_device_for_quantized(bool force_cpu);
DeviceChoice select_device_for_quantized_with(bool force_cpu, const ProbeResult& metal,
                                              const ProbeResult& quantized,
                                              const GpuBackend& backend);

// The sentence the front end shows for a status, none for an active GPU. `driver_version`
// is the NVIDIA driver version when known.
std::optional<std::string> message_for_status(
    GpuStatus status, const std::optional<std::string>& driver_version = std::nullopt);

// DeviceInfo for a loaded model from its device choice, the batch size it was loaded with and
// whether it was forced onto the CPU; `gpu_available` and the status come from the Metal
// probe.
DeviceInfo make_device_info(const DeviceChoice& choice, size_t batch_size, bool force_cpu);
DeviceInfo make_device_info_with(const DeviceChoice& choice, size_t batch_size, bool force_cpu,
                                 const ProbeResult& metal);

}  // namespace vantorel::ml
