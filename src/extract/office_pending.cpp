// Formats whose readers are not built yet: their files are indexed as unsupported records, by
// name only. Each function leaves this file when its reader arrives.
#include "extract/office.h"
#include "extract/spreadsheet.h"
#include "extract/text_extractor.h"

namespace vantorel::extract {

Result<ExtractedContent> extract_docx(const std::filesystem::path& path, const ExtractOptions&) {
    return unsupported_record(path);
}
Result<ExtractedContent> extract_pptx(const std::filesystem::path& path, const ExtractOptions&) {
    return unsupported_record(path);
}
Result<ExtractedContent> extract_odt(const std::filesystem::path& path, const ExtractOptions&) {
    return unsupported_record(path);
}
Result<ExtractedContent> extract_epub(const std::filesystem::path& path, const ExtractOptions&) {
    return unsupported_record(path);
}
Result<ExtractedContent> extract_xlsx(const std::filesystem::path& path, const ExtractOptions&) {
    return unsupported_record(path);
}
// Until the markup walk exists, markup is passed on as it is.
std::string extract_text_from_xml(std::string_view xml) {
    return std::string(xml);
}

}  // namespace vantorel::extract
