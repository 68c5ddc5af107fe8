/*
 * Turns the bytes of a weight file into a table of checked entries, then hands out tensors from
 * that table on request. open() maps the file and passes it to parse(), which does the checking up
 * front: header length, JSON, each tensor's fields, then overlaps between tensors. get() relies on
 * those checks and does no range test of its own. The mapping's owner is shared with each view, so
 * a view may outlive the SafetensorsFile it came from.
 */
#include "ml/tensor/safetensors.h"

#include <algorithm>
#include <cstring>

#include "core/json.h"

namespace vantorel::ml {

namespace {

// Sizes of the dtypes the format defines, including those without a DType here.
std::optional<size_t> element_size(const std::string& name) {
    static const std::map<std::string, size_t> sizes = {
        {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1},
        {"I16", 2},  {"U16", 2}, {"F16", 2}, {"BF16", 2},    {"I32", 4},
        {"U32", 4},  {"F32", 4}, {"F64", 8}, {"I64", 8},     {"U64", 8}};
    auto it = sizes.find(name);
    if (it == sizes.end()) return std::nullopt;
    return it->second;
}

// Floating-point numbers such as 8.0, negative integers and non-numbers give nullopt, so a
// dimension or offset must be written as a plain non-negative integer.
std::optional<uint64_t> json_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0)
        return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

}  // namespace

Result<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
    VANTOREL_ASSIGN_OR_RETURN(auto file, MappedFile::open(path));
    // The span does not own the bytes; passing `file` along as the owner is what keeps them
    // mapped.
    const std::span<const uint8_t> bytes(file->data(), file->size());
    return parse(file, bytes, path.filename().string());
}

