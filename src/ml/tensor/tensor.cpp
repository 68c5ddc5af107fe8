/*
 * Implements tensors as a shared byte buffer plus a shape and strides counted in elements.
 * Reshape, permute, transpose and narrow return a new Tensor over the same storage and move no
 * data, so a write through one is seen by the others. Once strides no longer describe packed rows,
 * contiguous() or clone() gathers the elements into a fresh buffer, and the dtype conversions go
 * through that step first. Quantised tensors are kept packed, because their blocks have no address
 * for a single element.
 */
#include "ml/tensor/tensor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

#include "ml/tensor/half.h"
#include "ml/tensor/quant.h"

namespace vantorel::ml {

namespace {

std::shared_ptr<uint8_t> allocate(size_t bytes) {
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become 128, and 0
    // becomes 64, so an empty tensor still gets a real pointer.
    const size_t rounded = (std::max<size_t>(bytes, 1) + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, rounded);
    if (p == nullptr) throw std::bad_alloc();
    return std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) { std::free(q); });
}

// Meaningful as an element size only for plain dtypes, where a block is one element.
size_t element_bytes(DType t) {
    return dtype_info(t).block_bytes;
}

}  // namespace

std::string shape_string(const Shape& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

// An empty shape is a scalar and gives 1. A negative dimension or a product beyond int64_t gives
// nullopt.
std::optional<int64_t> shape_numel(const Shape& shape) {
    int64_t n = 1;
    for (int64_t d : shape) {
        if (d < 0) return std::nullopt;
        // Tests by division before multiplying; a zero dimension skips the division and makes the
        // product 0.
        if (d != 0 && n > INT64_MAX / d) return std::nullopt;
        n *= d;
    }
    return n;
}

// Works from the last dimension outwards: shape [2, 3, 4] gets strides [12, 4, 1].
void Tensor::set_contiguous_strides() {
    strides_.assign(shape_.size(), 1);
    for (int i = rank() - 2; i >= 0; --i)
        strides_[static_cast<size_t>(i)] =
            strides_[static_cast<size_t>(i) + 1] * shape_[static_cast<size_t>(i) + 1];
}

// The contents are uninitialised. A shape that shape_numel rejects yields numel_ 0 rather than an
// error, so check shapes from outside input beforehand, as SafetensorsFile::parse does.
Tensor Tensor::empty(DType dtype, Shape shape) {
    Tensor t;
    t.dtype_ = dtype;
    t.shape_ = std::move(shape);
    t.numel_ = shape_numel(t.shape_).value_or(0);
    t.set_contiguous_strides();
    t.base_ = allocate(dtype_bytes(dtype, t.numel_).value_or(0));
    t.writable_ = true;
    t.defined_ = true;
    return t;
}

// The caller must supply storage large enough for the shape and dtype; its size is not known here.
Tensor Tensor::empty_over(std::shared_ptr<uint8_t> storage, DType dtype, Shape shape) {
    Tensor t;
    t.dtype_ = dtype;
    t.shape_ = std::move(shape);
    t.numel_ = shape_numel(t.shape_).value_or(0);
    t.set_contiguous_strides();
    t.base_ = std::move(storage);
    t.writable_ = true;
    t.defined_ = true;
    return t;
}

Tensor Tensor::zeros(DType dtype, Shape shape) {
    Tensor t = empty(dtype, std::move(shape));
    std::memset(t.base_.get(), 0, t.nbytes());
    return t;
}

Tensor Tensor::from_f32(Shape shape, std::span<const float> values) {
    Tensor t = empty(DType::F32, std::move(shape));
    // Copies the smaller of the two counts: surplus values are ignored, and elements without a
    // value stay uninitialised.
    const size_t n = std::min(values.size(), static_cast<size_t>(t.numel_));
    std::memcpy(t.base_.get(), values.data(), n * sizeof(float));
    return t;
}

Tensor Tensor::view_of(std::shared_ptr<const void> owner, const void* data, DType dtype,
                       Shape shape) {
    Tensor t;
    t.dtype_ = dtype;
    t.shape_ = std::move(shape);
    t.numel_ = shape_numel(t.shape_).value_or(0);
    t.set_contiguous_strides();
    // Aliasing constructor: shares ownership of `owner`, points at `data`.
    t.base_ = std::shared_ptr<uint8_t>(std::const_pointer_cast<void>(owner),
                                       static_cast<uint8_t*>(const_cast<void*>(data)));
    // Marks the memory as read-only, which is what makes the const_cast above acceptable;
    // mutable_raw() asserts on this flag.
    t.writable_ = false;
    t.defined_ = true;
    return t;
}

bool Tensor::is_contiguous() const {
    int64_t expect = 1;
    for (int i = rank() - 1; i >= 0; --i) {
        const auto u = static_cast<size_t>(i);
        // The stride of a dimension of size 1 is never stepped over, so it does not matter. Shape
        // [2, 2] with strides [3, 1], a narrowed [2, 3], fails because the outer stride should be
        // 2.
        if (shape_[u] != 1 && strides_[u] != expect) return false;
        expect *= shape_[u];
    }
    return true;
}

size_t Tensor::nbytes() const {
    return dtype_bytes(dtype_, numel_).value_or(0);
}

void* Tensor::mutable_raw() {
    assert(writable_);
    return base_.get();
}

Result<Tensor> Tensor::reshape(Shape shape) const {
    if (!is_contiguous()) return make_error("reshape of a non-contiguous tensor");
    int infer = -1;
    int64_t known = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (infer >= 0)
                return make_error("reshape: more than one -1 in {}", shape_string(shape));
            infer = static_cast<int>(i);
        } else if (shape[i] < 0) {
            return make_error("reshape: negative dimension in {}", shape_string(shape));
        } else {
            known *= shape[i];
        }
    }
    if (infer >= 0) {
        // Testing for 0 first avoids a remainder by zero. With 24 elements, {4, -1} becomes {4,
        // 6}, and {5, -1} is an error.
        if (known == 0 || numel_ % known != 0)
            return make_error("reshape {} to {}", shape_string(shape_), shape_string(shape));
        shape[static_cast<size_t>(infer)] = numel_ / known;
    }
    // An invalid shape maps to -1, which can never equal numel_.
    if (shape_numel(shape).value_or(-1) != numel_)
        return make_error("reshape {} to {}", shape_string(shape_), shape_string(shape));
    if (is_quantized(dtype_) && !shape.empty() && shape.back() % dtype_info(dtype_).block_size != 0)
        return make_error("reshape: last dimension {} is not a whole number of {} blocks",
                          shape.back(), dtype_name(dtype_));
    Tensor t = *this;
    t.shape_ = std::move(shape);
    t.set_contiguous_strides();
    return t;
}

