// The text-recognition layer: Tesseract (loaded on first use) behind the small interface the
// OCR entry points need, recognised lines with their boxes (normalised to the image, origin
// top-left), confidences and words. One `OcrEngine` belongs to one thread; each thread that
// recognises makes its own. Tesseract's own OpenMP threads are switched off for that thread:
// parallelism comes from recognising several pages at once, one engine per page worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/work_deadline.h"

namespace tesseract {
class TessBaseAPI;
}

namespace vantorel::extract::ocr {

struct Box {
    double x = 0, y = 0, width = 0, height = 0;
};

struct RecognizedWord {
    std::string text;
    Box box;
    float confidence = 0;  // 0 to 100
};

// One recognised text line.
struct Line {
    std::string text;  // as recognised, without the line break
    double x = 0, y = 0, width = 0, height = 0;
    float confidence = 0;
    std::vector<RecognizedWord> words;
};

// An 8-bit gray image borrowed for one call; rows are `stride` bytes apart.
struct GrayImage {
    const unsigned char* pixels = nullptr;
    int width = 0, height = 0, stride = 0;
    int dpi = 0;  // 0 when unknown
};

class OcrEngine {
  public:
    // Loads the English model. Fails when the model files cannot be found.
    static Result<std::unique_ptr<OcrEngine>> create();
    ~OcrEngine();
    OcrEngine(const OcrEngine&) = delete;
    OcrEngine& operator=(const OcrEngine&) = delete;

    // Recognises the lines of the image. Recognition stops early, keeping what it found, when
    // `stop` is requested or the deadline (none: no limit) passes.
    Result<std::vector<Line>> recognize(const GrayImage& image, std::stop_token stop,
                                        WorkDeadline* deadline);
    // The same for an image file (png, bmp, tiff, webp, jpeg, gif); images above
    // kMaxImagePixels are refused before they are decoded.
    Result<std::vector<Line>> recognize_file(const std::string& path, std::stop_token stop,
                                             WorkDeadline* deadline);

    static constexpr int64_t kMaxImagePixels = 200'000'000;

  private:
    // Ends and frees the Tesseract handle through the loaded library.
    struct ApiCloser {
        void operator()(tesseract::TessBaseAPI* api) const;
    };
    explicit OcrEngine(std::unique_ptr<tesseract::TessBaseAPI, ApiCloser> api);
    Result<std::vector<Line>> run(int width, int height, std::stop_token stop,
                                  WorkDeadline* deadline);
    std::unique_ptr<tesseract::TessBaseAPI, ApiCloser> api_;
};

// The engine of the calling thread, made on first use and kept for the thread's life.
Result<OcrEngine*> thread_engine();

}  // namespace vantorel::extract::ocr
