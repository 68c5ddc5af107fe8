// The vector instruction level of the float kernels (sgemm, and the activation, softmax and
// norm loops): AVX-512 where the processor has AVX-512 F, DQ, BW and VL, else AVX2 (the
// build's floor). Tests and benchmarks may force AVX2 to compare the two; a level the
// processor lacks is never used. Any thread; a change applies to calls that start afterwards.
#pragma once

#include "ml/tensor/quant_kernels.h"

namespace vantorel::ml {

KernelLevel float_kernel_level();
// Avx512 restores the default; anything else forces Avx2.
void set_float_kernel_level(KernelLevel level);

// Loops compiled for AVX-512 with 512-bit vectors (the build prefers 256-bit ones); call them
// only when float_kernel_level() is Avx512.
#define VANTOREL_AVX512_LOOPS \
    __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,prefer-vector-width=512")))

}  // namespace vantorel::ml
