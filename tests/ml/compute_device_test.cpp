#include "ml/compute_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "support/log_capture.h"

namespace vantorel::ml {
namespace {

using testing::LogCapture;

// A back end whose every step passes unless told otherwise: a machine with a working GPU.
struct FakeBackend final : GpuBackend {
    enum class Mode { Pass, Fail, ThrowText, ThrowOther };
    Mode metal_test = Mode::Pass;
    Mode metal_open = Mode::Pass;

    static Status run(Mode m, const char* what) {
        switch (m) {
            case Mode::Pass:
                return {};
            case Mode::Fail:
                return Error(what);
            case Mode::ThrowText:
                throw std::runtime_error(what);
            case Mode::ThrowOther:
                throw 42;
        }
        return {};
    }
    Status metal_matmul_test() const override { return run(metal_test, "matmul failed"); }
    Status open_metal_device() const override { return run(metal_open, "device lost"); }
    Status open_cuda_device() const override { return {}; }
    Status cuda_quantized_test() const override { return {}; }
};

// Sets or clears the three simulation variables for one scope.
class SimulationEnv {
  public:
    SimulationEnv(const char* no_gpu, const char* no_cuda, const char* old_driver) {
        set("VANTOREL_SIMULATE_NO_GPU", no_gpu);
        set("VANTOREL_SIMULATE_NO_CUDA", no_cuda);
        set("VANTOREL_SIMULATE_OLD_GPU_DRIVER", old_driver);
    }
    ~SimulationEnv() {
        for (const char* name : {"VANTOREL_SIMULATE_NO_GPU", "VANTOREL_SIMULATE_NO_CUDA",
                                 "VANTOREL_SIMULATE_OLD_GPU_DRIVER"})
            unsetenv(name);
    }

  private:
    static void set(const char* name, const char* value) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
};

TEST(CudaFailure, ClassifiedByWhatTheTextNames) {
    const std::pair<const char*, GpuStatus> cases[] = {
        {"CUDA_ERROR_UNSUPPORTED_PTX_VERSION", GpuStatus::CudaDriverTooOld},
        {"the provided PTX was compiled with an unsupported toolchain",
         GpuStatus::CudaDriverTooOld},
        {"libcublas.so.12: cannot open shared object file", GpuStatus::CudaRuntimeMissing},
        {"cudart64_12.dll not found", GpuStatus::CudaRuntimeMissing},
        {"DriverError(CUDA_ERROR_NO_DEVICE, \"no CUDA-capable device is detected\")",
         GpuStatus::NoNvidiaGpu},
        {"Unable to dynamically load the cuda library", GpuStatus::CudaRuntimeMissing},
        {"failed to dynamically load nvcuda.dll", GpuStatus::NoNvidiaGpu},
        {"could not dynamically load cuda.dll", GpuStatus::NoNvidiaGpu},
        {"CUDA driver version is insufficient for CUDA runtime version", GpuStatus::NoNvidiaGpu},
        {"the tensor library was built without CUDA support", GpuStatus::CudaError},
        {"out of memory", GpuStatus::CudaError},
    };
    for (const auto& [text, status] : cases) {
        ProbeResult r = classify_cuda_failure(text);
        EXPECT_EQ(r.status, status) << text;
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message.value_or(""), text);
    }
}

TEST(CudaFailure, WarningsNameTheStatusAndKeepTheOriginalText) {
    LogCapture log;
    classify_cuda_failure("PTX was compiled with an unsupported toolchain");
    classify_cuda_failure("No CUDA device");
    EXPECT_EQ(log.count("[Vantorel] CUDA driver too old for our PTX - using CPU. Detail: PTX was "
                        "compiled with an unsupported toolchain"),
              1u);
    EXPECT_EQ(log.count("[Vantorel] CUDA unavailable (NoNvidiaGpu) — using CPU. Detail: No CUDA "
                        "device"),
              1u);
}

TEST(MetalProbe, ErrorsAndExceptionsBecomeFailedProbesWithTheirText) {
    SimulationEnv none(nullptr, nullptr, nullptr);
    LogCapture log;
    FakeBackend gpu;
    ProbeResult passed = run_metal_probe(gpu);
    EXPECT_TRUE(passed.ok);
    EXPECT_EQ(passed.status, GpuStatus::MetalActive);
    EXPECT_FALSE(passed.message.has_value());

    struct Case {
        FakeBackend::Mode mode;
        const char* message;
        const char* log_line;
    };
    const Case cases[] = {
        {FakeBackend::Mode::Fail, "matmul failed",
         "[Vantorel] Metal unavailable — using CPU. Detail: matmul failed"},
        {FakeBackend::Mode::ThrowText, "matmul failed",
         "[Vantorel] Metal probe panicked — using CPU. Detail: matmul failed"},
        {FakeBackend::Mode::ThrowOther, "Metal probe panicked (unknown payload)",
         "[Vantorel] Metal probe panicked — using CPU. Detail: Metal probe panicked (unknown "
         "payload)"},
    };
    for (const auto& c : cases) {
        gpu.metal_test = c.mode;
        ProbeResult r = run_metal_probe(gpu);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.status, GpuStatus::CudaError);
        EXPECT_EQ(r.message.value_or(""), c.message);
        EXPECT_EQ(log.count(c.log_line), 1u) << c.log_line;
    }
    EXPECT_EQ(log.count("[Vantorel] Metal probe passed — GPU acceleration available."), 1u);
}

