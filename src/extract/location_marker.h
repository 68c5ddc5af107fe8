// The location marker that readers write into their text where a page, sheet, slide, section
// or chapter begins: U+FEFF "<<PAGE_BREAK:" kind ":" number ">>" U+FEFF. The chunker removes
// the markers and keeps the last one before each chunk as that chunk's location.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::extract {

inline constexpr std::string_view kMarkerPrefix = "\xEF\xBB\xBF<<PAGE_BREAK:";  // 16 bytes
inline constexpr std::string_view kMarkerSuffix = ">>\xEF\xBB\xBF";             // 5 bytes

// The kinds in use.
namespace marker_kind {
inline constexpr std::string_view kPage = "page";
inline constexpr std::string_view kSheet = "sheet";
inline constexpr std::string_view kSlide = "slide";
inline constexpr std::string_view kSection = "section";
inline constexpr std::string_view kChapter = "chapter";
}  // namespace marker_kind

std::string location_marker(std::string_view kind, int64_t number);
void append_location_marker(std::string& out, std::string_view kind, int64_t number);

}  // namespace vantorel::extract
