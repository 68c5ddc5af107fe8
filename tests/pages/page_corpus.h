// The documents the page tests index and search, written by the extraction tests' fixture
// writers: the four probe documents of the developer verification routine (a PDF whose third
// page, a scanned PDF whose second page, a workbook whose third sheet and a deck whose third
// slide carry a probe word), a Word file and a few plain notes. Single-threaded; the writes fail
// the calling test on error.
#pragma once

#include <filesystem>

namespace vantorel::testing {

// digital_multipage.pdf, scanned_twopage.pdf, threesheet.xlsx and threeslide.pptx in `dir`.
void write_probe_documents(const std::filesystem::path& dir);

// The probe documents, a Word file and three notes (text and Markdown) in `dir`. Two notes
// share the word "harbour"; the travel note was last changed in June 2021, the others now.
void write_page_corpus(const std::filesystem::path& dir);

// How many documents write_page_corpus writes.
inline constexpr int kPageCorpusFiles = 8;

}  // namespace vantorel::testing
