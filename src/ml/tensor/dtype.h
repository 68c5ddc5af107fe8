// Element types of tensors: plain numbers and the block-quantised formats of GGUF files.
// A block format stores `block_size` consecutive values of a row in `block_bytes` bytes;
// plain types have block size 1. Constant tables; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantorel::ml {

enum class DType : uint8_t {
    F32,
    F16,
    BF16,
    F64,
    I64,
    I32,
    I16,
    I8,
    U8,
    Q4_0,
    Q4_1,
    Q5_0,
    Q5_1,
    Q8_0,
    Q2_K,
    Q3_K,
    Q4_K,
    Q5_K,
    Q6_K,
    Q8_K,
    // Q5_0 blocks regrouped per row for the kernels (quant.h): each four blocks of a row as
    // their nibbles, then their fifth bits, then their scales; the row's last blocks short of
    // four as stored. A row takes the bytes it takes in Q5_0. Only made in memory, at a model's
    // load; no file stores it.
    Q5_0G,
    // Q4_K blocks with their nibble bytes in the order the AVX-512 kernel reads them (quant.h);
    // otherwise as stored. Only made in memory, at a model's load.
    Q4_KG,
};

inline constexpr int kDTypeCount = static_cast<int>(DType::Q4_KG) + 1;

struct DTypeInfo {
    std::string_view name;  // "f32", "q4_k", ...
    int64_t block_size;     // values per block (1 for plain types)
    size_t block_bytes;     // bytes per block
    bool quantized;
};

const DTypeInfo& dtype_info(DType t);
inline std::string_view dtype_name(DType t) {
    return dtype_info(t).name;
}
inline bool is_quantized(DType t) {
    return dtype_info(t).quantized;
}

// Bytes of `n` consecutive values; nullopt when n is not a whole number of blocks or the
// size overflows.
std::optional<size_t> dtype_bytes(DType t, int64_t n);

// GGUF (ggml) type ids; nullopt for ids this library does not read (the i-quants, Q8_1).
// dtype_to_ggml gives 0 for Q5_0G and Q4_KG, which no file stores.
std::optional<DType> dtype_from_ggml(uint32_t id);
uint32_t dtype_to_ggml(DType t);

// Safetensors dtype names ("F32", "BF16", ...); nullopt for names without a DType here.
std::optional<DType> dtype_from_safetensors(std::string_view name);

}  // namespace vantorel::ml
