#include "extract/pdf_text_layer.h"

#include <ErrorCodes.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Page.h>
#include <TextOutputDev.h>
#include <goo/GooString.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-rectangle.h>

#include <algorithm>
#include <cmath>

#include "core/file_io.h"
#include "core/logging.h"
#include "extract/pdf_document.h"
#include "extract/text_codec.h"

namespace vantorel::extract {

namespace {

void poppler_error(ErrorCategory, Goffset pos, const char* message) {
    VLOG_DEBUG("app_lib::extract", "[extract] poppler: error ({}): {}", pos,
               log_escape(message != nullptr ? message : ""));
}

// Boxes go through the C++ interface's rectangle (corner plus width and height, stored as two
// corners), so that every coordinate is rounded exactly as the layout has always seen it.
poppler::rectf box_of(double x_min, double y_min, double x_max, double y_max) {
    return poppler::rectf(x_min, y_min, x_max - x_min, y_max - y_min);
}

}  // namespace

std::string poppler_text(std::string_view utf8) {
    const std::string_view cut = utf8.substr(0, utf8.find('\0'));
    if (is_valid_utf8(cut)) return std::string(cut);
    // Rare: let the C++ interface's own conversion decide what becomes of the string.
    const std::string owned(cut);
    return to_utf8(poppler::ustring::from_utf8(owned.c_str()));
}

struct PdfTextLayer::State {
    GlobalParamsIniter params{poppler_error};
    std::unique_ptr<PDFDoc> doc;
    bool locked = false;

