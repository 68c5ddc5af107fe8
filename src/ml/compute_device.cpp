/*
 * Decides whether models run on the GPU or the CPU and explains the outcome to logs and users. A
 * probe runs one backend test through `guarded`, which reduces an error or exception to text, and
 * yields a `ProbeResult`; text from the CUDA tests is then sorted into a status by keywords. The
 * parameterless probe functions cache their result for the life of the process, and the selectors
 * combine those results into a `DeviceChoice` holding a device and a fallback reason. The
 * functions that take a backend or probe results as arguments hold the logic, so they can run
 * without the cached state.
 */
#include "ml/compute_device.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <functional>

#include "core/logging.h"
#include "core/panic.h"

namespace vantorel::ml {

namespace {

constexpr const char* kComputeDeviceLogTarget = "app_lib::ml";

// Strict check that walks the string one code point at a time: the lead byte gives the number of
// continuation bytes, and the decoded value is then range-checked. C3 A9 gives cp = 3, then (3 <<
// 6) | 0x29 = 0xE9, which passes. An empty string is valid.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the sequence's last byte, so this rejects a truncated sequence
        // before the loop below reads past the end.
        if (i + extra >= s.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Smallest code point that needs each sequence length, indexed by `extra`. It rejects
        // overlong forms: C0 80 decodes to 0, below 0x80. The same test drops surrogates and
        // values above 0x10FFFF, which four bytes can otherwise encode.
        static constexpr std::array<uint32_t, 4> kMin = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// A simulation variable counts as set when present with a valid Unicode value, even empty.
bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && valid_utf8(v);
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return contains(haystack, n); });
}

// Runs one GPU test, turning an error or an exception into its failure text.
std::optional<std::string> guarded(const std::function<Status()>& test,
                                   std::string_view unknown_payload, bool* threw) {
    *threw = false;
    try {
        Status st = test();
        if (st.ok()) return std::nullopt;
        return st.error().message();
    } catch (const std::exception& e) {
        *threw = true;
        return std::string(e.what());
    } catch (...) {
        *threw = true;
        return std::string(unknown_payload);
    }
}

ProbeResult failed(std::string message, GpuStatus status) {
    return ProbeResult{std::move(message), false, status};
}

// Downgrades a GPU choice to the CPU when the quantized kernels failed, with that probe's message
// as the reason. A choice already on the CPU passes through, so its own fallback reason is not
// overwritten.
DeviceChoice apply_quantized_check(DeviceChoice choice, const ProbeResult& quantized) {
    if (choice.device == ComputeDevice::Cpu || quantized.ok) return choice;
    VLOG_WARN(kComputeDeviceLogTarget,
              "[Vantorel] GPU works but its quantized kernels do not ({}); running GGUF models "
              "on CPU.",
              gpu_status_log_name(quantized.status));
    return DeviceChoice{ComputeDevice::Cpu, quantized.message};
}

}  // namespace

// Snake-case names, separate from the CamelCase ones that the log lines use. The switch has no
// default, so compilers can warn when a new enumerator is not handled; the return after it covers
// values outside the enumeration.
std::string_view gpu_status_name(GpuStatus status) {
    switch (status) {
        case GpuStatus::CudaActive:
            return "cuda_active";
        case GpuStatus::MetalActive:
            return "metal_active";
        case GpuStatus::DisabledByUser:
            return "disabled_by_user";
        case GpuStatus::NoNvidiaGpu:
            return "no_nvidia_gpu";
        case GpuStatus::CudaRuntimeMissing:
            return "cuda_runtime_missing";
        case GpuStatus::CudaDriverTooOld:
            return "cuda_driver_too_old";
        case GpuStatus::CudaError:
            return "cuda_error";
    }
    return "cuda_error";
}