Result<SafetensorsFile> SafetensorsFile::parse(std::shared_ptr<const void> owner,
                                               std::span<const uint8_t> bytes, std::string label) {
    auto fail = [&](const std::string& what) {
        return make_error("safetensors file {}: {}", label, what);
    };
    if (bytes.size() < 8) return fail("shorter than its 8-byte header length");
    uint64_t header_len;
    // memcpy because `bytes` need not be aligned for a uint64_t.
    std::memcpy(&header_len, bytes.data(), 8);
    if (header_len > kMaxHeaderBytes)
        return fail(
            fmt::format("header of {} bytes exceeds the limit of {}", header_len, kMaxHeaderBytes));
    // Subtracting on the right cannot wrap, since the size is at least 8 here. A 100-byte file
    // allows a header of at most 92 bytes.
    if (header_len > bytes.size() - 8)
        return fail(fmt::format("header of {} bytes runs past the end of the {}-byte file",
                                header_len, bytes.size()));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data() + 8), header_len);
    auto parsed = parse_json(text, "safetensors header");
    if (!parsed.ok()) return fail(parsed.error().message());
    const Json& header = *parsed;
    if (!header.is_object()) return fail("header is not a JSON object");

    SafetensorsFile out;
    out.owner_ = std::move(owner);
    out.label_ = label;
    // Offsets in the header count from here, not from the start of the file.
    out.data_ = bytes.subspan(8 + header_len);
    const uint64_t data_size = out.data_.size();
    for (auto it = header.begin(); it != header.end(); ++it) {
        const std::string& name = it.key();
        const Json& v = it.value();
        if (name == "__metadata__") {
            if (!v.is_object()) return fail("__metadata__ is not an object");
            for (auto m = v.begin(); m != v.end(); ++m) {
                if (!m.value().is_string())
                    return fail(fmt::format("metadata value {} is not a string", m.key()));
                out.metadata_[m.key()] = m.value().get<std::string>();
            }
            continue;
        }
        auto bad = [&](const std::string& what) {
            return fail(fmt::format("tensor {}: {}", name, what));
        };
        if (!v.is_object()) return bad("entry is not an object");
        SafetensorsEntry e;
        const auto dt = v.find("dtype");
        if (dt == v.end() || !dt->is_string()) return bad("missing dtype");
        e.dtype_name = dt->get<std::string>();
        const auto esize = element_size(e.dtype_name);
        // Only a dtype of unknown size rejects the file. One with a known size but no DType is
        // kept, and fails later in get() if that tensor is asked for.
        if (!esize) return bad(fmt::format("unknown dtype {}", e.dtype_name));
        e.dtype = dtype_from_safetensors(e.dtype_name);
        const auto sh = v.find("shape");
        if (sh == v.end() || !sh->is_array()) return bad("missing shape");
        if (sh->size() > 8) return bad(fmt::format("rank {} is too large", sh->size()));
        for (const Json& d : *sh) {
            const auto dim = json_u64(d);
            // The cap of 2^40 keeps the cast to int64_t in range; the product of the dimensions is
            // checked separately by shape_numel.
            if (!dim || *dim > (1ull << 40)) return bad("shape has an invalid dimension");
            e.shape.push_back(static_cast<int64_t>(*dim));
        }
        const auto numel = shape_numel(e.shape);
        if (!numel) return bad("shape overflows");
        const auto off = v.find("data_offsets");
        if (off == v.end() || !off->is_array() || off->size() != 2)
            return bad("data_offsets is not a pair");
        const auto b = json_u64((*off)[0]), en = json_u64((*off)[1]);
        if (!b || !en || *b > *en) return bad("data_offsets are invalid");
        if (*en > data_size)
            return bad(fmt::format("data ends at {} beyond the {} bytes of data", *en, data_size));
        const uint64_t want = static_cast<uint64_t>(*numel);
        // The division comes first so that the product cannot overflow. An F32 tensor of shape [2,
        // 3] wants 6 * 4 = 24 bytes, so offsets [8, 32] pass and [8, 30] fail.
        if (want > UINT64_MAX / *esize || *en - *b != want * *esize)
            return bad(fmt::format("{} bytes of data for shape {} of {}", *en - *b,
                                   shape_string(e.shape), e.dtype_name));
        e.begin = *b;
        e.end = *en;
        out.entries_.emplace(name, std::move(e));
    }
    // Ranges may not overlap (empty tensors take no bytes).
    std::vector<std::pair<uint64_t, const std::string*>> starts;
    for (const auto& [name, e] : out.entries_)
        if (e.end > e.begin) starts.emplace_back(e.begin, &name);
    // The name pointers refer to keys in the map, which stay put while it is not changed.
    std::sort(starts.begin(), starts.end());
    // Once sorted by start, comparing neighbours is enough: if each range ends before the next
    // begins, no two can overlap. [0, 16) and [16, 24) pass, while [0, 16) and [12, 24) fail. Gaps
    // are accepted.
    for (size_t i = 1; i < starts.size(); ++i) {
        const auto& prev = out.entries_.at(*starts[i - 1].second);
        if (starts[i].first < prev.end)
            return fail(
                fmt::format("tensors {} and {} overlap", *starts[i - 1].second, *starts[i].second));
    }
    return out;
}

// The pointer refers into this object's map, so it must not be kept longer than the object.
const SafetensorsEntry* SafetensorsFile::find(const std::string& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> SafetensorsFile::names() const {
    std::vector<std::string> out;
    for (const auto& [name, e] : entries_) out.push_back(name);
    return out;
}

Result<Tensor> SafetensorsFile::get(const std::string& name) const {
    const SafetensorsEntry* e = find(name);
    if (e == nullptr) return make_error("cannot find tensor {} in {}", name, label_);
    if (!e->dtype)
        return make_error("tensor {} in {} has dtype {}, which is not supported", name, label_,
                          e->dtype_name);
    const uint8_t* p = data_.data() + e->begin;
    const size_t align = dtype_info(*e->dtype).block_bytes;
    const Tensor view = Tensor::view_of(owner_, p, *e->dtype, e->shape);
    // The address depends on the header length as well as on `begin`. An F32 tensor at an address
    // that leaves 2 when divided by 4 takes the copy below, which is writable and independent of
    // the file, unlike the view.
    if (reinterpret_cast<uintptr_t>(p) % align == 0) return view;
    // Unaligned data: copy byte-wise into an aligned buffer.
    Tensor copy = Tensor::empty(*e->dtype, e->shape);
    // parse() made this range equal the element count times the element size, so it fits the new
    // buffer.
    std::memcpy(copy.mutable_raw(), p, e->end - e->begin);
    return copy;
}

}  // namespace vantorel::ml
