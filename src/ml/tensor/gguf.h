// Reader of GGUF model files (versions 2 and 3): the header, the metadata key/value table
// with every value type (arrays included), the tensor directory and the aligned data
// section. The file is memory-mapped and tensors are views of it in their stored block
// format. The file is outside input: every count, length, dimension, type and offset is
// checked against the bytes that remain or the data section before use, so a truncated or
// crafted file gives one clear error. Immutable after opening; share and read from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "ml/tensor/tensor.h"

namespace vantorel::ml {

enum class GgufType : uint32_t {
    U8 = 0,
    I8 = 1,
    U16 = 2,
    I16 = 3,
    U32 = 4,
    I32 = 5,
    F32 = 6,
    Bool = 7,
    String = 8,
    Array = 9,
    U64 = 10,
    I64 = 11,
    F64 = 12,
};

std::string_view gguf_type_name(GgufType t);

// One metadata value. Integers are held widened, floats as double, with the stored type kept
// so that typed reads can insist on it.
class GgufValue {
  public:
    using Array = std::vector<GgufValue>;
    GgufValue() = default;
    GgufValue(GgufType type, std::variant<uint64_t, int64_t, double, bool, std::string, Array> v,
              GgufType element_type = GgufType::U8)
        : type_(type), element_type_(element_type), v_(std::move(v)) {}

    GgufType type() const { return type_; }
    GgufType element_type() const { return element_type_; }  // of an array

    // Typed reads: an error unless the stored type is exactly the one asked for.
    Result<uint32_t> as_u32() const;
    Result<uint64_t> as_u64() const;
    Result<int32_t> as_i32() const;
    Result<float> as_f32() const;
    Result<bool> as_bool() const;
    Result<std::string> as_string() const;
    Result<const Array*> as_array() const;
    // Any integer type that fits; for lenient callers.
    Result<int64_t> as_integer() const;

  private:
    GgufType type_ = GgufType::U8;
    GgufType element_type_ = GgufType::U8;
    std::variant<uint64_t, int64_t, double, bool, std::string, Array> v_;
};

struct GgufTensorInfo {
    std::string name;
    DType dtype = DType::F32;
    Shape shape;          // row-major, outermost first (the file stores innermost first)
    uint64_t offset = 0;  // within the data section
    size_t bytes = 0;
};

class GgufFile {
  public:
    static constexpr uint32_t kDefaultAlignment = 32;

    static Result<GgufFile> open(const std::filesystem::path& path);
    static Result<GgufFile> parse(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes,
                                  std::string label);

    uint32_t version() const { return version_; }
    uint32_t alignment() const { return alignment_; }
    uint64_t data_offset() const { return data_offset_; }

    // Metadata in file order, and lookup by key (nullptr when absent).
    const std::vector<std::pair<std::string, GgufValue>>& metadata() const { return metadata_; }
    const GgufValue* find(const std::string& key) const;

    const std::vector<GgufTensorInfo>& tensors() const { return tensors_; }
    const GgufTensorInfo* find_tensor(const std::string& name) const;
    // A view of the tensor's stored bytes; an error naming it when absent.
    Result<Tensor> tensor(const std::string& name) const;

  private:
    std::shared_ptr<const void> owner_;
    std::span<const uint8_t> bytes_;
    std::string label_;
    uint32_t version_ = 0;
    uint32_t alignment_ = kDefaultAlignment;
    uint64_t data_offset_ = 0;
    std::vector<std::pair<std::string, GgufValue>> metadata_;
    std::map<std::string, size_t> metadata_index_;
    std::vector<GgufTensorInfo> tensors_;
    std::map<std::string, size_t> tensor_index_;
};

}  // namespace vantorel::ml