Result<Tensor> Tensor::permute(std::initializer_list<int> order) const {
    if (is_quantized(dtype_)) return make_error("permute of a quantised tensor");
    if (static_cast<int>(order.size()) != rank())
        return make_error("permute: {} axes for a rank-{} tensor", order.size(), rank());
    std::vector<bool> seen(order.size(), false);
    Tensor t = *this;
    size_t i = 0;
    for (int axis : order) {
        // With the length already equal to the rank, refusing repeats means each axis is used
        // exactly once. For shape [2, 3, 4], order {2, 0, 1} gives shape [4, 2, 3] and strides [1,
        // 12, 4].
        if (axis < 0 || axis >= rank() || seen[static_cast<size_t>(axis)])
            return make_error("permute: invalid axis order");
        seen[static_cast<size_t>(axis)] = true;
        t.shape_[i] = shape_[static_cast<size_t>(axis)];
        t.strides_[i] = strides_[static_cast<size_t>(axis)];
        ++i;
    }
    return t;
}

Result<Tensor> Tensor::transpose(int a, int b) const {
    // Negative axes count from the end: -1 in a rank-3 tensor is axis 2.
    if (a < 0) a += rank();
    if (b < 0) b += rank();
    if (a < 0 || b < 0 || a >= rank() || b >= rank())
        return make_error("transpose: axis out of range for rank {}", rank());
    if (is_quantized(dtype_)) return make_error("transpose of a quantised tensor");
    Tensor t = *this;
    std::swap(t.shape_[static_cast<size_t>(a)], t.shape_[static_cast<size_t>(b)]);
    std::swap(t.strides_[static_cast<size_t>(a)], t.strides_[static_cast<size_t>(b)]);
    return t;
}

Result<Tensor> Tensor::narrow(int dim, int64_t start, int64_t length) const {
    if (dim < 0) dim += rank();
    if (dim < 0 || dim >= rank()) return make_error("narrow: axis out of range");
    const auto u = static_cast<size_t>(dim);
    // Comparing `length` with what remains after `start` avoids overflow in start + length. An
    // empty range at the very end is allowed.
    if (start < 0 || length < 0 || start > shape_[u] || length > shape_[u] - start)
        return make_error("narrow: range {}+{} outside dimension {} of size {}", start, length, dim,
                          shape_[u]);
    if (is_quantized(dtype_) && (dim != 0 || !is_contiguous()))
        return make_error("narrow of a quantised tensor along dimension {}", dim);
    Tensor t = *this;
    size_t offset;
    if (is_quantized(dtype_)) {
        offset = static_cast<size_t>(start) * dtype_bytes(dtype_, strides_[0]).value_or(0);
    } else {
        // Strides count elements, so the offset is scaled to bytes: start 2 along dimension 0 of
        // an F32 [4, 3] tensor is 2 * 3 * 4 = 24 bytes.
        offset = static_cast<size_t>(start * strides_[u]) * element_bytes(dtype_);
    }
    // Shares ownership of the whole allocation while pointing inside it, so a small slice keeps
    // the full buffer alive. The strides stay as they were, so cutting an inner dimension usually
    // leaves gaps between rows.
    t.base_ = std::shared_ptr<uint8_t>(base_, base_.get() + offset);
    t.shape_[u] = length;
    t.numel_ = shape_numel(t.shape_).value_or(0);
    return t;
}

