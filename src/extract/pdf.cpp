#include "extract/pdf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/logging.h"
#include "extract/input_file.h"
#include "extract/location_marker.h"
#include "extract/ocr.h"
#include "extract/pdf_layout.h"
#include "extract/pdf_text_layer.h"
#include "extract/text_codec.h"

namespace vantorel::extract {

namespace {

// The text layer rebuilt from glyph positions, one piece per page.
std::string positional_text(PdfTextLayer& doc, const ExtractOptions& options, Status& status) {
    std::string out;
    size_t stored = 0;
    std::vector<Glyph> glyphs;
    for (int i = 0; i < doc.pages(); ++i) {
        if (options.cancelled()) {
            status = Error(ErrorCode::cancelled, kCancelledMessage);
            return {};
        }
        if (i > 0) out.push_back('\f');
        glyphs.clear();
        if (!doc.append_glyphs(i, glyphs, stored)) continue;
        out += reconstruct_pdf_page(glyphs);
    }
    return out;
}

// Poppler's own plain text of the whole document, without page separators.
std::string plain_text(PdfTextLayer& doc) {
    std::string out;
    for (int i = 0; i < doc.pages(); ++i) {
        std::optional<std::string> text = doc.raw_text(i);
        if (!text) continue;
        if (!out.empty()) out.push_back('\n');
        // Poppler ends each page with a form feed; this text is one piece without page breaks.
        std::erase(*text, '\f');
        out += *text;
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
    std::unique_ptr<PdfTextLayer> doc = PdfTextLayer::open(path);
    if (!doc) {
        return Error("the document could not be loaded (damaged or not a PDF)")
            .context("PDF text extraction failed");
    }
    // A document that needs a real password loads locked: no page can be read, and neither
    // can the OCR render one. That is the one thing to report, not an empty text.
    if (doc->locked()) {
        return Error("the document is password-protected").context("PDF text extraction failed");
    }
    const int real_pages = doc->pages();

    Status status;
    std::string source = positional_text(*doc, options, status);
    VANTOREL_TRY(status);
    // Words of scripts written without spaces count one per character: a page of Japanese
    // is text, not a scan.
    if (count_text_words(source) <= 4) source = plain_text(*doc);
    const std::vector<std::string_view> pages = split_pages(source);
    std::string composed = compose(pages);
    VANTOREL_TRY(options.check());

    Json m = Json::object();
    m["extractor_version"] = kExtractorVersion;
    // The document's own page count, also when the text used came as one piece (a scan).
    m["page_count"] = std::max<int64_t>(real_pages, static_cast<int64_t>(pages.size()));
    m["type"] = "pdf";

    const size_t words = count_text_words(composed);
    if (words <= 19) {
        const std::string shown = utf8_lossy(path.native());
        std::fprintf(stderr,
                     "[Vantorel] PDF has very little text (%zu words, %lld pages) \xE2\x80\x94 "
                     "trying OCR: %s\n",
                     words, static_cast<long long>(m["page_count"].get<int64_t>()), shown.c_str());
        auto ocr = ocr::ocr_pdf_with_positions(path, options);
        if (!ocr.ok() && ocr.error().is(ErrorCode::cancelled)) return ocr.error();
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
