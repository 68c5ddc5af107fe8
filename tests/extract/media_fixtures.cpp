/*
 * Assembles small TIFF, JPEG and WAV files in memory, using strings as byte buffers. TIFF and RIFF
 * numbers are written low byte first by shared helpers, while the JPEG segment length goes high
 * byte first. A TIFF is laid out in two passes: the directories are measured with placeholder
 * pointers, then the real offsets are filled in and the directories written in the same order. A
 * WAV is built from the inside out, so that each chunk's size is known when its header is written.
 */
#include "media_fixtures.h"

namespace vantorel::extract::fixtures {

namespace {

// Low byte first: 0x1234 is stored as 34 12.
void media_fixtures_put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
// Low half first, so 0x12345678 is stored as 78 56 34 12.
void media_fixtures_put32(std::string& s, uint32_t v) {
    media_fixtures_put16(s, static_cast<uint16_t>(v & 0xFFFF));
    media_fixtures_put16(s, static_cast<uint16_t>(v >> 16));
}

// Bytes per value of a TIFF type, used to turn a byte length into a count. A RATIONAL is two 32
// bit numbers, hence 8; types not listed count single bytes, which suits ASCII.
uint32_t type_size(uint16_t type) {
    switch (type) {
        case 3:
            return 2;
        case 4:
            return 4;
        case 5:
            return 8;
        default:
            return 1;
    }
}

// Writes one IFD at `offset` (its data follows it); returns the IFD and data bytes.
std::string write_ifd(const std::vector<TiffEntry>& entries, uint32_t offset) {
    std::string ifd, data;
    // The directory takes 2 bytes for the entry count, 12 per entry and 4 for the link to the next
    // one. Two entries at offset 8 put the data at 8 + 2 + 24 + 4 = 38.
    const uint32_t data_start = offset + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    media_fixtures_put16(ifd, static_cast<uint16_t>(entries.size()));
    for (const TiffEntry& e : entries) {
        media_fixtures_put16(ifd, e.tag);
        media_fixtures_put16(ifd, e.type);
        // The field counts values, not bytes: three rationals are 24 bytes and give 3. The bytes
        // must be a whole multiple of the type's size.
        media_fixtures_put32(ifd, static_cast<uint32_t>(e.value.size() / type_size(e.type)));
        // A value of up to 4 bytes sits in the entry itself, padded with zeros, so the SHORT 400
        // is stored as 90 01 00 00. A longer one goes to the data area and the entry holds its
        // offset from the start of the TIFF.
        if (e.value.size() <= 4) {
            std::string v = e.value;
            v.resize(4, '\0');
            ifd += v;
        } else {
            media_fixtures_put32(ifd, data_start + static_cast<uint32_t>(data.size()));
            data += e.value;
            // Pads to an even length so that the next value starts on an even offset, as TIFF
            // requires.
            if (data.size() % 2) data.push_back('\0');
        }
    }
    // A zero link ends the chain of directories.
    media_fixtures_put32(ifd, 0);
    return ifd + data;
}

// Measures by writing at offset 0. The offset changes the pointers stored but not the length, so
// the size holds for any position.
size_t ifd_size(const std::vector<TiffEntry>& entries) {
    return write_ifd(entries, 0).size();
}

// A RIFF chunk: four character id, body size, body. The pad byte for an odd body is not counted in
// the size, so a 5 byte body records 5 but takes 14 bytes in all. A wrong pad would shift each
// chunk after it.
std::string chunk(const std::string& id, const std::string& body) {
    std::string s = id;
    media_fixtures_put32(s, static_cast<uint32_t>(body.size()));
    s += body;
    if (body.size() % 2) s.push_back('\0');
    return s;
}

}  // namespace

TiffEntry ascii_entry(uint16_t tag, const std::string& text) {
    return {tag, 2, text + std::string(1, '\0')};
}
TiffEntry short_entry(uint16_t tag, uint16_t value) {
    std::string s;
    media_fixtures_put16(s, value);
    return {tag, 3, s};
}
TiffEntry long_entry(uint16_t tag, uint32_t value) {
    std::string s;
    media_fixtures_put32(s, value);
    return {tag, 4, s};
}
// Each pair is written as numerator, then denominator.
TiffEntry rational_entry(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values) {
    std::string s;
    for (auto [n, d] : values) {
        media_fixtures_put32(s, n);
        media_fixtures_put32(s, d);
    }
    return {tag, 5, s};
}

std::string tiff_bytes(std::vector<TiffEntry> ifd0, const std::vector<TiffEntry>& exif,
                       const std::vector<TiffEntry>& gps) {
    // Pointers first with placeholder values, so that the sizes are known.
    if (!exif.empty()) ifd0.push_back(long_entry(0x8769, 0));
    if (!gps.empty()) ifd0.push_back(long_entry(0x8825, 0));
    const uint32_t ifd0_at = 8;
    // With an empty IFD0 and only GPS data, the directory holds one pointer and takes 2 + 12 + 4 =
    // 18 bytes, so the GPS directory starts at 8 + 18 = 26.
    const uint32_t exif_at = ifd0_at + static_cast<uint32_t>(ifd_size(ifd0));
    const uint32_t gps_at = exif_at + (exif.empty() ? 0 : static_cast<uint32_t>(ifd_size(exif)));
    // Swapping in the real offsets keeps the measured sizes, because a LONG fits inside its entry
    // whatever its value.
    for (TiffEntry& e : ifd0) {
        if (e.tag == 0x8769) e = long_entry(0x8769, exif_at);
        if (e.tag == 0x8825) e = long_entry(0x8825, gps_at);
    }
    // The header is 8 bytes: "II" for little-endian, the number 42 and the offset of IFD0, which
    // follows at once.
    std::string s = "II";
    media_fixtures_put16(s, 42);
    media_fixtures_put32(s, ifd0_at);
    s += write_ifd(ifd0, ifd0_at);
    if (!exif.empty()) s += write_ifd(exif, exif_at);
    if (!gps.empty()) s += write_ifd(gps, gps_at);
    return s;
}

std::string jpeg_with_exif(const std::string& tiff) {
    // The explicit length 6 keeps the two NUL bytes, at which a plain C string would end.
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    std::string s = "\xFF\xD8\xFF\xE1";
    // The segment length includes its own two bytes but not the marker. It has 16 bits, so the
    // TIFF part can be at most 65535 - 2 - 6 = 65527 bytes.
    const auto len = static_cast<uint16_t>(payload.size() + 2);
    s.push_back(static_cast<char>(len >> 8));
    s.push_back(static_cast<char>(len & 0xFF));
    return s + payload + "\xFF\xD9";
}

std::string jpeg_without_exif() {
    static constexpr char kJfif[] =
        "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xD9";
    // The length is taken from the array, less the final NUL, because the data itself contains
    // zero bytes.
    return std::string(kJfif, sizeof kJfif - 1);
}

std::string wav_bytes(uint32_t rate, uint32_t millis, const WavTags& tags) {
    std::string fmt;
    media_fixtures_put16(fmt, 1);  // PCM
    media_fixtures_put16(fmt, 1);  // mono
    media_fixtures_put32(fmt, rate);
    // Bytes per second: one channel of 2 byte samples, so 8000 Hz gives 16000.
    media_fixtures_put32(fmt, rate * 2);
    media_fixtures_put16(fmt, 2);
    media_fixtures_put16(fmt, 16);
    // Computed in 64 bits so that rate times milliseconds does not overflow. 8000 Hz for 2500 ms
    // gives 20000 samples, or 40000 bytes of silence.
    const uint64_t samples = uint64_t{rate} * millis / 1000;
    std::string body = "WAVE" + chunk("fmt ", fmt) + chunk("data", std::string(samples * 2, '\0'));
    std::string info;
    for (auto [id, value] : {std::pair{"INAM", &tags.title}, std::pair{"IART", &tags.artist},
                             std::pair{"IPRD", &tags.album}, std::pair{"IGNR", &tags.genre},
                             std::pair{"ICRD", &tags.year}}) {
        // An empty tag gets no chunk at all; the others are stored with a closing NUL that counts
        // towards their size.
        if (!value->empty()) info += chunk(id, *value + std::string(1, '\0'));
    }
    if (!info.empty()) body += chunk("LIST", "INFO" + info);
    return chunk("RIFF", body);
}

}  // namespace vantorel::extract::fixtures