// May return a tensor sharing this one's storage and its read-only state; use clone() when an
// independent, writable copy is needed.
Tensor Tensor::contiguous() const {
    if (is_contiguous()) return *this;
    return clone();
}

Tensor Tensor::clone() const {
    Tensor out = empty(dtype_, shape_);
    // Past this point no dimension is 0, so `inner` below is positive and the loop advances.
    if (numel_ == 0) return out;
    if (is_contiguous()) {
        std::memcpy(out.base_.get(), base_.get(), nbytes());
        return out;
    }
    // Strided gather of plain elements, innermost dimension in a loop.
    const size_t es = element_bytes(dtype_);
    const int r = rank();
    std::vector<int64_t> idx(static_cast<size_t>(r), 0);
    uint8_t* dst = out.base_.get();
    const uint8_t* src = base_.get();
    const int64_t inner = shape_.back(), inner_stride = strides_.back();
    // Each pass writes one innermost run. A transposed [2, 3] tensor has shape [3, 2] and strides
    // [1, 3], so the source elements are read in the order 0, 3, 1, 4, 2, 5.
    for (int64_t done = 0; done < numel_; done += inner) {
        int64_t off = 0;
        for (int i = 0; i < r - 1; ++i)
            off += idx[static_cast<size_t>(i)] * strides_[static_cast<size_t>(i)];
        for (int64_t j = 0; j < inner; ++j) {
            std::memcpy(dst, src + static_cast<size_t>(off + j * inner_stride) * es, es);
            dst += es;
        }
        // Advances the outer indices like an odometer: a dimension that reaches its size returns
        // to 0 and carries into the next one out.
        for (int i = r - 2; i >= 0; --i) {
            if (++idx[static_cast<size_t>(i)] < shape_[static_cast<size_t>(i)]) break;
            idx[static_cast<size_t>(i)] = 0;
        }
    }
    return out;
}

Tensor Tensor::to_f32() const {
    if (dtype_ == DType::F32 && is_contiguous()) return *this;
    const Tensor src = contiguous();
    Tensor out = empty(DType::F32, shape_);
    // A Q5_0G row's layout depends on its length: row by row; the rest in one pass.
    const int64_t row = dtype_ != DType::Q5_0G ? numel_ : rank() > 0 ? shape_.back() : 1;
    const size_t row_bytes = dtype_bytes(dtype_, row).value_or(0);
    const auto* from = static_cast<const uint8_t*>(src.raw());
    // `row` is 0 for an empty tensor, so it is tested before the division. For dtypes other than
    // Q5_0G it equals numel_, and the loop runs once.
    for (int64_t i = 0; row > 0 && i < numel_ / row; ++i)
        dequantize_row(dtype_, from + static_cast<size_t>(i) * row_bytes,
                       out.mutable_f32() + i * row, row);
    return out;
}

Result<Tensor> Tensor::to_dtype(DType dtype) const {
    if (dtype == dtype_) return contiguous();
    auto is_float = [](DType t) { return t == DType::F32 || t == DType::F16 || t == DType::BF16; };
    // Quantised tensors are refused here in both directions unless the dtype is unchanged;
    // to_f32() is the way to decode them.
    if (!is_float(dtype) || !is_float(dtype_))
        return make_error("cannot convert {} to {}", dtype_name(dtype_), dtype_name(dtype));
    // F32 is the common middle step, so F16 to BF16 decodes first and then encodes.
    const Tensor f = to_f32();
    if (dtype == DType::F32) return f;
    Tensor out = empty(dtype, shape_);
    quantize_row(dtype, f.f32(), out.mutable_raw(), numel_);
    return out;
}

// A short index leaves the remaining axes at 0, and surplus entries are ignored. Indices must lie
// inside the shape, and the dtype must be a plain one, since the offset is counted in single
// elements.
double element_as_double(const Tensor& t, std::span<const int64_t> index) {
    int64_t off = 0;
    for (size_t i = 0; i < index.size() && i < t.strides().size(); ++i)
        off += index[i] * t.strides()[i];
    const auto* p = static_cast<const uint8_t*>(t.raw()) +
                    static_cast<size_t>(off) * dtype_info(t.dtype()).block_bytes;
    float v = 0;
    dequantize_row(t.dtype(), p, &v, 1);
    return v;
}

}  // namespace vantorel::ml
