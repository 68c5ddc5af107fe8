#include "ml/gpu_backend.h"

namespace vantorel::ml {

namespace {

// No GPU back end is compiled into the Linux build; every model runs on the CPU.
class UnavailableGpuBackend final : public GpuBackend {
  public:
    Status metal_matmul_test() const override { return no_metal(); }
    Status open_metal_device() const override { return no_metal(); }
    Status open_cuda_device() const override { return no_cuda(); }
    Status cuda_quantized_test() const override { return no_cuda(); }

  private:
    static Error no_metal() { return Error("the tensor library was built without Metal support"); }
    static Error no_cuda() { return Error("the tensor library was built without CUDA support"); }
};

}  // namespace

const GpuBackend& system_gpu_backend() {
    static const UnavailableGpuBackend backend;
    return backend;
}

}  // namespace vantorel::ml