std::string_view gpu_status_log_name(GpuStatus status) {
    switch (status) {
        case GpuStatus::CudaActive:
            return "CudaActive";
        case GpuStatus::MetalActive:
            return "MetalActive";
        case GpuStatus::DisabledByUser:
            return "DisabledByUser";
        case GpuStatus::NoNvidiaGpu:
            return "NoNvidiaGpu";
        case GpuStatus::CudaRuntimeMissing:
            return "CudaRuntimeMissing";
        case GpuStatus::CudaDriverTooOld:
            return "CudaDriverTooOld";
        case GpuStatus::CudaError:
            return "CudaError";
    }
    return "CudaError";
}

std::string_view device_name(ComputeDevice device) {
    switch (device) {
        case ComputeDevice::Cpu:
            return "cpu";
        case ComputeDevice::Cuda:
            return "cuda";
        case ComputeDevice::Metal:
            return "metal";
    }
    return "cpu";
}

std::string_view device_debug_name(ComputeDevice device) {
    switch (device) {
        case ComputeDevice::Cpu:
            return "Cpu";
        case ComputeDevice::Cuda:
            return "Cuda";
        case ComputeDevice::Metal:
            return "Metal";
    }
    return "Cpu";
}

ProbeResult run_metal_probe(const GpuBackend& backend) {
    // Either variable fakes the failure before the backend is touched, and both give the same
    // message.
    if (env_set("VANTOREL_SIMULATE_NO_GPU") || env_set("VANTOREL_SIMULATE_NO_CUDA")) {
        return failed("simulated (VANTOREL_SIMULATE_NO_GPU)", GpuStatus::CudaError);
    }
    bool threw = false;
    auto detail = guarded([&] { return backend.metal_matmul_test(); },
                          "Metal probe panicked (unknown payload)", &threw);
    if (!detail) {
        VLOG_INFO(kComputeDeviceLogTarget,
                  "[Vantorel] Metal probe passed — GPU acceleration available.");
        return ProbeResult{std::nullopt, true, GpuStatus::MetalActive};
    }
    if (threw) {
        VLOG_WARN(kComputeDeviceLogTarget,
                  "[Vantorel] Metal probe panicked — using CPU. Detail: {}", *detail);
    } else {
        VLOG_WARN(kComputeDeviceLogTarget, "[Vantorel] Metal unavailable — using CPU. Detail: {}",
                  *detail);
    }
    // Metal failures carry `CudaError`, which `message_for_status` turns into the general "GPU
    // unavailable" text. The detail is moved out here, so it has to be logged first.
    return failed(std::move(*detail), GpuStatus::CudaError);
}

ProbeResult run_cuda_probe(const GpuBackend& backend) {
    if (env_set("VANTOREL_SIMULATE_NO_CUDA")) {
        return failed("simulated (VANTOREL_SIMULATE_NO_CUDA)", GpuStatus::CudaRuntimeMissing);
    }
    // A panic while the device opens is an expected probe failure (panic throws ProbePanic
    // instead of ending the process while the scope lives).
    bool threw = false;
    // Declared outside the block because the text must outlive the probe scope, which ends before
    // the failure is classified.
    std::optional<std::string> detail;
    {
        const GpuProbeScope probing;
        detail = guarded([&] { return backend.open_cuda_device(); },
                         "CUDA probe panicked (unknown payload)", &threw);
    }
    if (!detail) return ProbeResult{std::nullopt, true, GpuStatus::CudaActive};
    return classify_cuda_failure(std::move(*detail));
}

ProbeResult run_quantized_probe(const GpuBackend& backend, const ProbeResult& cuda) {
    // Tested before the CUDA result, so the old-driver case can be simulated on a machine where
    // CUDA does not open at all.
    if (env_set("VANTOREL_SIMULATE_OLD_GPU_DRIVER")) {
        return failed("simulated (VANTOREL_SIMULATE_OLD_GPU_DRIVER)", GpuStatus::CudaDriverTooOld);
    }
    // Without a working CUDA device the kernels are not tried; the CUDA probe's message and status
    // are passed on as they are, without classifying or logging them a second time.
    if (!cuda.ok) return ProbeResult{cuda.message, false, cuda.status};
    bool threw = false;
    auto detail = guarded([&] { return backend.cuda_quantized_test(); },
                          "quantized-kernel probe panicked (unknown payload)", &threw);
    if (!detail) {
        VLOG_INFO(kComputeDeviceLogTarget,
                  "[Vantorel] quantized-kernel probe passed - GGUF models can use the GPU.");
        return ProbeResult{std::nullopt, true, cuda.status};
    }
    return classify_cuda_failure(std::move(*detail));
}

