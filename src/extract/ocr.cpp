/*
 * Turns image files and scanned PDFs into text with the calling thread's recognition engine. An
 * image goes to the engine as a file, while PDF pages are first rendered to gray bitmaps by up to
 * eight workers. The workers claim page numbers from a shared counter and write each outcome to
 * that page's own slot. Once they have all been joined, the slots are merged in page order into
 * marked text and word boxes. Each call has one time budget, in which every recognising thread
 * enlists before it starts.
 */
#include "extract/ocr.h"

#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "core/file_names.h"
#include "core/logging.h"
#include "core/system_info.h"
#include "extract/input_file.h"
#include "extract/location_marker.h"
#include "extract/pdf_document.h"
#include "extract/text_codec.h"
#include "extract/text_extractor.h"

namespace vantorel::extract::ocr {

namespace {

constexpr const char* kOcrLogTarget = "app_lib::extract";
// A rendered page never exceeds this many pixels; very large pages are rendered smaller.
constexpr double kMaxPagePixels = 50e6;

// The OCR budget of one file, within the caller's deadline. Each thread that recognises
// pages enlists in it.
std::shared_ptr<WorkDeadline> ocr_deadline(const ExtractOptions& options) {
    return std::make_shared<WorkDeadline>(options.ocr_budget, options.deadline);
}

std::string join_line_texts(const std::vector<Line>& lines) {
    std::string out;
    bool first = true;
    for (const Line& l : lines) {
        // Blank lines are left out together with their separator; kept lines are appended
        // untrimmed.
        if (trim_white_space(l.text).empty()) continue;
        if (!first) out.push_back('\n');
        out += l.text;
        first = false;
    }
    return out;
}

// The outcome of one page. `attempted` stays false for a page no worker began, which tells it
// apart from a page that was processed and gave no lines.
struct PageResult {
    bool attempted = false;
    std::vector<Line> lines;
    std::optional<std::string> error;
};

// Renders and recognises one page of the worker's own document.
PageResult recognise_page(poppler::document& doc, int index, OcrEngine& engine,
                          std::stop_token stop, WorkDeadline& deadline) {
    PageResult r;
    r.attempted = true;
    std::unique_ptr<poppler::page> page(doc.create_page(index));
    if (!page) return r;  // no such page: skipped
    const poppler::rectf box = page->page_rect(poppler::media_box);
    double dpi = kRenderDpi;
    const double pixels = box.width() * box.height() * (dpi / 72.0) * (dpi / 72.0);
    // Pixels grow with the square of the resolution, hence the root. A page of 7200 x 7200 points
    // would give 14400 x 14400, about 207 million pixels; the factor is then about 0.49, so it is
    // rendered near 70.7 dpi as roughly 7071 x 7071. An A4 page, about 2 million pixels, keeps 144
    // dpi.
    if (pixels > kMaxPagePixels) dpi *= std::sqrt(kMaxPagePixels / pixels);
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    const poppler::image img = renderer.render_page(page.get(), dpi, dpi);
    if (!img.is_valid() || img.width() <= 0 || img.height() <= 0) return r;  // no image: skipped
    // Borrows the pixel buffer of `img`, which must therefore outlive the recognition call. Rows
    // may be padded, so the stride is passed separately from the width.
    GrayImage gray{reinterpret_cast<const unsigned char*>(img.const_data()), img.width(),
                   img.height(), img.bytes_per_row(), static_cast<int>(dpi)};
    auto lines = engine.recognize(gray, stop, &deadline);
    if (!lines.ok()) {
        r.error = lines.error().message();
    } else {
        r.lines = std::move(lines).value();
    }
    return r;
}

}  // namespace

Json ocr_word_to_json(const OcrWord& w) {
    Json j = Json::object();
    j["height"] = w.height;
    j["page"] = w.page;
    j["text"] = w.text;
    j["width"] = w.width;
    j["x"] = w.x;
    j["y"] = w.y;
    return j;
}

Result<OcrWord> ocr_word_from_json(const Json& value) {
    OcrWord w;
    auto text = json_string(value, "text");
    auto x = json_number(value, "x"), y = json_number(value, "y");
    auto width = json_number(value, "width"), height = json_number(value, "height");
    auto page = json_int(value, "page");
    // The page is read as a signed integer, so its range is checked before the narrowing cast
    // below. The box values are only required to be numbers.
    if (!text || !x || !y || !width || !height || !page || *page < 0 || *page > UINT32_MAX) {
        return Error(ErrorCode::invalid_argument,
                     "not an OCR word: needs text, x, y, width, height and page");
    }
    w.text = *text;
    w.x = *x;
    w.y = *y;
    w.width = *width;
    w.height = *height;
    w.page = static_cast<uint32_t>(*page);
    return w;
}

bool should_ocr(const std::filesystem::path& path) {
    const std::string ext = file_extension(path);
    return ext == "png" || ext == "bmp" || ext == "tif" || ext == "tiff" || ext == "webp";
}

void words_from_line(const Line& line, uint32_t page, std::vector<OcrWord>& words) {
    // Characters as scalar values with their byte offsets.
    std::vector<size_t> offsets;
    std::vector<bool> space;
    for (size_t i = 0; i < line.text.size();) {
        char32_t c;
        const size_t n = decode_utf8_at(line.text, i, c);
        offsets.push_back(i);
        space.push_back(is_white_space(c));
        i += n;
    }
    // One extra offset marks the end of the text, so a word that reaches the last character can
    // still be cut with offsets[j].
    offsets.push_back(line.text.size());
    const size_t count = space.size();
    const double n = static_cast<double>(std::max<size_t>(count, 1));
    for (size_t i = 0; i < count;) {
        if (space[i]) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < count && !space[j]) ++j;
        OcrWord w;
        w.text = line.text.substr(offsets[i], offsets[j] - offsets[i]);
        // Positions count characters, not bytes, so accented letters do not widen a box. For "ab
        // cde" on a line with x 0.1 and width 0.6, "ab" gets x 0.1 and width 0.2, and "cde",
        // starting at character 3 of 6, gets x 0.4 and width 0.3.
        w.x = line.x + line.width * static_cast<double>(i) / n;
        w.y = line.y;
        w.width = line.width * static_cast<double>(j - i) / n;
        w.height = line.height;
        w.page = page;
        words.push_back(std::move(w));
        i = j;
    }
}

