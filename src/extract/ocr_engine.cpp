#include "extract/ocr_engine.h"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/capi.h>
#include <tesseract/version.h>

#include <cstdlib>

#include "core/shared_library.h"

namespace vantorel::extract::ocr {

namespace {

// Tesseract (with Leptonica, libarchive and libcurl behind it) is loaded on the first
// recognition rather than linked, so that processes which never recognise text do not map and
// relocate it at start. Its C interface is bound: stable names, no C++ symbols.
#define VANTOREL_STRINGIFY_INNER(x) #x
#define VANTOREL_STRINGIFY(x) VANTOREL_STRINGIFY_INNER(x)
constexpr const char* kLibraryName = "libtesseract.so." VANTOREL_STRINGIFY(TESSERACT_MAJOR_VERSION);

struct TessApi {
    decltype(&TessBaseAPICreate) create = nullptr;
    decltype(&TessBaseAPIDelete) destroy = nullptr;
    decltype(&TessBaseAPIInit2) init = nullptr;
    decltype(&TessBaseAPIEnd) end = nullptr;
    decltype(&TessBaseAPISetPageSegMode) set_page_seg_mode = nullptr;
    decltype(&TessBaseAPISetVariable) set_variable = nullptr;
    decltype(&TessBaseAPISetImage) set_image = nullptr;
    decltype(&TessBaseAPISetImage2) set_pix = nullptr;
    decltype(&TessBaseAPISetSourceResolution) set_source_resolution = nullptr;
    decltype(&TessBaseAPIRecognize) recognize = nullptr;
    decltype(&TessBaseAPIClear) clear = nullptr;
    decltype(&TessBaseAPIGetIterator) get_iterator = nullptr;
    decltype(&TessResultIteratorCopy) iterator_copy = nullptr;
    decltype(&TessResultIteratorDelete) iterator_delete = nullptr;
    decltype(&TessResultIteratorGetPageIteratorConst) page_iterator = nullptr;
    decltype(&TessResultIteratorGetUTF8Text) text = nullptr;
    decltype(&TessResultIteratorConfidence) confidence = nullptr;
    decltype(&TessResultIteratorNext) next = nullptr;
    decltype(&TessPageIteratorBoundingBox) bounding_box = nullptr;
    decltype(&TessPageIteratorIsAtFinalElement) is_at_final_element = nullptr;
    decltype(&TessDeleteText) delete_text = nullptr;
    decltype(&TessMonitorCreate) monitor_create = nullptr;
    decltype(&TessMonitorDelete) monitor_delete = nullptr;
    decltype(&TessMonitorSetCancelFunc) monitor_set_cancel = nullptr;
    decltype(&TessMonitorSetCancelThis) monitor_set_cancel_this = nullptr;
    decltype(&TessMonitorSetDeadlineMSecs) monitor_set_deadline = nullptr;
    // Leptonica, a dependency of Tesseract.
    decltype(&setMsgSeverity) set_msg_severity = nullptr;
    decltype(&pixReadHeader) pix_read_header = nullptr;
    decltype(&pixRead) pix_read = nullptr;
    decltype(&pixDestroy) pix_destroy = nullptr;
    decltype(&pixGetXRes) pix_x_res = nullptr;
    decltype(&pixGetWidth) pix_width = nullptr;
    decltype(&pixGetHeight) pix_height = nullptr;
    // The OpenMP runtime, a dependency of Tesseract; not linked, so that it loads (and reads
    // its environment) only with Tesseract.
    decltype(&omp_set_max_active_levels) set_max_active_levels = nullptr;
};

// Loaded once for the process; the error says why when it cannot be.
const Result<const TessApi*>& tess_api() {
    static const Result<const TessApi*> api = []() -> Result<const TessApi*> {
        static TessApi a;
        // The OpenMP runtime reads OMP_THREAD_LIMIT once, when it loads with Tesseract: no
        // region Tesseract opens runs more threads than one (a limit the user set stays).
        setenv("OMP_THREAD_LIMIT", "1", 0);
        VANTOREL_ASSIGN_OR_RETURN(SharedLibrary lib, SharedLibrary::open(kLibraryName));
        lib.bind("TessBaseAPICreate", a.create);
        lib.bind("TessBaseAPIDelete", a.destroy);
        lib.bind("TessBaseAPIInit2", a.init);
        lib.bind("TessBaseAPIEnd", a.end);
        lib.bind("TessBaseAPISetPageSegMode", a.set_page_seg_mode);
        lib.bind("TessBaseAPISetVariable", a.set_variable);
        lib.bind("TessBaseAPISetImage", a.set_image);
        lib.bind("TessBaseAPISetImage2", a.set_pix);
        lib.bind("TessBaseAPISetSourceResolution", a.set_source_resolution);
        lib.bind("TessBaseAPIRecognize", a.recognize);
        lib.bind("TessBaseAPIClear", a.clear);
        lib.bind("TessBaseAPIGetIterator", a.get_iterator);
        lib.bind("TessResultIteratorCopy", a.iterator_copy);
        lib.bind("TessResultIteratorDelete", a.iterator_delete);
        lib.bind("TessResultIteratorGetPageIteratorConst", a.page_iterator);
        lib.bind("TessResultIteratorGetUTF8Text", a.text);
        lib.bind("TessResultIteratorConfidence", a.confidence);
        lib.bind("TessResultIteratorNext", a.next);
        lib.bind("TessPageIteratorBoundingBox", a.bounding_box);
        lib.bind("TessPageIteratorIsAtFinalElement", a.is_at_final_element);
        lib.bind("TessDeleteText", a.delete_text);
        lib.bind("TessMonitorCreate", a.monitor_create);
        lib.bind("TessMonitorDelete", a.monitor_delete);
        lib.bind("TessMonitorSetCancelFunc", a.monitor_set_cancel);
        lib.bind("TessMonitorSetCancelThis", a.monitor_set_cancel_this);
        lib.bind("TessMonitorSetDeadlineMSecs", a.monitor_set_deadline);
        lib.bind("setMsgSeverity", a.set_msg_severity);
        lib.bind("pixReadHeader", a.pix_read_header);
        lib.bind("pixRead", a.pix_read);
        lib.bind("pixDestroy", a.pix_destroy);
        lib.bind("pixGetXRes", a.pix_x_res);
        lib.bind("pixGetWidth", a.pix_width);
        lib.bind("pixGetHeight", a.pix_height);
        lib.bind("omp_set_max_active_levels", a.set_max_active_levels);
        VANTOREL_TRY(lib.check());
        return &a;
    }();
    return api;
}

struct PixDeleter {
    const TessApi* tess;
    void operator()(Pix* p) const { tess->pix_destroy(&p); }
};

struct IteratorDeleter {
    const TessApi* tess;
    void operator()(TessResultIterator* i) const { tess->iterator_delete(i); }
};
using Iterator = std::unique_ptr<TessResultIterator, IteratorDeleter>;

struct MonitorDeleter {
    const TessApi* tess;
    void operator()(ETEXT_DESC* m) const { tess->monitor_delete(m); }
};

struct CancelState {
    std::stop_token stop;
};

bool cancel_requested(void* state, int) {
    return static_cast<CancelState*>(state)->stop.stop_requested();
}

std::string take_text(const TessApi& tess, char* raw) {
    std::string s = raw ? raw : "";
    if (raw) tess.delete_text(raw);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

void OcrEngine::ApiCloser::operator()(tesseract::TessBaseAPI* api) const {
    const TessApi* tess = *tess_api();  // an engine exists only once the library loaded
    tess->end(api);
    tess->destroy(api);
}

OcrEngine::OcrEngine(std::unique_ptr<tesseract::TessBaseAPI, ApiCloser> api)
    : api_(std::move(api)) {}
OcrEngine::~OcrEngine() = default;

Result<std::unique_ptr<OcrEngine>> OcrEngine::create() {
    const auto& loaded = tess_api();
    if (!loaded.ok()) return loaded.error().context("text recognition is not available");
    const TessApi& tess = **loaded;
    // No OpenMP region Tesseract opens may run in parallel, whatever thread count it asks for.
    tess.set_msg_severity(L_SEVERITY_NONE);
    tess.set_max_active_levels(0);
    std::unique_ptr<tesseract::TessBaseAPI, ApiCloser> api(tess.create());
    if (tess.init(api.get(), nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
        return Error("the English text-recognition model (tesseract-ocr-eng) is not installed");
    }
    tess.set_page_seg_mode(api.get(), tesseract::PSM_AUTO);
    // Quiet: diagnostics would go to standard error for every image.
    tess.set_variable(api.get(), "debug_file", "/dev/null");
    return std::unique_ptr<OcrEngine>(new OcrEngine(std::move(api)));
}

Result<std::vector<Line>> OcrEngine::run(
    int width, int height, std::stop_token stop,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    const TessApi& tess = **tess_api();
    CancelState state{stop};
    std::unique_ptr<ETEXT_DESC, MonitorDeleter> monitor(tess.monitor_create(),
                                                        MonitorDeleter{&tess});
    tess.monitor_set_cancel(monitor.get(), cancel_requested);
    tess.monitor_set_cancel_this(monitor.get(), &state);
    if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::vector<Line>{};
        tess.monitor_set_deadline(monitor.get(),
                                  static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    }
    if (tess.recognize(api_.get(), monitor.get()) != 0) return Error("text recognition failed");

    std::vector<Line> lines;
    Iterator it(tess.get_iterator(api_.get()), IteratorDeleter{&tess});
    if (!it) return lines;
    const double w = std::max(width, 1), h = std::max(height, 1);
    auto box_of = [&](TessPageIteratorLevel level, const TessResultIterator* i) {
        int l = 0, t = 0, r = 0, b = 0;
        tess.bounding_box(tess.page_iterator(i), level, &l, &t, &r, &b);
        return Box{l / w, t / h, (r - l) / w, (b - t) / h};
    };
    do {
        // No text at all (not even an empty string) where the iterator stands on no line, as
        // in an image block.
        char* raw_line = tess.text(it.get(), tesseract::RIL_TEXTLINE);
        if (raw_line == nullptr) continue;
        Line line;
        line.text = take_text(tess, raw_line);
        const Box box = box_of(tesseract::RIL_TEXTLINE, it.get());
        line.x = box.x;
        line.y = box.y;
        line.width = box.width;
        line.height = box.height;
        line.confidence = tess.confidence(it.get(), tesseract::RIL_TEXTLINE);
        // Words of this line: walk a copy of the iterator until the line ends.
        Iterator words(tess.iterator_copy(it.get()), IteratorDeleter{&tess});
        do {
            RecognizedWord word;
            word.text = take_text(tess, tess.text(words.get(), tesseract::RIL_WORD));
            word.box = box_of(tesseract::RIL_WORD, words.get());
            word.confidence = tess.confidence(words.get(), tesseract::RIL_WORD);
            if (!word.text.empty()) line.words.push_back(std::move(word));
        } while (!tess.is_at_final_element(tess.page_iterator(words.get()), tesseract::RIL_TEXTLINE,
                                           tesseract::RIL_WORD) &&
                 tess.next(words.get(), tesseract::RIL_WORD));
        lines.push_back(std::move(line));
    } while (tess.next(it.get(), tesseract::RIL_TEXTLINE));
    return lines;
}

Result<std::vector<Line>> OcrEngine::recognize(
    const GrayImage& image, std::stop_token stop,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (image.pixels == nullptr || image.width <= 0 || image.height <= 0 ||
        image.stride < image.width) {
        return Error("empty image");
    }
    const TessApi& tess = **tess_api();
    tess.set_image(api_.get(), image.pixels, image.width, image.height, 1, image.stride);
    if (image.dpi > 0) tess.set_source_resolution(api_.get(), image.dpi);
    auto lines = run(image.width, image.height, stop, deadline);
    tess.clear(api_.get());
    return lines;
}

Result<std::vector<Line>> OcrEngine::recognize_file(
    const std::string& path, std::stop_token stop,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    const TessApi& tess = **tess_api();
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    if (tess.pix_read_header(path.c_str(), &format, &w, &h, &bps, &spp, &cmap) != 0) {
        return Error("cannot read the image header (unknown or damaged image)");
    }
    if (w <= 0 || h <= 0 || int64_t{w} * h > kMaxImagePixels) {
        return make_error("image of {}x{} pixels is too large to recognise", w, h);
    }
    std::unique_ptr<Pix, PixDeleter> pix(tess.pix_read(path.c_str()), PixDeleter{&tess});
    if (!pix) return Error("cannot decode the image");
    tess.set_pix(api_.get(), pix.get());
    if (tess.pix_x_res(pix.get()) < 70) tess.set_source_resolution(api_.get(), 144);
    auto lines = run(tess.pix_width(pix.get()), tess.pix_height(pix.get()), stop, deadline);
    tess.clear(api_.get());
    return lines;
}

Result<OcrEngine*> thread_engine() {
    thread_local std::unique_ptr<OcrEngine> engine;
    if (!engine) {
        VANTOREL_ASSIGN_OR_RETURN(engine, OcrEngine::create());
    }
    return engine.get();
}

}  // namespace vantorel::extract::ocr
