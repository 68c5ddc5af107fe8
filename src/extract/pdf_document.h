// Opening PDFs with Poppler for the PDF reader and the OCR of scanned pages: one document
// object per thread (Poppler documents are not shared between threads), Poppler's own
// diagnostics routed to the debug log instead of standard error.
#pragma once

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <filesystem>
#include <memory>
#include <string>

namespace vantorel::extract {

// Loads the document through the checked opener (regular files only, no symbolic link);
// standard-security-handler encryption with an empty user password is removed by Poppler
// itself. Null when the file cannot be loaded at all; a document that needs a real password
// loads but is locked.
std::unique_ptr<poppler::document> load_pdf(const std::filesystem::path& path);

// Poppler's UTF-16 text as UTF-8 (unpaired surrogates become U+FFFD).
std::string to_utf8(const poppler::ustring& text);

}  // namespace vantorel::extract
