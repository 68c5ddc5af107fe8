/*
 * Generates the PDF and PNG inputs for the extraction tests. Ordinary pages are drawn with cairo,
 * either as real text or as a picture of the text, so the same lines can test text extraction and
 * recognition. Cases that need control over fonts and encodings are written by hand as PDF
 * objects, and pdf_from_objects adds the numbering, cross-reference table and trailer around them.
 */
#include "pdf_fixtures.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "core/utf8.h"

namespace vantorel::extract::fixtures {

namespace {

// In points, 72 to the inch, which is the unit of cairo's PDF surfaces.
constexpr double kA4Width = 595, kA4Height = 842;
constexpr double kScanDpi = 150;

// Sizes are given in points, and scale converts them to the units of the target surface. The first
// baseline lies one line height below the 72-point margin: at size 12 and scale 1 the baselines
// are at 90, 108 and so on. Lines are not wrapped, and nothing starts a new page when they run
// past the bottom.
void draw_lines(cairo_t* cr, const std::vector<std::string>& lines, double size, double scale) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size * scale);
    cairo_set_source_rgb(cr, 0, 0, 0);
    double y = 72 * scale;
    for (const std::string& line : lines) {
        y += size * 1.5 * scale;
        cairo_move_to(cr, 72 * scale, y);
        cairo_show_text(cr, line.c_str());
    }
}

}  // namespace

