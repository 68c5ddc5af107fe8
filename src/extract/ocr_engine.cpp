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
constexpr const char* kOcrLibraryName =
    "libtesseract.so." VANTOREL_STRINGIFY(TESSERACT_MAJOR_VERSION);

// Leptonica's calls (setMsgSeverity, pix*) and the OpenMP runtime's are bound through the same
// handle: both are dependencies of Tesseract. The OpenMP runtime is not linked, so that it
// loads (and reads its environment) only with Tesseract.
#define VANTOREL_TESSERACT_SYMBOLS(X)         \
    X(TessBaseAPICreate)                      \
    X(TessBaseAPIDelete)                      \
    X(TessBaseAPIInit2)                       \
    X(TessBaseAPIEnd)                         \
    X(TessBaseAPISetPageSegMode)              \
    X(TessBaseAPISetVariable)                 \
    X(TessBaseAPISetImage)                    \
    X(TessBaseAPISetImage2)                   \
    X(TessBaseAPISetSourceResolution)         \
    X(TessBaseAPIRecognize)                   \
    X(TessBaseAPIClear)                       \
    X(TessBaseAPIGetIterator)                 \
    X(TessResultIteratorCopy)                 \
    X(TessResultIteratorDelete)               \
    X(TessResultIteratorGetPageIteratorConst) \
    X(TessResultIteratorGetUTF8Text)          \
    X(TessResultIteratorConfidence)           \
    X(TessResultIteratorNext)                 \
    X(TessPageIteratorBoundingBox)            \
    X(TessPageIteratorIsAtFinalElement)       \
    X(TessDeleteText)                         \
    X(TessMonitorCreate)                      \
    X(TessMonitorDelete)                      \
    X(TessMonitorSetCancelFunc)               \
    X(TessMonitorSetCancelThis)               \
    X(setMsgSeverity)                         \
    X(pixReadHeader)                          \
    X(pixRead)                                \
    X(pixDestroy)                             \
    X(pixGetXRes)                             \
    X(pixGetWidth)                            \
    X(pixGetHeight)                           \
    X(omp_set_max_active_levels)

VANTOREL_LIBRARY_TABLE(TessApi, VANTOREL_TESSERACT_SYMBOLS);

// Loaded once for the process; the error says why when it cannot be.
const Result<TessApi>& tess_api() {
    static const Result<TessApi> api = [] {
        // The OpenMP runtime reads OMP_THREAD_LIMIT once, when it loads with Tesseract: no
        // region Tesseract opens runs more threads than one (a limit the user set stays).
        setenv("OMP_THREAD_LIMIT", "1", 0);
        return TessApi::load(kOcrLibraryName);
    }();
    return api;
}

struct PixDeleter {
    const TessApi* tess;
    void operator()(Pix* p) const { tess->pixDestroy(&p); }
};

struct IteratorDeleter {
    const TessApi* tess;
    void operator()(TessResultIterator* i) const { tess->TessResultIteratorDelete(i); }
};
using Iterator = std::unique_ptr<TessResultIterator, IteratorDeleter>;

struct MonitorDeleter {
    const TessApi* tess;
    void operator()(ETEXT_DESC* m) const { tess->TessMonitorDelete(m); }
};

struct CancelState {
    std::stop_token stop;
    WorkDeadline* deadline = nullptr;
};

// Asked by the recogniser between words. The deadline is checked here rather than handed to
// the recogniser as a fixed time, because it moves later while the thread waits for a CPU.
bool cancel_requested(void* state, int) {
    const auto& s = *static_cast<CancelState*>(state);
    return s.stop.stop_requested() || (s.deadline != nullptr && s.deadline->passed());
}

