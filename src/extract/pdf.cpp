#include "extract/pdf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/logging.h"
#include "extract/input_file.h"
#include "extract/location_marker.h"
#include "extract/ocr.h"
#include "extract/pdf_document.h"
#include "extract/pdf_layout.h"
#include "extract/text_codec.h"

namespace vantorel::extract {

namespace {

// The characters of a Poppler word as glyphs. Poppler reports boxes with the origin at the top
// left; the layout works in PDF user space (y up), so y is measured from the page's bottom.
void append_word_glyphs(const poppler::text_box& word, double page_height,
                        std::vector<Glyph>& glyphs, size_t& stored) {
    const std::string text = to_utf8(word.text());
    const double size = word.get_font_size();
    size_t index = 0;
    for (size_t i = 0; i < text.size(); ++index) {
        char32_t c;
        const size_t n = decode_utf8_at(text, i, c);
        if (stored >= kMaxGlyphs) return;
        poppler::rectf box = word.char_bbox(index);
        if (box.width() <= 0 && box.height() <= 0) box = word.bbox();
        Glyph g;
        g.text = text.substr(i, n);
        g.x = box.left();
        g.y = page_height - box.bottom();
        g.width = box.width();
        g.height = size > 0 ? size : box.height();
        i += n;
        g.space_after = i >= text.size() && word.has_space_after();
        glyphs.push_back(std::move(g));
        ++stored;
    }
}

// The text layer rebuilt from glyph positions, one piece per page.
std::string positional_text(poppler::document& doc, const ExtractOptions& options, Status& status) {
    std::string out;
    size_t stored = 0;
    for (int i = 0; i < doc.pages(); ++i) {
        if (options.cancelled()) {
            status = Error(kCancelledMessage);
            return {};
        }
        if (i > 0) out.push_back('\f');
        std::unique_ptr<poppler::page> page(doc.create_page(i));
        if (!page) continue;
        std::vector<Glyph> glyphs;
        if (stored < kMaxGlyphs) {
            const double height = page->page_rect(poppler::media_box).height();
            for (const poppler::text_box& word :
                 page->text_list(poppler::page::text_list_include_font)) {
                append_word_glyphs(word, height, glyphs, stored);
            }
        }
        out += reconstruct_pdf_page(std::move(glyphs));
    }
    return out;
}

// Poppler's own plain text of the whole document, without page separators.
std::string plain_text(poppler::document& doc) {
    std::string out;
    for (int i = 0; i < doc.pages(); ++i) {
        std::unique_ptr<poppler::page> page(doc.create_page(i));
        if (!page) continue;
        if (!out.empty()) out.push_back('\n');
        std::string text = to_utf8(page->text(poppler::rectf(), poppler::page::raw_order_layout));
        // Poppler ends each page with a form feed; this text is one piece without page breaks.
        std::erase(text, '\f');
        out += text;
    }
    return out;
}

std::vector<std::string_view> split_pages(std::string_view text) {
    std::vector<std::string_view> pages;
    size_t start = 0;
    for (;;) {
        const size_t ff = text.find('\f', start);
        if (ff == std::string_view::npos) {
            pages.push_back(text.substr(start));
            return pages;
        }
        pages.push_back(text.substr(start, ff - start));
        start = ff + 1;
    }
}

std::string compose(const std::vector<std::string_view>& pages) {
    std::string out;
    for (size_t n = 1; n <= pages.size(); ++n) {
        const std::string_view page = pages[n - 1];
        if (n > 1) out.push_back(' ');
        append_location_marker(out, marker_kind::kPage, static_cast<int64_t>(n));
        out.push_back(' ');
        out += trim_white_space(page);
        for (const std::string& id : join_line_broken_identifiers(split_lines(page))) {
            out.push_back('\n');
            out += id;
        }
    }
    return out;
}

}  // namespace

Result<ExtractedContent> extract_pdf(const std::filesystem::path& path,
                                     const ExtractOptions& options) {
    VANTOREL_TRY(options.check());
    // Poppler opens the file again through a checked descriptor; a file that cannot be read,
    // or is no regular file, is reported with the opener's message first.
    VANTOREL_TRY(open_input_file(path));
    std::unique_ptr<poppler::document> doc = load_pdf(path);
    if (!doc) {
        return Error("the document could not be loaded (damaged or not a PDF)")
            .context("PDF text extraction failed");
    }
    // A document that needs a real password loads locked: no pages can be read.
    const int real_pages = doc->is_locked() ? 0 : doc->pages();

    std::string source;
    if (!doc->is_locked()) {
        Status status;
        source = positional_text(*doc, options, status);
        VANTOREL_TRY(status);
        if (count_words(source) <= 4) source = plain_text(*doc);
    }
    const std::vector<std::string_view> pages = split_pages(source);
    std::string composed = compose(pages);
    VANTOREL_TRY(options.check());

    Json m = Json::object();
    m["extractor_version"] = kExtractorVersion;
    // The document's own page count, also when the text used came as one piece (a scan).
    m["page_count"] = std::max<int64_t>(real_pages, static_cast<int64_t>(pages.size()));
    m["type"] = "pdf";

    const size_t words = count_words(composed);
    if (words <= 19) {
        const std::string shown = utf8_lossy(path.native());
        std::fprintf(stderr,
                     "[Vantorel] PDF has very little text (%zu words, %lld pages) \xE2\x80\x94 "
                     "trying OCR: %s\n",
                     words, static_cast<long long>(m["page_count"].get<int64_t>()), shown.c_str());
        auto ocr = ocr::ocr_pdf_with_positions(path, options);
        if (!ocr.ok() && ocr.error().message() == kCancelledMessage) return ocr.error();
        if (!ocr.ok()) {
            std::fprintf(stderr, "[Vantorel] PDF OCR failed: %s\n", ocr.error().message().c_str());
        } else if (!trim_white_space(ocr->text).empty()) {
            std::fprintf(stderr, "[Vantorel] PDF OCR extracted %zu chars, %zu word positions\n",
                         ocr->text.size(), ocr->words.size());
            composed = std::move(ocr->text);
            m["ocr"] = true;
            Json boxes = Json::array();
            for (const ocr::OcrWord& w : ocr->words) boxes.push_back(ocr::ocr_word_to_json(w));
            m["ocr_words"] = std::move(boxes);
        }
    }

    ExtractedContent c;
    c.text = std::string(trim_white_space(composed));
    c.metadata = std::move(m);
    return c;
}

}  // namespace vantorel::extract
