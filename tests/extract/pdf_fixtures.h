// PDF and image fixtures drawn with cairo for the extraction tests: vector-text pages, scanned
// pages (text only as pixels), and PNG images of text. DejaVu Sans; A4 pages.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace vantorel::extract::fixtures {

// One entry per page; each page holds lines of text. An empty page draws nothing.
using Pages = std::vector<std::vector<std::string>>;

enum class PageKind { Vector, Scanned };

// Writes a PDF whose pages are each vector text or a picture of the text.
void write_pdf(const std::filesystem::path& path, const Pages& pages,
               const std::vector<PageKind>& kinds, double font_size = 14);
void write_text_pdf(const std::filesystem::path& path, const Pages& pages, double font_size = 14);
void write_scanned_pdf(const std::filesystem::path& path, const Pages& pages,
                       double font_size = 20);
// One run of vector text: drawn from (x, y), in points from the page's top left, turned
// `degrees` clockwise about that point.
struct TextRun {
    std::string text;
    double x = 72, y = 72;
    double degrees = 0;
};
// An A4 PDF of vector text runs, one list per page (DejaVu Sans at `font_size`).
void write_runs_pdf(const std::filesystem::path& path,
                    const std::vector<std::vector<TextRun>>& pages, double font_size = 11);
// A one-page PDF of vertical writing: each column's characters top down, the columns from the
// right of the page to the left, in a non-embedded CID font with a vertical character map.
std::string pdf_with_vertical_text(const std::vector<std::string>& columns, double font_size = 16);

// A white PNG with the lines in black.
void write_text_png(const std::filesystem::path& path, const std::vector<std::string>& lines,
                    double font_size = 32);

// A PDF made of the given object bodies (object 1 is the catalog), with its cross-reference
// table.
std::string pdf_from_objects(const std::vector<std::string>& objects);
// A one-page PDF whose content stream shows text in font /F1, Arial, which is not embedded, so
// that reading it looks up a system font. `font_extra` goes into the font dictionary and
// `extra_objects` follow as objects 6, 7, ...
std::string pdf_with_system_font(const std::string& content, const std::string& font_extra = "",
                                 const std::vector<std::string>& extra_objects = {});

using vantorel::testing::run_program;

}  // namespace vantorel::extract::fixtures