// The outcome for every model under each simulation variable, on a machine whose GPU works.
TEST(DeviceChoice, SimulationVariablesForceTheirFailurePaths) {
    struct Case {
        const char* no_gpu;
        const char* no_cuda;
        const char* old_driver;
        ComputeDevice model_device;
        std::optional<std::string> model_reason;
        GpuStatus model_status;
        GpuStatus quantized_status;
        std::optional<std::string> quantized_message;
    };
    const std::string no_gpu_msg = "simulated (VANTOREL_SIMULATE_NO_GPU)";
    const Case cases[] = {
        // Set even to an empty value, the variable counts.
        {"", nullptr, nullptr, ComputeDevice::Cpu, no_gpu_msg, GpuStatus::CudaError,
         GpuStatus::CudaError, std::nullopt},
        {nullptr, "1", nullptr, ComputeDevice::Cpu, no_gpu_msg, GpuStatus::CudaError,
         GpuStatus::CudaRuntimeMissing, "simulated (VANTOREL_SIMULATE_NO_CUDA)"},
        {nullptr, nullptr, "1", ComputeDevice::Metal, std::nullopt, GpuStatus::MetalActive,
         GpuStatus::CudaDriverTooOld, "simulated (VANTOREL_SIMULATE_OLD_GPU_DRIVER)"},
        {nullptr, nullptr, nullptr, ComputeDevice::Metal, std::nullopt, GpuStatus::MetalActive,
         GpuStatus::CudaError, "the tensor library was built without CUDA support"},
    };
    for (const auto& c : cases) {
        SimulationEnv env(c.no_gpu, c.no_cuda, c.old_driver);
        SCOPED_TRACE(::testing::Message()
                     << (c.no_gpu ? "NO_GPU " : "") << (c.no_cuda ? "NO_CUDA " : "")
                     << (c.old_driver ? "OLD_DRIVER" : ""));
        FakeBackend gpu;
        ProbeResult metal = run_metal_probe(gpu);
        // This build has no CUDA: the CUDA probe runs on the real (empty) back end.
        ProbeResult cuda = run_cuda_probe(system_gpu_backend());
        ProbeResult quantized = run_quantized_probe(gpu, cuda);

        DeviceChoice model = select_device_with(false, metal, gpu);
        EXPECT_EQ(model.device, c.model_device);
        EXPECT_EQ(model.fallback_reason, c.model_reason);
        DeviceInfo info = make_device_info_with(model, 32, false, metal);
        EXPECT_EQ(info.gpu_status, c.model_status);
        EXPECT_EQ(info.gpu_available, c.model_device == ComputeDevice::Metal);
        EXPECT_EQ(info.device_type, std::string(device_name(c.model_device)));

        EXPECT_EQ(quantized.status, c.quantized_status);
        if (c.quantized_message) {
            EXPECT_EQ(quantized.message, c.quantized_message);
        }
        DeviceChoice gguf = select_device_for_quantized_with(false, metal, quantized, gpu);
        EXPECT_EQ(gguf.device, ComputeDevice::Cpu);  // GGUF models always run on the CPU here
    }
}

