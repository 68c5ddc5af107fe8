// The front door of content extraction: `extract_with_metadata` picks the reader of a file by
// its lower-case extension (or, for a few well-known names, by its name), runs it and caps the
// text. Also the records that need no reader: name-only, unsupported and the inline image
// record. Synchronous; callers run it on the blocking pool. No shared state: any number of
// calls may run at once on different threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "extract/extracted_content.h"

namespace vantorel::extract {

// Reads `path` with the reader its name selects and applies the text cap. A reader's error is
// returned unchanged; a stop requested through `options` gives a `cancelled` error
// (kCancelledMessage).
Result<ExtractedContent> extract_with_metadata(const std::filesystem::path& path,
                                               const ExtractOptions& options = {});

// The record of a file indexed by its name only; never opens the file, never fails.
ExtractedContent name_only(const std::filesystem::path& path);
// "File: " name " Location: " parent, with {"format": format, "type": kind}.
ExtractedContent name_only_with_type(const std::filesystem::path& path, std::string_view kind,
                                     std::string_view format);
// The name-only record of kind "unsupported" with the file's extension as format.
ExtractedContent unsupported_record(const std::filesystem::path& path);
// "Image file: " name with {"format": extension, "type": "image"}; never opens the file.
ExtractedContent inline_image_record(const std::filesystem::path& path);

// Cuts the text at the largest character boundary not above MAX_EXTRACTED_TEXT_BYTES and logs
// a warning naming `produced_bytes` (the length the reader produced, which may exceed what it
// kept in memory) and the kept length. Metadata is left alone.
ExtractedContent cap_extracted_text(const std::filesystem::path& path, ExtractedContent content,
                                    size_t produced_bytes);

// The name of the reader the dispatch would choose for this path ("plain_text", "latex", "pdf",
// "docx", ..., "unsupported"), for tools and tests; never opens the file.
std::string_view reader_name_for(const std::filesystem::path& path);

}  // namespace vantorel::extract
