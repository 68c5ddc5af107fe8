/*
 * Constant tables describe each element type's block layout and map it to and from the type ids of
 * GGUF files. Size computation and the id lookups read these tables, while safetensors names are
 * matched directly.
 */
#include "ml/tensor/dtype.h"

#include <array>
#include <limits>

namespace vantorel::ml {

namespace {

// Indexed by the enum value in dtype_info, so the entries must stay in the order of DType; a new
// type needs its row at the same position.
constexpr std::array<DTypeInfo, kDTypeCount> kInfo = {{
    {"f32", 1, 4, false},      {"f16", 1, 2, false},     {"bf16", 1, 2, false},
    {"f64", 1, 8, false},      {"i64", 1, 8, false},     {"i32", 1, 4, false},
    {"i16", 1, 2, false},      {"i8", 1, 1, false},      {"u8", 1, 1, false},
    {"q4_0", 32, 18, true},    {"q4_1", 32, 20, true},   {"q5_0", 32, 22, true},
    {"q5_1", 32, 24, true},    {"q8_0", 32, 34, true},   {"q2_k", 256, 84, true},
    {"q3_k", 256, 110, true},  {"q4_k", 256, 144, true}, {"q5_k", 256, 176, true},
    {"q6_k", 256, 210, true},  {"q8_k", 256, 292, true}, {"q5_0g", 32, 22, true},
    {"q4_kg", 256, 144, true},
}};

struct GgmlId {
    uint32_t id;
    DType type;
};
// Ids without an entry are rejected by dtype_from_ggml.
constexpr std::array<GgmlId, 19> kGgml = {{
    {0, DType::F32},   {1, DType::F16},   {2, DType::Q4_0},  {3, DType::Q4_1},  {6, DType::Q5_0},
    {7, DType::Q5_1},  {8, DType::Q8_0},  {10, DType::Q2_K}, {11, DType::Q3_K}, {12, DType::Q4_K},
    {13, DType::Q5_K}, {14, DType::Q6_K}, {15, DType::Q8_K}, {24, DType::I8},   {25, DType::I16},
    {26, DType::I32},  {27, DType::I64},  {28, DType::F64},  {30, DType::BF16},
}};

}  // namespace

const DTypeInfo& dtype_info(DType t) {
    return kInfo[static_cast<size_t>(t)];
}

std::optional<size_t> dtype_bytes(DType t, int64_t n) {
    const DTypeInfo& info = dtype_info(t);
    // Q4_K with n = 512 gives 2 blocks and 288 bytes; n = 100 is no whole number of 256-value
    // blocks and gives nullopt.
    if (n < 0 || n % info.block_size != 0) return std::nullopt;
    const uint64_t blocks = static_cast<uint64_t>(n / info.block_size);
    // Dividing the limit tests the product before it is formed, since an unsigned product would
    // wrap silently.
    if (blocks > std::numeric_limits<uint64_t>::max() / info.block_bytes) return std::nullopt;
    return static_cast<size_t>(blocks * info.block_bytes);
}

std::optional<DType> dtype_from_ggml(uint32_t id) {
    for (const auto& g : kGgml)
        if (g.id == id) return g.type;
    return std::nullopt;
}

uint32_t dtype_to_ggml(DType t) {
    for (const auto& g : kGgml)
        if (g.type == t) return g.id;
    return 0;  // Q5_0G, Q4_KG: only made in memory
}

std::optional<DType> dtype_from_safetensors(std::string_view name) {
    if (name == "F32") return DType::F32;
    if (name == "F16") return DType::F16;
    if (name == "BF16") return DType::BF16;
    if (name == "F64") return DType::F64;
    if (name == "I64") return DType::I64;
    if (name == "I32") return DType::I32;
    if (name == "I16") return DType::I16;
    if (name == "I8") return DType::I8;
    // Safetensors stores a BOOL as one byte, so it shares U8.
    if (name == "U8" || name == "BOOL") return DType::U8;
    return std::nullopt;
}

}  // namespace vantorel::ml
