/*
 * Decides whether a tensor listed in a model file fits the use a model has for it. The file
 * overload looks the tensor up by name and passes its listed type and shape to the plain overload,
 * which tests the shape first and the type second. Names, types and shapes are examined, not the
 * values.
 */
#include "ml/tensor/weight_check.h"

#include "ml/tensor/quant_kernels.h"

namespace vantorel::ml {

namespace {

bool is_plain_float(DType t) {
    return t == DType::F32 || t == DType::F16 || t == DType::BF16;
}

}  // namespace

Error missing_tensor(const std::string& name) {
    return make_error("tensor {} is missing", name);
}

Status check_tensor_use(const std::string& name, DType t, const Shape& shape, const Shape& expected,
                        TensorUse use) {
    if (shape != expected)
        return make_error("tensor {} has shape {}, expected {}", name, shape_string(shape),
                          shape_string(expected));
    // A rank-0 tensor counts as a row of one element. Rows must divide into whole blocks: with
    // blocks of 32, a row of 48 leaves 16 over and is refused.
    const int64_t row = shape.empty() ? 1 : shape.back();
    bool ok = false;
    switch (use) {
        case TensorUse::Vector:
            ok = is_plain_float(t);
            break;
        case TensorUse::Linear:
            ok = vec_dot_supported(t) && row % dtype_info(t).block_size == 0;
            break;
        case TensorUse::Table:
            ok = t != DType::Q8_K && (is_plain_float(t) || is_quantized(t)) &&
                 row % dtype_info(t).block_size == 0;
            break;
    }
    if (!ok)
        return make_error("tensor {} of shape {} cannot be stored as {}", name, shape_string(shape),
                          dtype_name(t));
    return ok_status();
}

Status check_tensor_use(const GgufFile& file, const std::string& name, const Shape& expected,
                        TensorUse use) {
    const GgufTensorInfo* info = file.find_tensor(name);
    if (info == nullptr) return missing_tensor(name);
    return check_tensor_use(name, info->dtype, info->shape, expected, use);
}

}  // namespace vantorel::ml
