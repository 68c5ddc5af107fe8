// Builders of small media files for the extraction tests: EXIF blocks in JPEG and TIFF files,
// and PCM WAV files with an optional INFO tag list. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::extract::fixtures {

// One IFD entry: tag, TIFF type (2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL) and its value bytes
// (little-endian); the count is derived from the type.
struct TiffEntry {
    uint16_t tag;
    uint16_t type;
    std::string value;
};
TiffEntry ascii_entry(uint16_t tag, const std::string& text);  // adds the NUL
TiffEntry short_entry(uint16_t tag, uint16_t value);
TiffEntry long_entry(uint16_t tag, uint32_t value);
TiffEntry rational_entry(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values);

// A little-endian TIFF structure: IFD0, and the Exif and GPS IFDs when not empty.
std::string tiff_bytes(std::vector<TiffEntry> ifd0, const std::vector<TiffEntry>& exif,
                       const std::vector<TiffEntry>& gps);
// A JPEG holding the TIFF structure in an APP1 "Exif" segment (no image data is needed).
std::string jpeg_with_exif(const std::string& tiff);
std::string jpeg_without_exif();

struct WavTags {
    std::string title, artist, album, genre, year;
};
// 16-bit mono PCM of silence at `rate` Hz lasting `millis`, with a LIST/INFO chunk when any
// tag is set.
std::string wav_bytes(uint32_t rate, uint32_t millis, const WavTags& tags = {});

}  // namespace vantorel::extract::fixtures
