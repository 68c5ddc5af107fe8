#include "extract/media_metadata.h"

#include "extract/text_extractor.h"

namespace vantorel::extract {

// Until the media readers land, media files are indexed by name only.
Result<ExtractedContent> extract_exif(const std::filesystem::path& path, const ExtractOptions&) {
    return unsupported_record(path);
}
Result<ExtractedContent> extract_audio_metadata(const std::filesystem::path& path,
                                                const ExtractOptions&) {
    return unsupported_record(path);
}
Result<ExtractedContent> extract_video_metadata(const std::filesystem::path& path,
                                                const ExtractOptions&) {
    return unsupported_record(path);
}

}  // namespace vantorel::extract
