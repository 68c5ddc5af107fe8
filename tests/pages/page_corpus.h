// The documents the page tests index and search, written by the extraction tests' fixture
// writers: the four probe documents of the developer verification routine (a PDF whose third
// page, a scanned PDF whose second page, a workbook whose third sheet and a deck whose third
// slide carry a probe word) and a few plain notes. Single-threaded; the writes fail the
// calling test on error.
#pragma once

#include <filesystem>

namespace vantorel::testing {

// digital_multipage.pdf, scanned_twopage.pdf, threesheet.xlsx and threeslide.pptx in `dir`.
void write_probe_documents(const std::filesystem::path& dir);

// The probe documents and three notes (text and Markdown) in `dir`.
void write_page_corpus(const std::filesystem::path& dir);

}  // namespace vantorel::testing
