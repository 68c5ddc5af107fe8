// Writers of small safetensors and GGUF files for tests: the crafted-file cases and the
// mutation runs start from files these produce. Test-only; not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::testing {

struct SafetensorsTensor {
    std::string name;
    std::string dtype;  // "F32", "F16", ...
    std::vector<int64_t> shape;
    std::string bytes;
};
// The whole file: header length, JSON header (optionally with metadata), data.
std::string safetensors_bytes(
    const std::vector<SafetensorsTensor>& tensors,
    const std::vector<std::pair<std::string, std::string>>& metadata = {});
// A file of F32 tensors (name, shape) whose data are all zeros, written sparse: the header,
// then the file is extended to its full length, so the data take no disk and read as zeros.
// Returns the header bytes (the file's beginning), or none when the file cannot be written.
std::optional<std::string> write_zero_f32_safetensors(
    const std::filesystem::path& path,
    const std::vector<std::pair<std::string, std::vector<int64_t>>>& tensors);

// GGUF building blocks, little-endian.
class GgufBuilder {
  public:
    explicit GgufBuilder(uint32_t version = 3, uint32_t alignment = 32)
        : version_(version), alignment_(alignment) {}
    void kv_u32(const std::string& key, uint32_t v);
    void kv_f32(const std::string& key, float v);
    void kv_string(const std::string& key, const std::string& v);
    void kv_bool(const std::string& key, bool v);
    void kv_string_array(const std::string& key, const std::vector<std::string>& v);
    void kv_i32_array(const std::string& key, const std::vector<int32_t>& v);
    void kv_raw(const std::string& key, uint32_t type, const std::string& encoded_value);
    // A tensor in ggml order of dimensions (innermost first) with its stored bytes.
    void tensor(const std::string& name, uint32_t ggml_type, const std::vector<uint64_t>& ne,
                const std::string& bytes);
    std::string build() const;

    static std::string u32(uint32_t v);
    static std::string u64(uint64_t v);
    static std::string str(const std::string& s);

  private:
    uint32_t version_, alignment_;
    uint64_t kv_count_ = 0;
    std::string kv_;
    struct T {
        std::string name;
        uint32_t type;
        std::vector<uint64_t> ne;
        std::string bytes;
    };
    std::vector<T> tensors_;
};

}  // namespace vantorel::testing