void write_pdf(const std::filesystem::path& path, const Pages& pages,
               const std::vector<PageKind>& kinds, double font_size) {
    cairo_surface_t* pdf = cairo_pdf_surface_create(path.c_str(), kA4Width, kA4Height);
    cairo_t* cr = cairo_create(pdf);
    for (size_t i = 0; i < pages.size(); ++i) {
        // Pages beyond the end of kinds are drawn as text, so an empty list gives a plain text
        // PDF.
        const PageKind kind = i < kinds.size() ? kinds[i] : PageKind::Vector;
        if (kind == PageKind::Vector) {
            draw_lines(cr, pages[i], font_size, 1.0);
        } else {
            // At 150 dpi the factor is about 2.083, so a page becomes an image of 1239 by 1754
            // pixels.
            const double scale = kScanDpi / 72;
            cairo_surface_t* img =
                cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(kA4Width * scale),
                                           static_cast<int>(kA4Height * scale));
            cairo_t* icr = cairo_create(img);
            // A new RGB24 image starts out black, so black text would be invisible without this
            // white background.
            cairo_set_source_rgb(icr, 1, 1, 1);
            cairo_paint(icr);
            draw_lines(icr, pages[i], font_size, scale);
            cairo_destroy(icr);
            cairo_save(cr);
            // One image pixel would otherwise be drawn as one point, about twice the page size.
            // The surrounding save and restore keep this scale from affecting later pages.
            cairo_scale(cr, 1 / scale, 1 / scale);
            cairo_set_source_surface(cr, img, 0, 0);
            cairo_paint(cr);
            cairo_restore(cr);
            cairo_surface_destroy(img);
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    // The surface finishes writing the file when its last reference goes. The context holds one
    // too, so both must be released before the PDF can be read.
    cairo_surface_destroy(pdf);
}

void write_text_pdf(const std::filesystem::path& path, const Pages& pages, double font_size) {
    write_pdf(path, pages, std::vector<PageKind>(pages.size(), PageKind::Vector), font_size);
}

void write_scanned_pdf(const std::filesystem::path& path, const Pages& pages, double font_size) {
    write_pdf(path, pages, std::vector<PageKind>(pages.size(), PageKind::Scanned), font_size);
}

void write_runs_pdf(const std::filesystem::path& path,
                    const std::vector<std::vector<TextRun>>& pages, double font_size) {
    cairo_surface_t* pdf = cairo_pdf_surface_create(path.c_str(), kA4Width, kA4Height);
    cairo_t* cr = cairo_create(pdf);
    // Font and colour are set once for the whole document. They survive cairo_show_page, and the
    // save and restore around a run bring them back unchanged.
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, font_size);
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (const std::vector<TextRun>& runs : pages) {
        for (const TextRun& run : runs) {
            cairo_save(cr);
            // Moving the origin before rotating makes each run turn about its own starting point.
            // The other order would swing the position itself around the page corner. The y axis
            // points down, so positive angles turn clockwise.
            cairo_translate(cr, run.x, run.y);
            cairo_rotate(cr, run.degrees * M_PI / 180);
            cairo_move_to(cr, 0, 0);
            cairo_show_text(cr, run.text.c_str());
            cairo_restore(cr);
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(pdf);
}

// Builds a one-page PDF in which each string is a column written from top to bottom. The font is
// not embedded and its codes are arbitrary, so the characters can be recovered only through the
// ToUnicode map.
std::string pdf_with_vertical_text(const std::vector<std::string>& columns, double font_size) {
    // Two-byte codes 1, 2, ... for the distinct characters, mapped back to them by ToUnicode.
    std::map<char32_t, unsigned> codes;
    std::vector<std::vector<char32_t>> chars(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        for (size_t at = 0; at < columns[i].size();) {
            char32_t c;
            // The return value is the number of bytes consumed, and the loop relies on it to move
            // forward.
            at += decode_utf8_at(columns[i], at, c);
            chars[i].push_back(c);
            codes.emplace(c, 0);
        }
    }
    unsigned next = 1;
    // Numbering waits until all characters are collected, and the map is sorted, so codes follow
    // code point order. For the single column "ba", a gets 1 and b gets 2, and the text is written
    // as <00020001>.
    for (auto& [c, code] : codes) code = next++;
    auto hex4 = [](unsigned v) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04X", v);
        return std::string(buf);
    };
    std::string cmap =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /V def\n"
        "1 begincodespacerange <0000> <FFFF> endcodespacerange\n" +
        std::to_string(codes.size()) + " beginbfchar\n";
    for (const auto& [c, code] : codes) {
        std::string utf16;
        if (c > 0xFFFF) {
            // ToUnicode values are UTF-16, so characters above FFFF need a surrogate pair. U+20000
            // becomes D840 DC00.
            utf16 = hex4(0xD800 + ((c - 0x10000) >> 10)) + hex4(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            utf16 = hex4(c);
        }
        cmap += "<" + hex4(code) + "> <" + utf16 + ">\n";
    }
    cmap += "endbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end";
    const std::string size = std::to_string(font_size);
    std::string content = "BT /F1 " + size + " Tf ";
    for (size_t i = 0; i < chars.size(); ++i) {
        // Columns run from right to left, one and a half font sizes apart: at size 12 they start
        // at x 520, 502 and 484. Tm sets an absolute position, so a column does not depend on
        // where the previous one ended.
        content += "1 0 0 1 " + std::to_string(520 - i * 1.5 * font_size) + " 720 Tm <";
        for (char32_t c : chars[i]) content += hex4(codes[c]);
        content += "> Tj ";
    }
    content += "ET";
    // The position in this list is the object number used by the references, so inserting or
    // moving an entry means renumbering them. Identity-V selects vertical writing and takes the
    // two-byte codes unchanged as glyph identifiers.
    return pdf_from_objects({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type0 /BaseFont /Mincho /Encoding /Identity-V "
        "/DescendantFonts [6 0 R] /ToUnicode 7 0 R >>",
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Mincho /CIDSystemInfo << /Registry "
        "(Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 8 0 R /DW 1000 >>",
        "<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap + "\nendstream",
        "<< /Type /FontDescriptor /FontName /Mincho /Flags 4 /FontBBox [0 -141 1000 859] "
        "/ItalicAngle 0 /Ascent 859 /Descent -141 /CapHeight 700 /StemV 80 >>",
    });
}

void write_text_png(const std::filesystem::path& path, const std::vector<std::string>& lines,
                    double font_size) {
    const int width = 1400;
    // Leaves 72 pixels above and below and room for one extra line. Three lines at size 20 give
    // 144 + 120 = 264 pixels, with the last baseline at 162. The width is fixed, so longer lines
    // are cut off at the right edge.
    const int height = static_cast<int>(144 + font_size * 1.5 * (lines.size() + 1));
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(img);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    draw_lines(cr, lines, font_size, 1.0);
    cairo_destroy(cr);
    cairo_surface_write_to_png(img, path.c_str());
    cairo_surface_destroy(img);
}

// Objects are numbered from 1 in list order, and the trailer names object 1 as the root, so the
// catalog must come first.
std::string pdf_from_objects(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, because the cross-reference table needs the byte
        // where it begins. The first is at 9, right after the header line.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        std::string n = std::to_string(off);
        // Table entries must be exactly 20 bytes long, so the offset is padded to ten digits and
        // the space before the newline is required. Offset 9 becomes "0000000009 00000 n ".
        pdf += std::string(10 - n.size(), '0') + n + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// The font is named but not embedded, so a reader has to substitute one from the system. The
// content must select it as /F1. Entries in font_extra go into the font dictionary and may refer
// to extra_objects, which are numbered from 6.
std::string pdf_with_system_font(const std::string& content, const std::string& font_extra,
                                 const std::vector<std::string>& extra_objects) {
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /TrueType /BaseFont /Arial /Encoding /WinAnsiEncoding " +
            font_extra + " >>"};
    objects.insert(objects.end(), extra_objects.begin(), extra_objects.end());
    return pdf_from_objects(objects);
}

}  // namespace vantorel::extract::fixtures
