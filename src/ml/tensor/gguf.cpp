/*
 * Parses a GGUF file's header, metadata and tensor directory into a GgufFile, then hands out
 * tensors by name. Parser is a cursor that moves forward over the bytes and turns each failed read
 * into an error with its position. GgufFile::parse drives it in file order, because nothing in the
 * format says where a later entry starts. Tensor data is not read during parsing; only its range
 * is checked, and GgufFile::tensor relies on that check when it later forms a pointer.
 */
#include "ml/tensor/gguf.h"

#include <limits>

#include "ml/tensor/byte_reader.h"
#include "ml/tensor/mapped_file.h"

namespace vantorel::ml {

namespace {

constexpr uint32_t kMagic = 0x46554747;  // "GGUF" read little-endian
constexpr int kMaxArrayDepth = 4;
constexpr uint32_t kMaxDims = 4;
// Array elements held in memory for one file (a large vocabulary has a few hundred thousand).
constexpr uint64_t kMaxArrayElements = 1u << 24;

// Smallest encoded size of one value of a type, to bound counts by the bytes left.
size_t min_size(GgufType t) {
    switch (t) {
        case GgufType::U8:
        case GgufType::I8:
        case GgufType::Bool:
            return 1;
        case GgufType::U16:
        case GgufType::I16:
            return 2;
        case GgufType::U32:
        case GgufType::I32:
        case GgufType::F32:
            return 4;
        case GgufType::String:
        // A string starts with its 64-bit length, so even an empty one takes 8 bytes.
        case GgufType::U64:
        case GgufType::I64:
        case GgufType::F64:
            return 8;
        case GgufType::Array:
            // The 4-byte element type and the 8-byte count, which an empty array has too.
            return 12;
    }
    return 1;
}

bool valid_type(uint32_t t) {
    // The ids run from 0 to F64 without a gap, so one comparison covers them. Callers check an id
    // here before casting it to GgufType.
    return t <= static_cast<uint32_t>(GgufType::F64);
}

// One Parser serves one file: the read position and the count of array elements carry over from
// value to value.
class Parser {
  public:
    Parser(std::span<const uint8_t> bytes, const std::string& label) : r_(bytes), label_(label) {}

    Error fail(const std::string& what) const {
        // A failed read leaves the offset where it was, so a truncation error names the byte where
        // the missing value would begin.
        return make_error("GGUF file {}: {} (at byte {})", label_, what, r_.offset());
    }

    Result<uint64_t> u64(const char* what) {
        uint64_t v;
        if (!r_.read(v)) return fail(fmt::format("truncated {}", what));
        return v;
    }
    Result<uint32_t> u32(const char* what) {
        uint32_t v;
        if (!r_.read(v)) return fail(fmt::format("truncated {}", what));
        return v;
    }

    Result<std::string> string(const char* what) {
        VANTOREL_ASSIGN_OR_RETURN(uint64_t len, u64(what));
        // The length comes from the file, so it is compared with the bytes left before any string
        // is allocated. That also means read_bytes below cannot fail, and its result is not looked
        // at.
        if (len > r_.remaining())
            return fail(fmt::format("{} of {} bytes runs past the end of the file", what, len));
        std::string s;
        r_.read_bytes(static_cast<size_t>(len), s);
        return s;
    }

