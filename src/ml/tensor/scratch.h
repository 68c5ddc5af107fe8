// Per-thread scratch memory for the kernels and the model passes: each thread keeps a stack
// of 64-byte aligned float buffers that grow on demand and are reused by its later calls, so
// hot loops (packing blocks for sgemm, a layer's activations) never allocate or fault in
// fresh pages. A `Scratch` takes the next buffer of the calling thread's stack for its
// lifetime; nested leases (a product inside a product's callback) get buffers of their own.
// Leases must end in reverse order on the thread that took them (scope-bound). Buffers keep
// the size of the largest lease their thread has taken, for the life of the thread.
#pragma once

#include <cstddef>

namespace vantorel::ml {

class Scratch {
  public:
    // At least `count` floats; the contents are left as the last lease left them.
    explicit Scratch(size_t count);
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    float* data() const { return data_; }

  private:
    float* data_;
};

}  // namespace vantorel::ml
