// The GPU back ends this build can reach, behind a narrow interface so that the device
// probes can be tested with back ends that pass, fail or throw. The Linux build has neither
// Metal nor CUDA: `system_gpu_backend()` reports both unavailable. Implementations are
// stateless and may be called from any thread.
#pragma once

#include "core/result.h"

namespace vantorel::ml {

class GpuBackend {
  public:
    virtual ~GpuBackend() = default;
    // Opens Metal device 0 and multiplies two 2 x 2 zero matrices of 32-bit floats on it.
    virtual Status metal_matmul_test() const = 0;
    // Opens Metal device 0 for a model.
    virtual Status open_metal_device() const = 0;
    // Opens CUDA device 0.
    virtual Status open_cuda_device() const = 0;
    // Quantises 256 zeros to Q4_K blocks and dequantises them on CUDA device 0.
    virtual Status cuda_quantized_test() const = 0;
};

// The back end of this build: every call fails with the text the tensor library gives when a
// back end was not compiled in.
const GpuBackend& system_gpu_backend();

}  // namespace vantorel::ml