    // Reads one value whose type id has already been consumed. Arrays call back into this method
    // for each element with depth + 1; the other types read their bytes directly.
    Result<GgufValue> value(GgufType type, int depth) {
        switch (type) {
            case GgufType::U8:
                return scalar<uint8_t, uint64_t>(type);
            case GgufType::I8:
                return scalar<int8_t, int64_t>(type);
            case GgufType::U16:
                return scalar<uint16_t, uint64_t>(type);
            case GgufType::I16:
                return scalar<int16_t, int64_t>(type);
            case GgufType::U32:
                return scalar<uint32_t, uint64_t>(type);
            case GgufType::I32:
                return scalar<int32_t, int64_t>(type);
            case GgufType::U64:
                return scalar<uint64_t, uint64_t>(type);
            case GgufType::I64:
                return scalar<int64_t, int64_t>(type);
            case GgufType::F32:
                return scalar<float, double>(type);
            case GgufType::F64:
                return scalar<double, double>(type);
            case GgufType::Bool: {
                uint8_t b;
                if (!r_.read(b)) return fail("truncated bool value");
                // Other bytes are rejected rather than taken as true.
                if (b > 1) return fail(fmt::format("bool value {} is neither 0 nor 1", b));
                return GgufValue(type, b == 1);
            }
            case GgufType::String: {
                VANTOREL_ASSIGN_OR_RETURN(std::string s, string("string value"));
                return GgufValue(type, std::move(s));
            }
            case GgufType::Array: {
                // A metadata value starts at depth 0, so arrays at depths 0 to 3 are read and a
                // fifth level fails. This bounds the recursion, whose depth the file would
                // otherwise choose.
                if (depth >= kMaxArrayDepth) return fail("arrays nested too deeply");
                VANTOREL_ASSIGN_OR_RETURN(uint32_t et, u32("array type"));
                if (!valid_type(et)) return fail(fmt::format("unknown array element type {}", et));
                const auto elem = static_cast<GgufType>(et);
                VANTOREL_ASSIGN_OR_RETURN(uint64_t count, u64("array length"));
                // With 100 bytes left, an array of u32 may claim at most 25 elements and one of
                // strings at most 12. Dividing avoids the overflow that count times size could
                // cause.
                if (count > r_.remaining() / min_size(elem))
                    return fail(fmt::format("array of {} elements cannot fit in the {} bytes left",
                                            count, r_.remaining()));
                // The total runs over the whole file and includes the elements of nested arrays,
                // so many medium arrays meet the same limit as one large one. It is checked before
                // the reserve, since a held GgufValue can take far more memory than its encoded
                // bytes.
                elements_ += count;
                if (elements_ > kMaxArrayElements)
                    return fail("metadata arrays hold too many elements");
                GgufValue::Array items;
                items.reserve(static_cast<size_t>(count));
                for (uint64_t i = 0; i < count; ++i) {
                    VANTOREL_ASSIGN_OR_RETURN(GgufValue v, value(elem, depth + 1));
                    items.push_back(std::move(v));
                }
                return GgufValue(type, std::move(items), elem);
            }
        }
        // Reached only for a type outside the enum, which the valid_type checks of the callers
        // rule out.
        return fail("unknown value type");
    }

    ByteReader& reader() { return r_; }

  private:
    // Stored is the width in the file and Held the widest type of its kind, so the variant needs
    // few alternatives. The exact type is kept beside it, which lets the accessors insist on it
    // and narrow back without loss.
    template <typename Stored, typename Held>
    Result<GgufValue> scalar(GgufType type) {
        Stored v;
        if (!r_.read(v)) return fail(fmt::format("truncated {} value", gguf_type_name(type)));
        return GgufValue(type, static_cast<Held>(v));
    }