std::string take_text(const TessApi& tess, char* raw) {
    std::string s = raw ? raw : "";
    if (raw) tess.TessDeleteText(raw);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

void OcrEngine::ApiCloser::operator()(tesseract::TessBaseAPI* api) const {
    const TessApi& tess = *tess_api();  // an engine exists only once the library loaded
    tess.TessBaseAPIEnd(api);
    tess.TessBaseAPIDelete(api);
}

OcrEngine::OcrEngine(std::unique_ptr<tesseract::TessBaseAPI, ApiCloser> api)
    : api_(std::move(api)) {}
OcrEngine::~OcrEngine() = default;

Result<std::unique_ptr<OcrEngine>> OcrEngine::create() {
    const auto& loaded = tess_api();
    if (!loaded.ok()) return loaded.error().context("text recognition is not available");
    const TessApi& tess = *loaded;
    // No OpenMP region Tesseract opens may run in parallel, whatever thread count it asks for.
    tess.setMsgSeverity(L_SEVERITY_NONE);
    tess.omp_set_max_active_levels(0);
    std::unique_ptr<tesseract::TessBaseAPI, ApiCloser> api(tess.TessBaseAPICreate());
    if (tess.TessBaseAPIInit2(api.get(), nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
        return Error(ErrorCode::unavailable,
                     "the English text-recognition model (tesseract-ocr-eng) is not installed");
    }
    tess.TessBaseAPISetPageSegMode(api.get(), tesseract::PSM_AUTO);
    // Quiet: diagnostics would go to standard error for every image.
    tess.TessBaseAPISetVariable(api.get(), "debug_file", "/dev/null");
    return std::unique_ptr<OcrEngine>(new OcrEngine(std::move(api)));
}

Result<std::vector<Line>> OcrEngine::run(int width, int height, std::stop_token stop,
                                         WorkDeadline* deadline) {
    const TessApi& tess = *tess_api();
    if (deadline != nullptr && deadline->passed()) return std::vector<Line>{};
    CancelState state{stop, deadline};
    std::unique_ptr<ETEXT_DESC, MonitorDeleter> monitor(tess.TessMonitorCreate(),
                                                        MonitorDeleter{&tess});
    tess.TessMonitorSetCancelFunc(monitor.get(), cancel_requested);
    tess.TessMonitorSetCancelThis(monitor.get(), &state);
    if (tess.TessBaseAPIRecognize(api_.get(), monitor.get()) != 0)
        return Error("text recognition failed");

    std::vector<Line> lines;
    Iterator it(tess.TessBaseAPIGetIterator(api_.get()), IteratorDeleter{&tess});
    if (!it) return lines;
    const double w = std::max(width, 1), h = std::max(height, 1);
    auto box_of = [&](TessPageIteratorLevel level, const TessResultIterator* i) {
        int l = 0, t = 0, r = 0, b = 0;
        tess.TessPageIteratorBoundingBox(tess.TessResultIteratorGetPageIteratorConst(i), level, &l,
                                         &t, &r, &b);
        return Box{l / w, t / h, (r - l) / w, (b - t) / h};
    };
    do {
        // No text at all (not even an empty string) where the iterator stands on no line, as
        // in an image block.
        char* raw_line = tess.TessResultIteratorGetUTF8Text(it.get(), tesseract::RIL_TEXTLINE);
        if (raw_line == nullptr) continue;
        Line line;
        line.text = take_text(tess, raw_line);
        const Box box = box_of(tesseract::RIL_TEXTLINE, it.get());
        line.x = box.x;
        line.y = box.y;
        line.width = box.width;
        line.height = box.height;
        line.confidence = tess.TessResultIteratorConfidence(it.get(), tesseract::RIL_TEXTLINE);
        // Words of this line: walk a copy of the iterator until the line ends.
        Iterator words(tess.TessResultIteratorCopy(it.get()), IteratorDeleter{&tess});
        do {
            RecognizedWord word;
            word.text = take_text(
                tess, tess.TessResultIteratorGetUTF8Text(words.get(), tesseract::RIL_WORD));
            word.box = box_of(tesseract::RIL_WORD, words.get());
            word.confidence = tess.TessResultIteratorConfidence(words.get(), tesseract::RIL_WORD);
            if (!word.text.empty()) line.words.push_back(std::move(word));
        } while (!tess.TessPageIteratorIsAtFinalElement(
                     tess.TessResultIteratorGetPageIteratorConst(words.get()),
                     tesseract::RIL_TEXTLINE, tesseract::RIL_WORD) &&
                 tess.TessResultIteratorNext(words.get(), tesseract::RIL_WORD));
        lines.push_back(std::move(line));
    } while (tess.TessResultIteratorNext(it.get(), tesseract::RIL_TEXTLINE));
    return lines;
}

Result<std::vector<Line>> OcrEngine::recognize(const GrayImage& image, std::stop_token stop,
                                               WorkDeadline* deadline) {
    if (image.pixels == nullptr || image.width <= 0 || image.height <= 0 ||
        image.stride < image.width) {
        return Error("empty image");
    }
    const TessApi& tess = *tess_api();
    tess.TessBaseAPISetImage(api_.get(), image.pixels, image.width, image.height, 1, image.stride);
    if (image.dpi > 0) tess.TessBaseAPISetSourceResolution(api_.get(), image.dpi);
    auto lines = run(image.width, image.height, stop, deadline);
    tess.TessBaseAPIClear(api_.get());
    return lines;
}

Result<std::vector<Line>> OcrEngine::recognize_file(const std::string& path, std::stop_token stop,
                                                    WorkDeadline* deadline) {
    const TessApi& tess = *tess_api();
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    if (tess.pixReadHeader(path.c_str(), &format, &w, &h, &bps, &spp, &cmap) != 0) {
        return Error(ErrorCode::corrupt, "cannot read the image header (unknown or damaged image)");
    }
    if (w <= 0 || h <= 0 || int64_t{w} * h > kMaxImagePixels) {
        return make_error("image of {}x{} pixels is too large to recognise", w, h);
    }
    std::unique_ptr<Pix, PixDeleter> pix(tess.pixRead(path.c_str()), PixDeleter{&tess});
    if (!pix) return Error(ErrorCode::corrupt, "cannot decode the image");
    tess.TessBaseAPISetImage2(api_.get(), pix.get());
    const bool low_resolution = tess.pixGetXRes(pix.get()) < 70;
    const int width = tess.pixGetWidth(pix.get()), height = tess.pixGetHeight(pix.get());
    // The recogniser keeps a copy of its own (converted where it needs to be): the decoded
    // image, as large as that copy for a colour picture, is freed before recognition rather
    // than held through it.
    pix.reset();
    if (low_resolution) tess.TessBaseAPISetSourceResolution(api_.get(), 144);
    auto lines = run(width, height, stop, deadline);
    tess.TessBaseAPIClear(api_.get());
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
