// The per-format workbook openers behind `open_workbook`. Each returns the reader's own error
// message; `open_workbook` and its callers add the context.
#pragma once

#include <filesystem>
#include <memory>

#include "core/result.h"
#include "extract/workbook.h"

namespace vantorel::extract {

Result<std::unique_ptr<Workbook>> open_xlsx_workbook(const std::filesystem::path& path,
                                                     ZipLimits limits);
Result<std::unique_ptr<Workbook>> open_xlsb_workbook(const std::filesystem::path& path,
                                                     ZipLimits limits);
Result<std::unique_ptr<Workbook>> open_ods_workbook(const std::filesystem::path& path,
                                                    ZipLimits limits);
Result<std::unique_ptr<Workbook>> open_xls_workbook(const std::filesystem::path& path);

}  // namespace vantorel::extract