TEST(DeviceChoice, StatusSentencesForTheSimulatedCases) {
    EXPECT_EQ(message_for_status(GpuStatus::CudaError).value_or(""),
              "Running on CPU (GPU unavailable).");
    EXPECT_EQ(message_for_status(GpuStatus::DisabledByUser).value_or(""),
              "Running on CPU (GPU unavailable).");
    EXPECT_FALSE(message_for_status(GpuStatus::MetalActive).has_value());
    EXPECT_FALSE(message_for_status(GpuStatus::CudaActive).has_value());
    EXPECT_EQ(message_for_status(GpuStatus::NoNvidiaGpu).value_or(""),
              "Running on CPU (no compatible NVIDIA GPU detected).");
    std::string old = message_for_status(GpuStatus::CudaDriverTooOld).value_or("");
    EXPECT_EQ(old.rfind("Your NVIDIA driver is older than this app's GPU code, so AI chat", 0), 0u);
    EXPECT_EQ(message_for_status(GpuStatus::CudaDriverTooOld, "535.54")
                  .value_or("")
                  .rfind("Your NVIDIA driver (535.54) is older than", 0),
              0u);
    EXPECT_EQ(gpu_status_name(GpuStatus::CudaRuntimeMissing), "cuda_runtime_missing");
    EXPECT_EQ(gpu_status_log_name(GpuStatus::CudaRuntimeMissing), "CudaRuntimeMissing");
}

TEST(DeviceChoice, ForceCpuWinsAndAFailedDeviceOpenFallsBackWithItsReason) {
    FakeBackend gpu;
    ProbeResult metal{std::nullopt, true, GpuStatus::MetalActive};
    DeviceChoice forced = select_device_with(true, metal, gpu);
    EXPECT_EQ(forced.device, ComputeDevice::Cpu);
    EXPECT_FALSE(forced.fallback_reason.has_value());
    DeviceInfo info = make_device_info_with(forced, 16, true, metal);
    EXPECT_EQ(info.gpu_status, GpuStatus::DisabledByUser);
    EXPECT_FALSE(info.gpu_enabled);
    EXPECT_TRUE(info.gpu_available);
    EXPECT_EQ(info.batch_size, 16u);

    LogCapture log;
    gpu.metal_open = FakeBackend::Mode::Fail;
    DeviceChoice lost = select_device_with(false, metal, gpu);
    EXPECT_EQ(lost.device, ComputeDevice::Cpu);
    EXPECT_EQ(lost.fallback_reason.value_or(""), "GPU unavailable: device lost");
    EXPECT_EQ(log.count("Metal device creation failed post-probe, using CPU: device lost"), 1u);

    LogCapture quantized_log;
    gpu.metal_open = FakeBackend::Mode::Pass;
    ProbeResult bad_kernels{"kernels broken", false, GpuStatus::CudaError};
    DeviceChoice gguf = select_device_for_quantized_with(false, metal, bad_kernels, gpu);
    EXPECT_EQ(gguf.device, ComputeDevice::Cpu);
    EXPECT_EQ(gguf.fallback_reason.value_or(""), "kernels broken");
    EXPECT_EQ(quantized_log.count("[Vantorel] GPU works but its quantized kernels do not "
                                  "(CudaError); running GGUF models on CPU."),
              1u);
}

// The process-wide probes run once: what the variables say at the first read holds for the
// rest of the process. Needs a fresh process.
TEST(DeviceChoiceDeathTest, ProcessWideProbesOnThisMachineRunOnceAndPickTheCpu) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("VANTOREL_SIMULATE_NO_GPU", "", 1);
            DeviceChoice first = select_device(false);
            unsetenv("VANTOREL_SIMULATE_NO_GPU");
            DeviceChoice later = select_device(false);
            DeviceInfo info = make_device_info(later, 8, false);
            bool ok = first.device == ComputeDevice::Cpu &&
                      later.fallback_reason == "simulated (VANTOREL_SIMULATE_NO_GPU)" &&
                      !metal_probe().ok && info.gpu_status == GpuStatus::CudaError &&
                      select_device_for_quantized(false).device == ComputeDevice::Cpu &&
                      select_device(true).fallback_reason == std::nullopt;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            unsetenv("VANTOREL_SIMULATE_NO_GPU");
            unsetenv("VANTOREL_SIMULATE_NO_CUDA");
            DeviceChoice d = select_device(false);
            bool ok = d.device == ComputeDevice::Cpu &&
                      d.fallback_reason == "the tensor library was built without Metal support" &&
                      quantized_probe().status == GpuStatus::CudaError;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantorel::ml
