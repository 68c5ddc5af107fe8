// Formats whose readers are not built yet: their files are indexed as unsupported records, by
// name only. Each function leaves this file when its reader arrives.
#include "extract/legacy.h"
#include "extract/text_extractor.h"

namespace vantorel::extract::ole2 {

Result<ExtractedContent> extract_doc(const std::filesystem::path& path, const ExtractOptions&) {
    return unsupported_record(path);
}
Result<ExtractedContent> extract_ppt(const std::filesystem::path& path, const ExtractOptions&) {
    return unsupported_record(path);
}
Result<ExtractedContent> extract_msg(const std::filesystem::path& path, const ExtractOptions&) {
    return unsupported_record(path);
}

}  // namespace vantorel::extract::ole2
