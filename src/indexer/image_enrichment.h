// Image enrichment: which files count as images, the rule that says whether captions may be
// made during indexing (`caption_inline`), the indexed text of an image built from its
// extracted text, caption and OCR text, and the two forms of enriching one image: the folder
// run's (caption made inline under the background-GPU permit or deferred to the caption
// back-fill, OCR on the caller's thread, no image vector) and `enrich_image`, the single-file
// re-index's (caption, OCR on the blocking pool, image vector). Diagnostic lines beginning
// "[Vantorel] " go to the given sink (standard error in the application), never to the log.
// Free functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/task_runtime.h"
#include "indexer/model_interfaces.h"

namespace vantorel::indexer {

// Exactly jpg, jpeg, png, gif, bmp, webp, tiff and tif: case-sensitive, so "PNG" is not one.
bool is_image_extension(std::string_view extension);

// With a caption: "AI description: " caption " " text, or "Image: " name " AI description: "
// caption when the text is only white space; without one the text unchanged. An OCR text is
// appended as " OCR text: " ocr.
std::string combine_image_text(std::string_view file_name, std::string_view extracted_text,
                               const std::optional<std::string>& caption,
                               const std::optional<std::string>& ocr_text);

// Captions may be made during indexing exactly when the stored performance profile is not
// "lite" (a missing or unreadable setting is not "lite"), a GPU is usable and the machine has
// more than 12,288 MiB of memory.
bool caption_inline(const std::optional<std::string>& performance_profile, bool gpu_usable,
                    uint64_t total_ram_mb);

// Whether a GPU is usable for the models: the process's Metal probe, which fails on Linux.
using GpuProbe = std::function<bool()>;
bool system_gpu_usable();

// Text recognition of one image file; the system's is the OCR of the extraction layer.
using ImageOcr = std::function<Result<std::string>(const std::filesystem::path&)>;
ImageOcr system_image_ocr();

// Receives one diagnostic line without its line feed.
using DiagnosticSink = std::function<void(std::string_view line)>;
// Writes each line and a line feed to standard error, flushed at once.
DiagnosticSink stderr_diagnostics();

// The folder run's enrichment of one walked file.
struct RunImageInput {
    std::filesystem::path path;
    std::string file_name;
    std::string extension;  // as written in the file name
    bool name_only = false;
    bool caption_inline = false;
    bool broad_scope = false;  // home or whole-computer scope: captions are deferred
};
struct RunImageTools {
    const ImageCaptioner* captioner = nullptr;  // null: no captioner loaded
    ImageOcr ocr;
    DiagnosticSink diagnostics;
};
// May set "caption_pending", "has_ocr" and "ai_caption" in `metadata` and replace `text`.
// Returns whether the caption was deferred. An inline caption holds the background-GPU permit
// for the call.
bool enrich_in_run(const RunImageInput& input, const RunImageTools& tools, std::string& text,
                   Json& metadata);

struct ImageEnrichment {
    std::string text;
    std::optional<std::string> caption;
    std::optional<std::string> ocr_text;
    std::optional<std::vector<float>> vector;
};

struct EnrichImageTools {
    const ImageCaptioner* captioner = nullptr;  // used only with `caption_switch`
    bool caption_switch = false;
    const ImageEmbedder* image_embedder = nullptr;
    ImageOcr ocr;
    DiagnosticSink diagnostics;
};
// The single-file re-index's form: caption (no permit is taken here; the caller holds it where
// it needs one), OCR awaited on the runtime's blocking pool, image vector. Sets "has_ocr" and
// "ai_caption" in `metadata`, never "caption_pending". Failures print their line and leave
// their part empty.
ImageEnrichment enrich_image(TaskRuntime& runtime, const std::filesystem::path& path,
                             std::string_view file_name, std::string_view extracted_text,
                             Json& metadata, const EnrichImageTools& tools);

}  // namespace vantorel::indexer
