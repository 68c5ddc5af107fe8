/*
 * Extracts the biggest picture from an icon or cursor file as a standalone PNG or BMP.
 * ico_largest_payload first validates the directory through looks_like_ico, then ranks the entries
 * and bounds-checks the winner's data. PNG data is copied unchanged; a bitmap gets a file header
 * in front and its height halved. The functions share no state.
 */
#include "previews/ico_image.h"

#include <cstdint>

namespace vantorel::previews {

namespace {

// The byte readers do no bounds checks; callers must have tested the size first.
uint16_t le16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                                 (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t le32(std::string_view b, size_t at) {
    return uint32_t{le16(b, at)} | (uint32_t{le16(b, at + 2)} << 16);
}
void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr size_t kDirBytes = 6;
constexpr size_t kEntryBytes = 16;
constexpr uint32_t kBitfields = 3;

}  // namespace

bool looks_like_ico(std::string_view b) {
    if (b.size() < kDirBytes) return false;
    const uint16_t type = le16(b, 2);
    return le16(b, 0) == 0 && (type == 1 || type == 2) && le16(b, 4) > 0;
}

Result<IcoPayload> ico_largest_payload(std::string_view b) {
    if (!looks_like_ico(b)) return Error("not an icon file");
    const size_t count = le16(b, 4);
    // The count has at most 16 bits, so the product stays near one mebibyte and cannot overflow.
    if (kDirBytes + count * kEntryBytes > b.size()) {
        return make_error("icon directory of {} entries runs past the end of the file", count);
    }
    size_t best = 0;
    uint64_t best_pixels = 0;
    uint16_t best_bits = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t e = kDirBytes + i * kEntryBytes;
        // The directory stores a side in one byte, with 0 standing for 256.
        const uint32_t w = static_cast<uint8_t>(b[e]) == 0 ? 256 : static_cast<uint8_t>(b[e]);
        const uint32_t h =
            static_cast<uint8_t>(b[e + 1]) == 0 ? 256 : static_cast<uint8_t>(b[e + 1]);
        const uint64_t pixels = uint64_t{w} * h;
        const uint16_t bits = le16(b, e + 6);
        // The first entry is taken unconditionally, and a full tie keeps the earlier one. A 32x32
        // entry at 8 bits beats a 16x16 one at 32 bits, since 1024 pixels exceed 256.
        if (i == 0 || pixels > best_pixels || (pixels == best_pixels && bits > best_bits)) {
            best = i;
            best_pixels = pixels;
            best_bits = bits;
        }
    }
    const size_t e = kDirBytes + best * kEntryBytes;
    const uint64_t size = le32(b, e + 8);
    const uint64_t offset = le32(b, e + 12);
    if (size == 0) return Error("icon entry has no data");
    // Comparing the offset first keeps the subtraction from wrapping around.
    if (offset > b.size() || size > b.size() - offset) {
        return make_error("icon entry at {} of {} bytes runs past the end of the file", offset,
                          size);
    }
    const std::string_view data = b.substr(offset, size);
    if (data.size() >= 8 && data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) {
        return IcoPayload{ml::ImageFormat::Png, std::string(data)};
    }
    // A device-independent bitmap whose height counts the colour bitmap and the mask.
    if (data.size() < 40) return Error("icon bitmap header is cut short");
    const uint32_t header = le32(data, 0);
    if (header < 40 || header > data.size()) return Error("icon bitmap header is damaged");
    const uint32_t height = le32(data, 8);
    const uint16_t bits = le16(data, 14);
    const uint32_t compression = le32(data, 16);
    const uint32_t used = le32(data, 32);
    uint64_t palette = 0;
    if (bits <= 8) {
        // A colour count of 0 means the full palette for the depth, so 8 bits give 256 colours and
        // 1024 palette bytes.
        const uint64_t colours = used != 0 ? used : (uint64_t{1} << bits);
        if (colours > 256) return Error("icon bitmap palette is damaged");
        palette = colours * 4;
    }
    // A 40-byte header has its masks stored behind it; longer headers hold them inside, where
    // `header` already counts them.
    if (header == 40 && compression == kBitfields) palette += 12;  // the three colour masks
    // The BMP file header takes 14 bytes. A 32-bit picture with a 40-byte header and no palette
    // has its pixels at 54, an 8-bit one with a full palette at 1078.
    const uint64_t pixels_at = 14 + uint64_t{header} + palette;
    if (pixels_at - 14 > data.size()) return Error("icon bitmap palette runs past its data");
    std::string bmp = "BM";
    put32(bmp, static_cast<uint32_t>(14 + data.size()));
    put32(bmp, 0);
    put32(bmp, static_cast<uint32_t>(pixels_at));
    bmp += data;
    // The colour bitmap is the top half; stored bottom-up, so halving keeps its rows.
    const int32_t stored = static_cast<int32_t>(height);
    const uint32_t half = static_cast<uint32_t>(stored / 2);
    // The height field lies 8 bytes into the bitmap header, behind the 14 bytes added above. A
    // 32x32 icon stores 64 there and gets 32.
    for (int i = 0; i < 4; ++i) bmp[14 + 8 + i] = static_cast<char>((half >> (8 * i)) & 0xFF);
    return IcoPayload{ml::ImageFormat::Bmp, std::move(bmp)};
}

}  // namespace vantorel::previews
