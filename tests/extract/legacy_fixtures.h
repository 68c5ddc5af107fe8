// Byte-building helpers for the legacy Office fixtures: little-endian integers and UTF-16
// text, as the compound-file writer and the Word, PowerPoint and Outlook fixtures store them.
// Header-only; single-threaded test code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::testing {

inline std::string le16(uint16_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
inline std::string le32(uint32_t v) {
    return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16));
}
inline std::string le64(uint64_t v) {
    return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32));
}

// UTF-8 (well-formed test text) to UTF-16 code units.
inline std::u16string utf16_units(std::string_view s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k < len; ++k)
            cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

// UTF-8 to UTF-16LE bytes.
inline std::string utf16le(std::string_view utf8) {
    std::string out;
    for (char16_t u : utf16_units(utf8)) out += le16(u);
    return out;
}

}  // namespace vantorel::testing