Result<std::string> ocr_image(const std::filesystem::path& path, const ExtractOptions& options) {
    VANTOREL_TRY(options.check());
    // Leptonica opens by name: it reads the checked descriptor, never a FIFO or a link.
    VANTOREL_ASSIGN_OR_RETURN(RegularFile file, open_input_file(path));
    VANTOREL_ASSIGN_OR_RETURN(OcrEngine * engine, thread_engine());
    const std::shared_ptr<WorkDeadline> deadline = ocr_deadline(options);
    deadline->enlist_current_thread();
    // The path names the open descriptor, so `file` has to stay alive until recognition returns.
    auto lines =
        engine->recognize_file(descriptor_path(file.fd.get()), options.stop, deadline.get());
    if (!lines.ok()) return lines.error().context("text recognition failed");
    // A stop request can end recognition early with the lines found so far; checking again keeps
    // such partial text from being returned as a full result.
    VANTOREL_TRY(options.check());
    return join_line_texts(*lines);
}

Result<PdfOcr> ocr_pdf_with_positions(const std::filesystem::path& path,
                                      const ExtractOptions& options) {
    VANTOREL_TRY(options.check());
    std::unique_ptr<poppler::document> doc = load_pdf(path);
    if (!doc || doc->is_locked()) return Error("Failed to open PDF: " + utf8_lossy(path.native()));
    const int pages = std::min(doc->pages(), kMaxOcrPages);
    const auto deadline = ocr_deadline(options);

    // Sized before the workers start and never resized, so they can write to different slots
    // without a lock.
    std::vector<PageResult> results(static_cast<size_t>(std::max(pages, 0)));
    std::atomic<int> next{0};
    std::atomic<bool> out_of_time{false};
    std::mutex error_mutex;
    std::optional<Error> setup_error;  // guarded by error_mutex

    // Each worker owns its document and claims pages until none is left, the caller stops or the
    // time is up.
    auto worker = [&](std::unique_ptr<poppler::document> own) {
        deadline->enlist_current_thread();
        auto engine = thread_engine();
        if (!engine.ok()) {
            std::lock_guard lock(error_mutex);
            // One failed worker fails the whole call after the join, even if others recognised
            // pages; when several fail, the last error stays.
            setup_error = engine.error();
            return;
        }
        for (;;) {
            // The atomic increment gives each page to exactly one worker. The counter runs past
            // `pages` at the end, which is why the bound is tested after claiming.
            const int i = next.fetch_add(1);
            if (i >= pages) return;
            if (options.cancelled()) return;
            // Tested only with a page in hand, so the flag means that a page was really left out,
            // not merely that the last one finished late.
            if (deadline->passed()) {
                out_of_time = true;
                return;
            }
            results[static_cast<size_t>(i)] =
                recognise_page(*own, i, **engine, options.stop, *deadline);
        }
    };

    // One document and one engine per worker; the first worker reuses the document opened
    // above. Tesseract runs single-threaded in each, so the workers use the cores.
    const unsigned hw = usable_cpu_count();
    // With 16 usable CPUs, 3 pages get 3 workers and 50 pages get 8. A document without pages
    // still gets one, which returns at its first claim.
    const int workers = std::max(1, std::min<int>(pages, static_cast<int>(std::min(hw, 8u))));
    {
        // Leaving this scope joins the threads. The results and `setup_error` are read below
        // without a lock, which is valid only after that join.
        std::vector<std::jthread> threads;
        for (int w = 1; w < workers; ++w) {
            std::unique_ptr<poppler::document> own = load_pdf(path);
            // If the file cannot be opened again, the work goes on with fewer workers; the calling
            // thread alone is enough to cover all pages.
            if (!own || own->is_locked()) break;
            threads.emplace_back(worker, std::move(own));
        }
        worker(std::move(doc));
    }
    VANTOREL_TRY(options.check());
    if (setup_error) return *setup_error;

    PdfOcr out;
    out.budget_exhausted = out_of_time.load();
    for (int i = 0; i < pages; ++i) {
        PageResult& r = results[static_cast<size_t>(i)];
        if (!r.attempted) continue;
        if (r.error) {
            VLOG_WARN(kOcrLogTarget, "[Vantorel] OCR failed for PDF page {}: {}", i + 1, *r.error);
            continue;
        }
        ++out.pages_recognised;
        // Filtered before anything is written, so a page with only blank lines adds no marker,
        // though it counts as recognised. The pointers refer to `r.lines`, which must not change
        // meanwhile.
        std::vector<const Line*> kept;
        for (const Line& l : r.lines) {
            if (!trim_white_space(l.text).empty()) kept.push_back(&l);
        }
        if (kept.empty()) continue;
        out.text.push_back(' ');
        // The marker counts pages from 1, whereas the words below store the page from 0.
        append_location_marker(out.text, marker_kind::kPage, i + 1);
        out.text.push_back(' ');
        for (const Line* l : kept) {
            out.text += l->text;
            out.text.push_back('\n');
            words_from_line(*l, static_cast<uint32_t>(i), out.words);
        }
    }
    if (out.budget_exhausted) {
        VLOG_WARN(kOcrLogTarget,
                  "[extract] {}: OCR time budget used up after {} of {} pages; the rest is not "
                  "recognised",
                  log_escape(utf8_lossy(path.native())), out.pages_recognised, pages);
    }
    return out;
}

}  // namespace vantorel::extract::ocr
