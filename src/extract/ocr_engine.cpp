#include "extract/ocr_engine.h"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <cstdlib>

namespace vantorel::extract::ocr {

namespace {

struct PixDeleter {
    void operator()(Pix* p) const { pixDestroy(&p); }
};

struct CancelState {
    std::stop_token stop;
};

bool cancel_requested(void* state, int) {
    return static_cast<CancelState*>(state)->stop.stop_requested();
}

std::string take_text(char* raw) {
    std::string s = raw ? raw : "";
    delete[] raw;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

OcrEngine::OcrEngine(std::unique_ptr<tesseract::TessBaseAPI> api) : api_(std::move(api)) {}
OcrEngine::~OcrEngine() {
    if (api_) api_->End();
}

Result<std::unique_ptr<OcrEngine>> OcrEngine::create() {
    // OMP_THREAD_LIMIT is read when the OpenMP runtime loads, before main; setting it here only
    // reaches processes started later. For this thread, no OpenMP region Tesseract opens may
    // run in parallel, whatever thread count it asks for.
    setenv("OMP_THREAD_LIMIT", "1", 0);
    setMsgSeverity(L_SEVERITY_NONE);
    omp_set_max_active_levels(0);
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
        return Error("the English text-recognition model (tesseract-ocr-eng) is not installed");
    }
    api->SetPageSegMode(tesseract::PSM_AUTO);
    // Quiet: diagnostics would go to standard error for every image.
    api->SetVariable("debug_file", "/dev/null");
    return std::unique_ptr<OcrEngine>(new OcrEngine(std::move(api)));
}

Result<std::vector<Line>> OcrEngine::run(
    int width, int height, std::stop_token stop,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    CancelState state{stop};
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = cancel_requested;
    monitor.cancel_this = &state;
    if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::vector<Line>{};
        monitor.set_deadline_msecs(
            static_cast<int32_t>(std::min<int64_t>(left.count(), INT32_MAX)));
    }
    if (api_->Recognize(&monitor) != 0) return Error("text recognition failed");

    std::vector<Line> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
    if (!it) return lines;
    const double w = std::max(width, 1), h = std::max(height, 1);
    auto box_of = [&](tesseract::PageIteratorLevel level, const tesseract::ResultIterator& i) {
        int l = 0, t = 0, r = 0, b = 0;
        i.BoundingBox(level, &l, &t, &r, &b);
        return Box{l / w, t / h, (r - l) / w, (b - t) / h};
    };
    do {
        if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
        Line line;
        line.text = take_text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        const Box box = box_of(tesseract::RIL_TEXTLINE, *it);
        line.x = box.x;
        line.y = box.y;
        line.width = box.width;
        line.height = box.height;
        line.confidence = it->Confidence(tesseract::RIL_TEXTLINE);
        // Words of this line: walk a copy of the iterator until the line ends.
        tesseract::ResultIterator words(*it);
        do {
            RecognizedWord word;
            word.text = take_text(words.GetUTF8Text(tesseract::RIL_WORD));
            word.box = box_of(tesseract::RIL_WORD, words);
            word.confidence = words.Confidence(tesseract::RIL_WORD);
            if (!word.text.empty()) line.words.push_back(std::move(word));
        } while (!words.IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD) &&
                 words.Next(tesseract::RIL_WORD));
        lines.push_back(std::move(line));
    } while (it->Next(tesseract::RIL_TEXTLINE));
    return lines;
}

Result<std::vector<Line>> OcrEngine::recognize(
    const GrayImage& image, std::stop_token stop,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (image.pixels == nullptr || image.width <= 0 || image.height <= 0 ||
        image.stride < image.width) {
        return Error("empty image");
    }
    api_->SetImage(image.pixels, image.width, image.height, 1, image.stride);
    if (image.dpi > 0) api_->SetSourceResolution(image.dpi);
    auto lines = run(image.width, image.height, stop, deadline);
    api_->Clear();
    return lines;
}

Result<std::vector<Line>> OcrEngine::recognize_file(
    const std::string& path, std::stop_token stop,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    if (pixReadHeader(path.c_str(), &format, &w, &h, &bps, &spp, &cmap) != 0) {
        return Error("cannot read the image header (unknown or damaged image)");
    }
    if (w <= 0 || h <= 0 || int64_t{w} * h > kMaxImagePixels) {
        return make_error("image of {}x{} pixels is too large to recognise", w, h);
    }
    std::unique_ptr<Pix, PixDeleter> pix(pixRead(path.c_str()));
    if (!pix) return Error("cannot decode the image");
    api_->SetImage(pix.get());
    if (pixGetXRes(pix.get()) < 70) api_->SetSourceResolution(144);
    auto lines = run(pixGetWidth(pix.get()), pixGetHeight(pix.get()), stop, deadline);
    api_->Clear();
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
