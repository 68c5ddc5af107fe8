/*
 * Turns tensor descriptions and metadata into the bytes of model files in two formats. For
 * safetensors, one header routine assigns consecutive offsets from the tensor sizes, so the
 * in-memory file and the sparse zero-filled one are laid out alike. For GGUF, a builder gathers
 * encoded entries over successive calls and joins them in build, so call order becomes file order.
 * Numbers are copied in the host's byte order, which is little-endian only on a little-endian
 * machine.
 */
#include "model_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "core/json.h"

namespace vantorel::testing {

namespace {

// The header length and the JSON header, padded to 8 bytes, for tensors of `sizes` bytes
// stored back to back in the order given.
std::string safetensors_header(const std::vector<SafetensorsTensor>& tensors,
                               const std::vector<uint64_t>& sizes,
                               const std::vector<std::pair<std::string, std::string>>& metadata) {
    Json header = Json::object();
    if (!metadata.empty()) {
        Json m = Json::object();
        for (const auto& [k, v] : metadata) m[k] = v;
        header["__metadata__"] = m;
    }
    // Offsets count from the start of the data section, not of the file: sizes 16 and 4 give [0,
    // 16] and [16, 20].
    uint64_t at = 0;
    for (size_t i = 0; i < tensors.size(); ++i) {
        const auto& t = tensors[i];
        header[t.name] = {
            {"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {at, at + sizes[i]}}};
        at += sizes[i];
    }
    std::string text = header.dump();
    while (text.size() % 8 != 0) text += ' ';
    // Taken after the padding, so the stored length covers the spaces and the data begin at 8 + n,
    // a multiple of 8.
    const uint64_t n = text.size();
    std::string out(8, '\0');
    std::memcpy(out.data(), &n, 8);
    return out + text;
}

}  // namespace

std::string safetensors_bytes(const std::vector<SafetensorsTensor>& tensors,
                              const std::vector<std::pair<std::string, std::string>>& metadata) {
    std::vector<uint64_t> sizes;
    std::string data;
    for (const auto& t : tensors) {
        sizes.push_back(t.bytes.size());
        data += t.bytes;
    }
    return safetensors_header(tensors, sizes, metadata) + data;
}

std::optional<std::string> write_zero_f32_safetensors(
    const std::filesystem::path& path,
    const std::vector<std::pair<std::string, std::vector<int64_t>>>& tensors) {
    std::vector<SafetensorsTensor> entries;
    std::vector<uint64_t> sizes;
    uint64_t data_size = 0;
    for (const auto& [name, shape] : tensors) {
        // Starting from one element's size gives an empty shape 4 bytes, {2, 3} 24 bytes and a
        // shape with a zero dimension none.
        uint64_t n = sizeof(float);
        for (int64_t d : shape) n *= static_cast<uint64_t>(d);
        entries.push_back({name, "F32", shape, {}});
        sizes.push_back(n);
        data_size += n;
    }
    const std::string header = safetensors_header(entries, sizes, {});
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    const bool ok =
        ::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size()) &&
        ::ftruncate(fd, static_cast<off_t>(header.size() + data_size)) == 0;
    // The close comes first in the condition so that the descriptor is released even when the
    // write failed.
    if (::close(fd) != 0 || !ok) return std::nullopt;
    return header;
}

std::string GgufBuilder::u32(uint32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
}
std::string GgufBuilder::u64(uint64_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 8);
}
std::string GgufBuilder::str(const std::string& s) {
    return u64(s.size()) + s;
}

void GgufBuilder::kv_raw(const std::string& key, uint32_t type, const std::string& encoded) {
    // The other kv_ methods end here, which keeps the count in step with the entries. The type is
    // written unchecked, so a test can pair it with any encoding.
    kv_ += str(key) + u32(type) + encoded;
    ++kv_count_;
}
void GgufBuilder::kv_u32(const std::string& key, uint32_t v) {
    kv_raw(key, 4, u32(v));
}
void GgufBuilder::kv_f32(const std::string& key, float v) {
    kv_raw(key, 6, std::string(reinterpret_cast<const char*>(&v), 4));
}
void GgufBuilder::kv_string(const std::string& key, const std::string& v) {
    kv_raw(key, 8, str(v));
}
void GgufBuilder::kv_bool(const std::string& key, bool v) {
    kv_raw(key, 7, std::string(1, v ? 1 : 0));
}
void GgufBuilder::kv_string_array(const std::string& key, const std::vector<std::string>& v) {
    std::string enc = u32(8) + u64(v.size());
    for (const auto& s : v) enc += str(s);
    kv_raw(key, 9, enc);
}
void GgufBuilder::kv_i32_array(const std::string& key, const std::vector<int32_t>& v) {
    std::string enc = u32(5) + u64(v.size());
    for (int32_t x : v) enc += std::string(reinterpret_cast<const char*>(&x), 4);
    kv_raw(key, 9, enc);
}

void GgufBuilder::tensor(const std::string& name, uint32_t ggml_type,
                         const std::vector<uint64_t>& ne, const std::string& bytes) {
    tensors_.push_back({name, ggml_type, ne, bytes});
}

std::string GgufBuilder::build() const {
    std::string out = "GGUF" + u32(version_) + u64(tensors_.size()) + u64(kv_count_) + kv_;
    // Padding each tensor to the alignment keeps the next offset aligned: with 32, tensors of 48
    // and 36 bytes start at 0 and 64. The alignment is not added to the metadata; a caller
    // choosing a value other than 32 adds general.alignment itself.
    uint64_t offset = 0;
    std::string data;
    for (const auto& t : tensors_) {
        out += str(t.name) + u32(static_cast<uint32_t>(t.ne.size()));
        for (uint64_t d : t.ne) out += u64(d);
        out += u32(t.type) + u64(offset);
        std::string padded = t.bytes;
        while (padded.size() % alignment_ != 0) padded += '\0';
        data += padded;
        offset += padded.size();
    }
    while (out.size() % alignment_ != 0) out += '\0';
    return out + data;
}

}  // namespace vantorel::testing
