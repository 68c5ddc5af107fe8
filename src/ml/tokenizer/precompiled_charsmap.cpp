/*
 * Unpacks a character map and looks up replacements in it. from_base64 turns text into bytes,
 * from_bytes splits these into trie units and a table of NUL-terminated strings, and transform
 * walks the trie byte by byte until it meets a value, an index into that table. Parsing checks
 * sizes only, so transform tests each index before it reads.
 */
#include "ml/tokenizer/precompiled_charsmap.h"

namespace vantorel::ml {

Result<std::string> decode_base64(std::string_view in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    std::string out;
    out.reserve(in.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=' || c == '\n' || c == '\r') continue;
        const int v = value(c);
        if (v < 0) return make_error("invalid base64 character");
        // Old high bits may fall off acc, but fewer than 8 unread bits remain after each step, so
        // none are lost. "TWE=" gives "Ma", and its last 2 bits are dropped.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

Result<PrecompiledCharsmap> PrecompiledCharsmap::from_base64(std::string_view base64) {
    VANTOREL_ASSIGN_OR_RETURN(std::string blob, decode_base64(base64));
    return from_bytes(blob);
}

Result<PrecompiledCharsmap> PrecompiledCharsmap::from_bytes(std::string_view blob) {
    auto u32_at = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(blob[at])) |
               static_cast<uint32_t>(static_cast<unsigned char>(blob[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(blob[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(blob[at + 3])) << 24;
    };
    if (blob.size() < 4) return make_error("precompiled charsmap is too short");
    const uint32_t trie_bytes = u32_at(0);
    // The size is at least 4 here, so the subtraction cannot wrap. In a 20-byte blob with trie
    // size 8, units start at bytes 4 and 8 and the strings fill bytes 12 to 19.
    if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) {
        return make_error("precompiled charsmap has an invalid trie size {}", trie_bytes);
    }
    PrecompiledCharsmap out;
    out.trie_.reserve(trie_bytes / 4);
    for (size_t at = 4; at < 4 + trie_bytes; at += 4) out.trie_.push_back(u32_at(at));
    out.normalized_ = std::string(blob.substr(4 + trie_bytes));
    return out;
}

std::optional<std::string_view> PrecompiledCharsmap::transform(std::string_view chunk) const {
    // Double-array units: bits 0-7 label, bit 8 "has leaf", bit 9 offset scale, bits 10-30
    // offset; a leaf unit holds its value in bits 0-30 with bit 31 set.
    auto offset = [](uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); };
    if (trie_.empty()) return std::nullopt;
    size_t pos = offset(trie_[0]);
    for (char ch : chunk) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == 0) break;
        // XOR with the byte picks the child slot: offset 0x100 and 'A' (0x41) lead to slot 0x141.
        pos ^= c;
        if (pos >= trie_.size()) return std::nullopt;
        const uint32_t unit = trie_[pos];
        // One comparison rejects both a wrong label and a leaf unit, whose bit 31 is set.
        if ((unit & ((1u << 31) | 0xFF)) != c) return std::nullopt;
        pos ^= offset(unit);
        if (pos >= trie_.size()) return std::nullopt;
        if ((unit >> 8) & 1) {
            const size_t index = trie_[pos] & ((1u << 31) - 1);
            if (index >= normalized_.size()) return std::nullopt;
            // An index that points straight at a NUL gives an empty replacement, which is not the
            // same as nullopt for no match. The view points into this object's table and must not
            // outlive it.
            const size_t end = normalized_.find('\0', index);
            return std::string_view(normalized_)
                .substr(index, (end == std::string::npos ? normalized_.size() : end) - index);
        }
    }
    return std::nullopt;
}

}  // namespace vantorel::ml