// The function-local static runs the probe on the first call and makes concurrent callers wait for
// it. Later calls return the same result, so changing the simulation variables after that has no
// effect.
const ProbeResult& metal_probe() {
    static const ProbeResult result = run_metal_probe(system_gpu_backend());
    return result;
}

const ProbeResult& cuda_probe() {
    static const ProbeResult result = run_cuda_probe(system_gpu_backend());
    return result;
}

// The first call also runs the CUDA probe if nothing has asked for it yet, since its result is an
// input here.
const ProbeResult& quantized_probe() {
    static const ProbeResult result = run_quantized_probe(system_gpu_backend(), cuda_probe());
    return result;
}

// Maps failure text to a status by case-insensitive keywords; the order of the tests matters. The
// lowercase copy is for matching, while the log and the result keep the text as received.
ProbeResult classify_cuda_failure(std::string text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Comes first because such a message may also contain "driver" or a runtime library name,
    // which the later tests would turn into a different status.
    if (contains_any(lower, {"unsupported_ptx_version", "unsupported ptx", "unsupported toolchain",
                             "ptx was compiled"})) {
        VLOG_WARN(kComputeDeviceLogTarget,
                  "[Vantorel] CUDA driver too old for our PTX - using CPU. Detail: {}", text);
        return failed(std::move(text), GpuStatus::CudaDriverTooOld);
    }
    // A named CUDA library points to the runtime, not the driver: "cublas not found" gives
    // driver_level = false and ends as `CudaRuntimeMissing`, despite the "not found".
    bool runtime_library =
        contains_any(lower, {"cublas", "cudart", "curand", "cudnn", "cusolver", "cufft"});
    bool driver_level;
    if (runtime_library) {
        driver_level = false;
    } else if (contains(lower, "dynamically load") && !contains(lower, "nvcuda")) {
        driver_level = contains(lower, "cuda.dll");
    } else {
        driver_level = true;
    }
    GpuStatus status;
    // The keywords make a difference for driver-level failures only; the others become
    // `CudaRuntimeMissing` on either path. "no device" gives `NoNvidiaGpu`, whereas a driver-level
    // "out of memory" matches nothing and gives `CudaError`.
    if (contains_any(lower, {"no device", "not found", "no cuda", "nvcuda", "cuda.dll"})) {
        status = driver_level ? GpuStatus::NoNvidiaGpu : GpuStatus::CudaRuntimeMissing;
    } else if (driver_level) {
        status = contains(lower, "driver") ? GpuStatus::NoNvidiaGpu : GpuStatus::CudaError;
    } else {
        status = GpuStatus::CudaRuntimeMissing;
    }
    VLOG_WARN(kComputeDeviceLogTarget, "[Vantorel] CUDA unavailable ({}) — using CPU. Detail: {}",
              gpu_status_log_name(status), text);
    return failed(std::move(text), status);
}

DeviceChoice select_device(bool force_cpu) {
    // Returns before `metal_probe()` is evaluated, so forcing the CPU does not start a GPU test.
    if (force_cpu) return DeviceChoice{};
    return select_device_with(false, metal_probe(), system_gpu_backend());
}

