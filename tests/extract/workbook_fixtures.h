// Test-only builders of small workbooks: XLSX packages from sheet XML, with optional shared
// strings and styles. Single-threaded.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantorel::testing {

struct XlsxSheet {
    std::string name;
    std::string rows;    // the content of <sheetData>
    std::string tail{};  // what follows <sheetData>, such as <mergeCells>
};

struct XlsxBook {
    std::vector<XlsxSheet> sheets;
    std::vector<std::string> shared_strings;  // written as <si><t>..</t></si>
    std::string styles;                       // the content of <styleSheet>, when not empty
    bool omit_sheet_part = false;             // leave out the part of the second sheet
};

void write_xlsx(const std::filesystem::path& path, const XlsxBook& book);

}  // namespace vantorel::testing
