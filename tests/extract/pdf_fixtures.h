// PDF and image fixtures drawn with cairo for the extraction tests: vector-text pages, scanned
// pages (text only as pixels), and PNG images of text. DejaVu Sans; A4 pages.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace vantorel::extract::testing {

// One entry per page; each page holds lines of text. An empty page draws nothing.
using Pages = std::vector<std::vector<std::string>>;

enum class PageKind { Vector, Scanned };

// Writes a PDF whose pages are each vector text or a picture of the text.
void write_pdf(const std::filesystem::path& path, const Pages& pages,
               const std::vector<PageKind>& kinds, double font_size = 14);
void write_text_pdf(const std::filesystem::path& path, const Pages& pages, double font_size = 14);
void write_scanned_pdf(const std::filesystem::path& path, const Pages& pages,
                       double font_size = 20);
// A white PNG with the lines in black.
void write_text_png(const std::filesystem::path& path, const std::vector<std::string>& lines,
                    double font_size = 32);

using vantorel::testing::run_program;

}  // namespace vantorel::extract::testing
