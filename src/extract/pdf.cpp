#include "extract/pdf.h"

#include "extract/text_extractor.h"

namespace vantorel::extract {

// Until the PDF reader lands, PDFs are indexed by name only.
Result<ExtractedContent> extract_pdf(const std::filesystem::path& path, const ExtractOptions&) {
    return unsupported_record(path);
}

}  // namespace vantorel::extract
