// `Tensor`: an n-dimensional array of one DType over shared memory. A tensor owns its buffer
// (64-byte aligned) or views memory kept alive by an owner, such as a memory-mapped model
// file. Shapes are row-major with the last dimension contiguous; plain types may carry other
// strides (transposed or narrowed views), block-quantised types are always contiguous rows.
//
// Copying a Tensor is cheap and shares the memory (like a reference). Tensors are not
// synchronised: a thread may read a tensor while others read it, but writes need the caller
// to own the memory exclusively. Views of mapped files are read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "ml/tensor/dtype.h"

namespace vantorel::ml {

using Shape = std::vector<int64_t>;

std::string shape_string(const Shape& shape);  // "[2, 3, 4]"
// Product of the dimensions; nullopt on a negative dimension or overflow.
std::optional<int64_t> shape_numel(const Shape& shape);

class Tensor {
  public:
    Tensor() = default;  // an empty tensor: no dtype data, rank 0, numel 0, !defined()

    // A new owning tensor. `empty` leaves the values unset; `zeros` clears them.
    static Tensor empty(DType dtype, Shape shape);
    static Tensor zeros(DType dtype, Shape shape);
    // A new writable tensor, values unset, over `storage` (64-byte aligned, at least the
    // shape's bytes), sharing its ownership: for memory of the caller's own allocator.
    static Tensor empty_over(std::shared_ptr<uint8_t> storage, DType dtype, Shape shape);
    // A new F32 tensor holding a copy of `values` (whose size must be the shape's numel).
    static Tensor from_f32(Shape shape, std::span<const float> values);
    // A read-only view of `data` (contiguous, `dtype`, `shape`) kept alive by `owner`.
    static Tensor view_of(std::shared_ptr<const void> owner, const void* data, DType dtype,
                          Shape shape);

    bool defined() const { return defined_; }
    DType dtype() const { return dtype_; }
    const Shape& shape() const { return shape_; }
    const std::vector<int64_t>& strides() const { return strides_; }  // in elements
    int rank() const { return static_cast<int>(shape_.size()); }
    // Dimension i; a negative i counts from the end (-1 is the last).
    int64_t dim(int i) const { return shape_[static_cast<size_t>(i < 0 ? i + rank() : i)]; }
    int64_t numel() const { return numel_; }
    bool is_contiguous() const;
    bool writable() const { return writable_; }
    // Bytes of the values when contiguous.
    size_t nbytes() const;

    const void* raw() const { return base_.get(); }
    void* mutable_raw();  // only on writable tensors
    template <typename T>
    const T* data() const {
        return static_cast<const T*>(raw());
    }
    template <typename T>
    T* mutable_data() {
        return static_cast<T*>(mutable_raw());
    }
    const float* f32() const { return data<float>(); }
    float* mutable_f32() { return mutable_data<float>(); }

    // Views. `reshape` needs a contiguous tensor and the same number of elements (one
    // dimension may be -1). `permute` and `transpose` reorder dimensions (plain types only);
    // `narrow` keeps `length` entries of a dimension from `start` (for block-quantised types
    // only dimension 0 of a contiguous tensor).
    Result<Tensor> reshape(Shape shape) const;
    Result<Tensor> permute(std::initializer_list<int> order) const;
    Result<Tensor> transpose(int a, int b) const;
    Result<Tensor> narrow(int dim, int64_t start, int64_t length) const;

    // A contiguous tensor with the same values: this one when already contiguous, else a copy.
    Tensor contiguous() const;
    // A contiguous owning copy.
    Tensor clone() const;
    // The values as a contiguous F32 tensor: this one when already so, else converted
    // (integers and halves widened, quantised blocks dequantised).
    Tensor to_f32() const;
    // The values in `dtype` (F32, F16 or BF16 from F32, F16 or BF16); other pairs are errors.
    Result<Tensor> to_dtype(DType dtype) const;

  private:
    void set_contiguous_strides();

    std::shared_ptr<uint8_t> base_;  // points at the first element; shares the owner
    DType dtype_ = DType::F32;
    Shape shape_;
    std::vector<int64_t> strides_;
    int64_t numel_ = 0;
    bool writable_ = false;
    bool defined_ = false;
};

// Reads one element of a plain-typed tensor as a double (for tests and diagnostics).
double element_as_double(const Tensor& t, std::span<const int64_t> index);

}  // namespace vantorel::ml