    Page* page(int index) const {
        if (locked || index < 0 || index >= doc->getNumPages()) return nullptr;
        return doc->getCatalog()->getPage(index + 1);
    }
};

PdfTextLayer::PdfTextLayer(std::unique_ptr<State> state) : state_(std::move(state)) {}
PdfTextLayer::~PdfTextLayer() = default;

std::unique_ptr<PdfTextLayer> PdfTextLayer::open(const std::filesystem::path& path) {
    // Poppler opens by name: it is handed the checked descriptor's name, so that what it
    // opens is the regular file that was checked (a FIFO would block it for ever).
    auto file = open_regular_file(path);
    if (!file.ok()) return nullptr;
    auto state = std::make_unique<State>();
    state->doc = std::make_unique<PDFDoc>(
        std::make_unique<GooString>(descriptor_path(file->fd.get()).c_str()), GooString(""),
        GooString(""));
    if (!state->doc->isOk()) {
        if (state->doc->getErrorCode() != errEncrypted) return nullptr;
        state->locked = true;
    }
    return std::unique_ptr<PdfTextLayer>(new PdfTextLayer(std::move(state)));
}

bool PdfTextLayer::locked() const {
    return state_->locked;
}

int PdfTextLayer::pages() const {
    return state_->locked ? 0 : state_->doc->getNumPages();
}

namespace {

// The box of a glyph in its line's upright frame (see Glyph), from the box Poppler gives in
// the coordinates of the page as shown (y growing downwards), whose text runs rightwards for
// rotation 0, downwards for 1, leftwards for 2 and upwards for 3. Upright text keeps the
// coordinates the layout has always measured; turned frames need only be consistent within
// themselves, so they carry no page offset.
void place(Glyph& g, const poppler::rectf& box, int rotation, double page_height) {
    const double left = box.left(), top = box.top(), right = box.right(), bottom = box.bottom();
    switch (rotation) {
        case 1:  // the glyphs' tops face right; the next line lies to the left
            g.x = std::min(top, bottom);
            g.y = std::min(left, right);
            g.width = std::abs(bottom - top);
            break;
        case 2:  // upside down: the next line lies higher up the page
            g.x = -std::max(left, right);
            g.y = std::min(top, bottom);
            g.width = std::abs(right - left);
            break;
        case 3:  // the glyphs' tops face left; the next line lies to the right
            g.x = -std::max(top, bottom);
            g.y = -std::max(left, right);
            g.width = std::abs(bottom - top);
            break;
        default:
            g.x = left;
            g.y = page_height - bottom;
            g.width = box.width();
            break;
    }
}

// The across-the-line extent of a box, for glyphs without a font size.
double across(const poppler::rectf& box, int rotation) {
    return rotation % 2 == 0 ? box.height() : box.width();
}

}  // namespace

bool PdfTextLayer::append_glyphs(int index, std::vector<Glyph>& glyphs, size_t& stored) {
    Page* page = state_->page(index);
    if (page == nullptr) return false;
    if (stored >= kMaxGlyphs) return true;
    const PDFRectangle* media = page->getMediaBox();
    const double page_height = box_of(media->x1, media->y1, media->x2, media->y2).height();
    // Reading order, no physical layout, at 72 dpi: coordinates are points on the page as it is
    // shown (its own rotation applied).
    TextOutputDev device(nullptr, false, 0, false, false);
    state_->doc->displayPageSlice(&device, index + 1, 72, 72, 0, false, false, false, -1, -1, -1,
                                  -1, nullptr, nullptr, nullptr, nullptr, true);
    // Poppler's reading order: flows (columns and the like) in order, their blocks, the lines of
    // each block, and the words of a line along its writing direction.
    auto each_word = [&](auto&& visit) {
        for (const TextFlow* flow = device.getFlows(); flow != nullptr; flow = flow->getNext())
            for (const TextBlock* block = flow->getBlocks(); block != nullptr;
                 block = block->getNext())
                for (const TextLine* line = block->getLines(); line != nullptr;
                     line = line->getNext()) {
                    bool first = true;
                    for (const TextWord* word = line->getWords(); word != nullptr;
                         word = word->nextWord()) {
                        if (!visit(*word, first)) return;
                        first = false;
                    }
                }
    };
    // Room for one glyph per character at once: growing by doubling would copy the page's
    // glyphs and touch fresh memory at every step.
    size_t chars_on_page = 0;
    each_word([&](const TextWord& word, bool) {
        chars_on_page += static_cast<size_t>(std::max(0, word.getLength()));
        return true;
    });
    glyphs.reserve(glyphs.size() + std::min(chars_on_page, kMaxGlyphs - stored));
    bool line_start = false;
    each_word([&](const TextWord& word, bool first_of_line) {
        line_start = line_start || first_of_line;
        const std::unique_ptr<GooString> raw(word.getText());
        const std::string text = poppler_text(raw ? raw->toStr() : std::string());
        double x_min, y_min, x_max, y_max;
        word.getBBox(&x_min, &y_min, &x_max, &y_max);
        const poppler::rectf word_box = box_of(x_min, y_min, x_max, y_max);
        const int rotation = word.getRotation() & 3;
        const double size = word.getFontSize();
        const int chars = word.getLength();
        int n = 0;  // characters of the text so far: the index of the next character's box
        for (size_t i = 0; i < text.size(); ++n) {
            if (stored >= kMaxGlyphs) return false;
            char32_t c;
            const size_t len = decode_utf8_at(text, i, c);
            poppler::rectf box;
            if (n < chars) {
                word.getCharBBox(n, &x_min, &y_min, &x_max, &y_max);
                box = box_of(x_min, y_min, x_max, y_max);
            }
            if (box.width() <= 0 && box.height() <= 0) box = word_box;
            Glyph g;
            g.text = text.substr(i, len);
            place(g, box, rotation, page_height);
            g.height = size > 0 ? size : across(box, rotation);
            g.rotation = rotation;
            g.line_start = line_start;
            line_start = false;
            i += len;
            g.space_after = i >= text.size() && word.hasSpaceAfter();
            glyphs.push_back(std::move(g));
            ++stored;
        }
        return true;
    });
    return true;
}

namespace {

void append_text(void* stream, const char* text, int len) {
    static_cast<std::string*>(stream)->append(text, static_cast<size_t>(len));
}

}  // namespace

std::optional<std::string> PdfTextLayer::raw_text(int index) {
    if (state_->page(index) == nullptr) return std::nullopt;
    std::string out;
    TextOutputDev device(append_text, &out, false, 0, true);
    state_->doc->displayPage(&device, index + 1, 72, 72, 0, false, true, false);
    return poppler_text(out);
}

}  // namespace vantorel::extract
