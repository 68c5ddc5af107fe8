// Merged ranges and column widths of one XLSX sheet, read straight from the package by
// substring scanning (no XML parser, no entity decoding): the workbook part lists the sheets'
// relationship ids, the relationships part names the sheet's part, and that part's
// `mergeCell` and `col` elements give the layout. Every failure means no layout. Free
// functions without shared state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extract/zip_archive.h"
#include "spreadsheet/sheet_types.h"

namespace vantorel::spreadsheet {

// Bytes of one layout part read at most; a larger part (or one that inflates past the
// archive's budget) means no layout.
inline constexpr uint64_t kMaxLayoutPartBytes = 64ull << 20;
// Merged ranges returned at most.
inline constexpr size_t kMaxMerges = 5'001;

struct SheetLayout {
    std::vector<Merge> merges;
    std::vector<float> col_widths;  // empty, or exactly `columns` widths
};

std::optional<SheetLayout> parse_xlsx_layout(const std::filesystem::path& path,
                                             uint64_t sheet_index, uint32_t columns);

// An entry's content as UTF-8 text; none when it is missing, unreadable, larger than
// kMaxLayoutPartBytes or not valid UTF-8.
std::optional<std::string> read_zip_string(const extract::ZipArchive& archive,
                                           std::string_view name);

// The raw value of attribute `name` in the text of one start tag: the name must begin the
// text or follow white space, be followed at once by "=" and a quote, and the value runs to
// the next same quote.
std::optional<std::string_view> attr_value(std::string_view tag, std::string_view name);

std::vector<Merge> extract_merges(std::string_view sheet_xml);
std::vector<float> extract_col_widths(std::string_view sheet_xml, uint32_t columns);

// "B3" -> (2, 1); "$" markers are skipped, letters of either case; a row or column past
// 32 bits, a row 0 or any stray character fails.
std::optional<std::pair<uint32_t, uint32_t>> a1_to_rc(std::string_view reference);

}  // namespace vantorel::spreadsheet
