// Readers of the legacy Office compound files: Word 97 documents, PowerPoint 97 presentations
// and Outlook messages. Free functions of the dispatch's `Reader` shape; no shared state, any
// thread.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "extract/extracted_content.h"

namespace vantorel::extract::ole2 {

Result<ExtractedContent> extract_doc(const std::filesystem::path& path,
                                     const ExtractOptions& options);
Result<ExtractedContent> extract_ppt(const std::filesystem::path& path,
                                     const ExtractOptions& options);
Result<ExtractedContent> extract_msg(const std::filesystem::path& path,
                                     const ExtractOptions& options);

}  // namespace vantorel::extract::ole2
