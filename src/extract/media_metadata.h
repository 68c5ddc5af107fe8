// Readers of media files, which carry no text of their own: photo EXIF fields (jpg, tif), audio
// tags and properties, and video length and title. Each writes a few labelled lines and the same
// facts as metadata keys. Free functions of the dispatch's `Reader` shape; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.h"
#include "extract/extracted_content.h"

namespace vantorel::extract {

Result<ExtractedContent> extract_exif(const std::filesystem::path& path,
                                      const ExtractOptions& options);
Result<ExtractedContent> extract_audio_metadata(const std::filesystem::path& path,
                                                const ExtractOptions& options);
// Never fails: the worst result is the "Video: " line alone.
Result<ExtractedContent> extract_video_metadata(const std::filesystem::path& path,
                                                const ExtractOptions& options);

// "Duration: " minutes ":" seconds as two digits (75:03), shared by audio and video.
std::string duration_line(int64_t seconds);

}  // namespace vantorel::extract