// A passed probe is not taken as proof: the device is opened again here, and a failure at this
// point falls back to the CPU with a "GPU unavailable: " prefix, while a failed probe hands on its
// message unchanged.
DeviceChoice select_device_with(bool force_cpu, const ProbeResult& metal,
                                const GpuBackend& backend) {
    if (force_cpu) return DeviceChoice{};
    if (!metal.ok) return DeviceChoice{ComputeDevice::Cpu, metal.message};
    bool threw = false;
    auto error = guarded([&] { return backend.open_metal_device(); },
                         "Metal device creation panicked (unknown payload)", &threw);
    if (!error) {
        VLOG_INFO(kComputeDeviceLogTarget, "Metal device initialized successfully");
        return DeviceChoice{ComputeDevice::Metal, std::nullopt};
    }
    VLOG_WARN(kComputeDeviceLogTarget, "Metal device creation failed post-probe, using CPU: {}",
              *error);
    return DeviceChoice{ComputeDevice::Cpu, "GPU unavailable: " + *error};
}

DeviceChoice select_device_for_quantized(bool force_cpu) {
    if (force_cpu) return DeviceChoice{};
    DeviceChoice choice = select_device(false);
    // `apply_quantized_check` would return a CPU choice unchanged anyway, but its argument would
    // already have run the quantized probe; leaving here avoids that.
    if (choice.device == ComputeDevice::Cpu) return choice;
    return apply_quantized_check(std::move(choice), quantized_probe());
}

DeviceChoice select_device_for_quantized_with(bool force_cpu, const ProbeResult& metal,
                                              const ProbeResult& quantized,
                                              const GpuBackend& backend) {
    if (force_cpu) return DeviceChoice{};
    return apply_quantized_check(select_device_with(false, metal, backend), quantized);
}

// Text for the user, or nothing when the GPU is active. `driver_version` is used for
// `CudaDriverTooOld` alone, and the sentence still reads correctly without it.
std::optional<std::string> message_for_status(GpuStatus status,
                                              const std::optional<std::string>& driver_version) {
    switch (status) {
        case GpuStatus::CudaActive:
        case GpuStatus::MetalActive:
            return std::nullopt;
        case GpuStatus::NoNvidiaGpu:
            return std::string("Running on CPU (no compatible NVIDIA GPU detected).");
        case GpuStatus::CudaRuntimeMissing:
            return std::string(
                "Running on CPU. An NVIDIA GPU was detected, but the CUDA runtime is not "
                "installed, so it can't be used for acceleration. Install the NVIDIA CUDA "
                "Toolkit to enable GPU speed.");
        case GpuStatus::CudaDriverTooOld: {
            std::string driver = driver_version ? "Your NVIDIA driver (" + *driver_version + ")"
                                                : std::string("Your NVIDIA driver");
            return driver +
                   " is older than this app's GPU code, so AI chat and summaries are running on "
                   "the CPU, which is much slower. Updating to the latest NVIDIA driver puts "
                   "them back on the GPU. Search and image features are unaffected and still "
                   "use the GPU.";
        }
        case GpuStatus::DisabledByUser:
        case GpuStatus::CudaError:
            return std::string("Running on CPU (GPU unavailable).");
    }
    return std::string("Running on CPU (GPU unavailable).");
}

// Runs the Metal probe if it has not run yet, even with `force_cpu`, because the info reports
// whether a GPU is available as well as whether it is enabled.
DeviceInfo make_device_info(const DeviceChoice& choice, size_t batch_size, bool force_cpu) {
    return make_device_info_with(choice, batch_size, force_cpu, metal_probe());
}

DeviceInfo make_device_info_with(const DeviceChoice& choice, size_t batch_size, bool force_cpu,
                                 const ProbeResult& metal) {
    DeviceInfo info;
    info.device_type = std::string(device_name(choice.device));
    info.fallback_reason = choice.fallback_reason;
    info.batch_size = batch_size;
    info.gpu_available = metal.ok;
    info.gpu_enabled = !force_cpu;
    // Tested before the device, so the user's setting decides the status even if `choice` names a
    // GPU.
    if (force_cpu) {
        info.gpu_status = GpuStatus::DisabledByUser;
    } else if (choice.device == ComputeDevice::Metal) {
        info.gpu_status = GpuStatus::MetalActive;
    } else if (choice.device == ComputeDevice::Cuda) {
        info.gpu_status = GpuStatus::CudaActive;
    } else {
        info.gpu_status = metal.status;
    }
    return info;
}

}  // namespace vantorel::ml