    ByteReader r_;
    // A reference, so the string passed in must outlive the parser.
    const std::string& label_;
    uint64_t elements_ = 0;
};

Error type_error(GgufType want, GgufType got) {
    return make_error("metadata value has type {}, expected {}", gguf_type_name(got),
                      gguf_type_name(want));
}

}  // namespace

std::string_view gguf_type_name(GgufType t) {
    switch (t) {
        case GgufType::U8:
            return "u8";
        case GgufType::I8:
            return "i8";
        case GgufType::U16:
            return "u16";
        case GgufType::I16:
            return "i16";
        case GgufType::U32:
            return "u32";
        case GgufType::I32:
            return "i32";
        case GgufType::F32:
            return "f32";
        case GgufType::Bool:
            return "bool";
        case GgufType::String:
            return "string";
        case GgufType::Array:
            return "array";
        case GgufType::U64:
            return "u64";
        case GgufType::I64:
            return "i64";
        case GgufType::F64:
            return "f64";
    }
    return "unknown";
}

// The as_ accessors named after one type demand exactly that type: a u16 value fails here even
// though it would fit. as_integer is the lenient one.
Result<uint32_t> GgufValue::as_u32() const {
    if (type_ != GgufType::U32) return type_error(GgufType::U32, type_);
    return static_cast<uint32_t>(std::get<uint64_t>(v_));
}
Result<uint64_t> GgufValue::as_u64() const {
    if (type_ != GgufType::U64) return type_error(GgufType::U64, type_);
    return std::get<uint64_t>(v_);
}
Result<int32_t> GgufValue::as_i32() const {
    if (type_ != GgufType::I32) return type_error(GgufType::I32, type_);
    return static_cast<int32_t>(std::get<int64_t>(v_));
}
Result<float> GgufValue::as_f32() const {
    if (type_ != GgufType::F32) return type_error(GgufType::F32, type_);
    // A float widened to double and narrowed again gives the same value.
    return static_cast<float>(std::get<double>(v_));
}
Result<bool> GgufValue::as_bool() const {
    if (type_ != GgufType::Bool) return type_error(GgufType::Bool, type_);
    return std::get<bool>(v_);
}
Result<std::string> GgufValue::as_string() const {
    if (type_ != GgufType::String) return type_error(GgufType::String, type_);
    return std::get<std::string>(v_);
}
Result<const GgufValue::Array*> GgufValue::as_array() const {
    if (type_ != GgufType::Array) return type_error(GgufType::Array, type_);
    // Points into this value instead of copying the elements, so the result must not be used after
    // the value is gone.
    return &std::get<Array>(v_);
}
// Goes by the alternative held, not the exact type, so integers of every width and signedness are
// accepted. Bool and the float types fail, and so does a u64 above the int64_t maximum, which
// would turn negative.
Result<int64_t> GgufValue::as_integer() const {
    if (const auto* u = std::get_if<uint64_t>(&v_)) {
        if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return make_error("metadata value {} does not fit a signed 64-bit integer", *u);
        return static_cast<int64_t>(*u);
    }
    if (const auto* i = std::get_if<int64_t>(&v_)) return *i;
    return make_error("metadata value of type {} is not an integer", gguf_type_name(type_));
}

Result<GgufFile> GgufFile::open(const std::filesystem::path& path) {
    VANTOREL_ASSIGN_OR_RETURN(auto file, MappedFile::open(path));
    // The mapping is passed on as the owner, so it stays open as long as the parsed file needs its
    // bytes.
    return parse(file, std::span<const uint8_t>(file->data(), file->size()),
                 path.filename().string());
}

// The first problem ends the parse with an error, so a caller gets either a fully checked file or
// none. `bytes` is kept as a span, not copied, and `owner` has to keep that memory alive.
Result<GgufFile> GgufFile::parse(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes,
                                 std::string label) {
    GgufFile out;
    out.owner_ = std::move(owner);
    out.bytes_ = bytes;
    out.label_ = label;
    // The parser refers to out.label_, so the label is set before this line.
    Parser p(bytes, out.label_);

    VANTOREL_ASSIGN_OR_RETURN(uint32_t magic, p.u32("magic"));
    if (magic != kMagic) return p.fail("not a GGUF file (bad magic)");
    VANTOREL_ASSIGN_OR_RETURN(out.version_, p.u32("version"));
    // A big-endian file's version 2 or 3 reads as these values here, since its bytes come in the
    // opposite order. Testing them first gives a clearer message than an unsupported version
    // number.
    if (out.version_ == 0x02000000u || out.version_ == 0x03000000u)
        return p.fail("big-endian GGUF files are not supported");
    if (out.version_ != 2 && out.version_ != 3)
        return p.fail(fmt::format("unsupported GGUF version {} (2 and 3 are read)", out.version_));
    VANTOREL_ASSIGN_OR_RETURN(uint64_t n_tensors, p.u64("tensor count"));
    VANTOREL_ASSIGN_OR_RETURN(uint64_t n_kv, p.u64("metadata count"));
    // A key/value pair takes at least 13 bytes, a tensor entry at least 28.
    if (n_kv > p.reader().remaining() / 13)
        return p.fail(fmt::format("{} metadata entries cannot fit in the file", n_kv));
    if (n_tensors > p.reader().remaining() / 28)
        return p.fail(fmt::format("{} tensors cannot fit in the file", n_tensors));

    for (uint64_t i = 0; i < n_kv; ++i) {
        VANTOREL_ASSIGN_OR_RETURN(std::string key, p.string("metadata key"));
        VANTOREL_ASSIGN_OR_RETURN(uint32_t type, p.u32("metadata type"));
        if (!valid_type(type)) return p.fail(fmt::format("key {} has unknown type {}", key, type));
        VANTOREL_ASSIGN_OR_RETURN(GgufValue value, p.value(static_cast<GgufType>(type), 0));
        if (out.metadata_index_.count(key)) return p.fail(fmt::format("duplicate key {}", key));
        // The key is copied into the index before the next line moves it away. The index holds
        // positions rather than pointers, because the vector may move its elements as it grows.
        out.metadata_index_[key] = out.metadata_.size();
        out.metadata_.emplace_back(std::move(key), std::move(value));
    }
    // Looked up before the tensor entries, whose offsets are checked against it; without the key
    // the default stays.
    if (const GgufValue* a = out.find("general.alignment")) {
        auto v = a->as_u32();
        if (!v.ok()) return p.fail("general.alignment: " + v.error().message());
        // A power of two has a single bit set: 32 & 31 is 0, while 48 & 47 is 32. Zero is excluded
        // separately, as it would pass the bit test and then be a divisor below.
        if (*v == 0 || (*v & (*v - 1)) != 0)
            return p.fail(fmt::format("general.alignment {} is not a power of two", *v));
        out.alignment_ = *v;
    }

    for (uint64_t i = 0; i < n_tensors; ++i) {
        GgufTensorInfo t;
        VANTOREL_ASSIGN_OR_RETURN(t.name, p.string("tensor name"));
        VANTOREL_ASSIGN_OR_RETURN(uint32_t n_dims, p.u32("dimension count"));
        if (n_dims > kMaxDims)
            return p.fail(
                fmt::format("tensor {} has {} dimensions (at most {})", t.name, n_dims, kMaxDims));
        std::vector<int64_t> ne;
        for (uint32_t d = 0; d < n_dims; ++d) {
            VANTOREL_ASSIGN_OR_RETURN(uint64_t dim, p.u64("dimension"));
            // The cap keeps the cast to int64_t below from changing the value.
            if (dim > (1ull << 40))
                return p.fail(fmt::format("tensor {} has dimension {}", t.name, dim));
            ne.push_back(static_cast<int64_t>(dim));
        }
        VANTOREL_ASSIGN_OR_RETURN(uint32_t type, p.u32("tensor type"));
        const auto dtype = dtype_from_ggml(type);
        if (!dtype) return p.fail(fmt::format("tensor {} has unsupported type {}", t.name, type));
        t.dtype = *dtype;
        VANTOREL_ASSIGN_OR_RETURN(t.offset, p.u64("tensor offset"));
        // GGUF lists the fastest-varying dimension first and Tensor shapes list it last: ne =
        // {4096, 32000} becomes [32000, 4096].
        t.shape.assign(ne.rbegin(), ne.rend());
        const auto numel = shape_numel(t.shape);
        if (!numel) return p.fail(fmt::format("tensor {} has too many elements", t.name));
        const int64_t block = dtype_info(t.dtype).block_size;
        // Blocks may not span rows, which the total count alone would miss: ne = {16, 2} in Q4_0
        // has 32 values, one whole block, but each row is only half of one.
        if (!ne.empty() && ne[0] % block != 0)
            return p.fail(
                fmt::format("tensor {}: row of {} values is not a whole number of {} blocks",
                            t.name, ne[0], dtype_name(t.dtype)));
        const auto bytes_needed = dtype_bytes(t.dtype, *numel);
        if (!bytes_needed) return p.fail(fmt::format("tensor {} size overflows", t.name));
        t.bytes = *bytes_needed;
        if (t.offset % out.alignment_ != 0)
            return p.fail(fmt::format("tensor {} offset {} is not aligned to {}", t.name, t.offset,
                                      out.alignment_));
        if (out.tensor_index_.count(t.name))
            return p.fail(fmt::format("duplicate tensor {}", t.name));
        out.tensor_index_[t.name] = out.tensors_.size();
        out.tensors_.push_back(std::move(t));
    }

    const uint64_t header_end = p.reader().offset();
    // Rounds up to the next multiple of the alignment: with 32, a header ending at byte 1000 puts
    // the data at 1024, and one ending at 1024 stays there.
    const uint64_t data_offset =
        (header_end + out.alignment_ - 1) / out.alignment_ * out.alignment_;
    // A file without tensors may end right after its metadata, with no padding up to the data
    // section.
    if (data_offset > bytes.size() && !out.tensors_.empty())
        return p.fail("data section starts past the end of the file");
    out.data_offset_ = data_offset;
    const uint64_t data_size = data_offset <= bytes.size() ? bytes.size() - data_offset : 0;
    // This has to wait until the whole directory is read, because only then is the start of the
    // data section known.
    for (const GgufTensorInfo& t : out.tensors_) {
        // Comparing in two steps avoids the sum of offset and size, which could wrap. In a
        // 100-byte section, 40 bytes at offset 64 fail because only 36 remain.
        if (t.offset > data_size || t.bytes > data_size - t.offset)
            return make_error(
                "GGUF file {}: tensor {} ({} bytes at {}) runs past the end of the "
                "{}-byte data section",
                out.label_, t.name, t.bytes, t.offset, data_size);
    }
    return out;
}

const GgufValue* GgufFile::find(const std::string& key) const {
    auto it = metadata_index_.find(key);
    // Points into metadata_, so it is good only while this GgufFile keeps its entries.
    return it == metadata_index_.end() ? nullptr : &metadata_[it->second].second;
}

const GgufTensorInfo* GgufFile::find_tensor(const std::string& name) const {
    auto it = tensor_index_.find(name);
    return it == tensor_index_.end() ? nullptr : &tensors_[it->second];
}

Result<Tensor> GgufFile::tensor(const std::string& name) const {
    const GgufTensorInfo* t = find_tensor(name);
    if (t == nullptr) return make_error("cannot find tensor {} in {}", name, label_);
    // The offset is relative to the data section; parse has checked that the tensor's bytes lie
    // inside the file.
    const uint8_t* p = bytes_.data() + data_offset_ + t->offset;
    // The file's alignment may be as small as 1: copy when the element type needs more.
    const size_t need = is_quantized(t->dtype) ? 2 : dtype_info(t->dtype).block_bytes;
    // An aligned tensor is a view of the file's bytes and takes a share of owner_, so it can
    // outlive this GgufFile. An F32 tensor at an address that is not a multiple of 4 goes to the
    // copy below.
    if (reinterpret_cast<uintptr_t>(p) % need == 0)
        return Tensor::view_of(owner_, p, t->dtype, t->shape);
    Tensor copy = Tensor::empty(t->dtype, t->shape);
    std::memcpy(copy.mutable_raw(), p, t->bytes);
    return copy;
}

}  // namespace vantorel::ml
