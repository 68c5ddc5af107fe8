// Reader of safetensors weight files: an 8-byte header length, a JSON header naming each
// tensor's dtype, shape and byte range, then the raw data. The file is memory-mapped and
// tensors are views of it. The file is outside input: the header length, every range, shape
// and dtype size is checked against the file before use, ranges may not overlap, and a bad
// file is one clear error. Immutable after opening; share and read from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "ml/tensor/mapped_file.h"
#include "ml/tensor/tensor.h"

namespace vantorel::ml {

struct SafetensorsEntry {
    std::string dtype_name;      // as written: "F32", "BF16", ...
    std::optional<DType> dtype;  // nullopt for dtypes this library has no type for
    Shape shape;
    uint64_t begin = 0, end = 0;  // byte range within the data section
};

class SafetensorsFile {
  public:
    static constexpr uint64_t kMaxHeaderBytes = 100u << 20;

    static Result<SafetensorsFile> open(const std::filesystem::path& path);
    // Parses bytes kept alive by `owner` (the mapped file, or a buffer in tests).
    static Result<SafetensorsFile> parse(std::shared_ptr<const void> owner,
                                         std::span<const uint8_t> bytes, std::string label);

    bool contains(const std::string& name) const { return entries_.count(name) != 0; }
    const SafetensorsEntry* find(const std::string& name) const;
    std::vector<std::string> names() const;  // sorted
    const std::map<std::string, std::string>& metadata() const { return metadata_; }

    // The tensor as stored (a view of the file; copied when its bytes are not aligned for its
    // element type). Errors name the tensor: missing, or of a dtype without a DType.
    Result<Tensor> get(const std::string& name) const;

  private:
    std::shared_ptr<const void> owner_;
    std::span<const uint8_t> data_;  // the data section
    std::string label_;              // file name for messages
    std::map<std::string, SafetensorsEntry> entries_;
    std::map<std::string, std::string> metadata_;
};

}  // namespace vantorel::ml
