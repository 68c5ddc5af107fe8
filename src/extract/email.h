// The e-mail reader: an Internet message file (eml) as its four main header fields and its raw
// body. A free function of the dispatch's `Reader` shape; no shared state, any thread.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "extract/extracted_content.h"

namespace vantorel::extract {

Result<ExtractedContent> extract_eml(const std::filesystem::path& path,
                                     const ExtractOptions& options);

}  // namespace vantorel::extract
