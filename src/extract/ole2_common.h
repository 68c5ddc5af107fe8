// The layer the legacy Office readers (Word 97, PowerPoint 97, Outlook messages) share:
// opening a compound file, bounded stream reads, the name-only placeholder that stands in for
// damaged, encrypted or unsupported content, and the detection of files that only carry a
// legacy extension (a ZIP package or RTF). Free functions without shared state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "extract/compound_file.h"
#include "extract/extracted_content.h"

namespace vantorel::extract::ole2 {

// No stream is read past this many bytes (100 MiB).
inline constexpr uint64_t kMaxStreamBytes = 104857600;

inline constexpr std::string_view kNotCompound = "not a compound file";

// The compound file at `path`; none when the file is not a readable compound file (the
// reason goes to the debug log). An error only when the file cannot be opened at all.
Result<std::optional<CompoundFile>> open(const std::filesystem::path& path);

// The first kMaxStreamBytes of a stream; none when the path is missing or names a storage. A
// read error ends the read: the bytes read before it are returned.
std::optional<std::string> read_stream(const CompoundFile& file, std::string_view stream_path);

// The file indexed by name only, with {"extractor_version", "format", "reason", "type":
// "unsupported"} as metadata; logs the reason at debug level.
ExtractedContent placeholder(const std::filesystem::path& path, std::string_view format,
                             std::string_view reason);

// Adds {"container", "extractor_version", "format"} to the metadata of content read through
// another container; other keys stay. Content without metadata gets the stamp alone.
ExtractedContent stamped(ExtractedContent content, std::string_view format,
                         std::string_view container);

enum class Container { Zip, Rtf, Other };
// What the first bytes of the file say it is; Other when it cannot be read.
Container disguise(const std::filesystem::path& path);

// Runs an Office Open XML reader on a ZIP file that carries a legacy extension. Its failure,
// or a package without text, becomes a placeholder; a stop the caller requested is returned
// as the error it is.
Result<ExtractedContent> extract_disguised_ooxml(const std::filesystem::path& path,
                                                 std::string_view format,
                                                 std::string_view container, Reader reader,
                                                 const ExtractOptions& options);

// "File: " + file name + " Location: " + parent folder.
std::string name_text(const std::filesystem::path& path);

}  // namespace vantorel::extract::ole2
