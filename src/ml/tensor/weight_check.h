// The check every model loader runs on each tensor it reads from a model file, which is
// outside input: the tensor is present, has exactly the shape the model expects, and is
// stored in an element type that its use can read. Errors name the tensor. Pure functions;
// safe from any thread.
#pragma once

#include <string>

#include "core/result.h"
#include "ml/tensor/gguf.h"
#include "ml/tensor/tensor.h"

namespace vantorel::ml {

// How a model uses a tensor, which decides the element types it may have: a matrix of a
// product (any type the product kernels read, rows whole blocks), a vector widened to F32
// (F32, F16, BF16), or a table whose rows are looked up and widened (any plain float or
// quantised type but Q8_K, rows whole blocks).
enum class TensorUse { Linear, Vector, Table };

// "tensor NAME is missing".
Error missing_tensor(const std::string& name);

// A tensor of `dtype` and `shape` against what the model expects: "tensor NAME has shape
// [..], expected [..]" or "tensor NAME of shape [..] cannot be stored as TYPE".
Status check_tensor_use(const std::string& name, DType dtype, const Shape& shape,
                        const Shape& expected, TensorUse use);

// The same for a tensor of a GGUF file, missing_tensor() when the file has none of that name.
Status check_tensor_use(const GgufFile& file, const std::string& name, const Shape& expected,
                        TensorUse use);

}  // namespace vantorel::ml
