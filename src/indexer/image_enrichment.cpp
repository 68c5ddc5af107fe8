/*
 * Builds the searchable text of an image from its extracted text, a model's caption and recognised
 * text, and notes in the metadata which of these were found. Both entry points go through
 * `caption_of` and `keep_ocr`, which turn a failure into a diagnostic line and an empty optional,
 * then join what remains with `combine_image_text`. A failed step therefore does not stop the
 * steps after it. `enrich_in_run` edits the caller's text in place, while `enrich_image` returns a
 * new text and can add an image vector.
 */
#include "indexer/image_enrichment.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <exception>

#include "core/panic.h"
#include "extract/ocr.h"
#include "extract/text_codec.h"
#include "ml/compute_device.h"
#include "sched/gpu_permit.h"

namespace vantorel::indexer {

namespace {

// The comparison is strict: a machine reporting exactly 12,288 does not caption inline.
constexpr uint64_t kInlineCaptionMinRamMb = 12'288;

void say(const DiagnosticSink& sink, const std::string& line) {
    if (sink) sink(line);
}

// Captions `path`, printing the outcome; the caption when one was made.
std::optional<std::string> caption_of(const ImageCaptioner& captioner,
                                      const std::filesystem::path& path, std::string_view file_name,
                                      const DiagnosticSink& sink) {
    Result<std::string> caption = captioner.caption(path);
    if (!caption) {
        say(sink, fmt::format("[Vantorel] Moondream caption failed for {}: {}", file_name,
                              caption.error().message()));
        return std::nullopt;
    }
    say(sink, fmt::format("[Vantorel] Moondream caption for {}: {}", file_name, *caption));
    return std::move(caption).value();
}

// The OCR outcome of one recognition: the text when it holds more than white space. Sets
// "has_ocr" then.
std::optional<std::string> keep_ocr(Result<std::string> recognised, std::string_view file_name,
                                    Json& metadata, const DiagnosticSink& sink) {
    // A recogniser error and a blank result both end as nullopt, but only the error prints a line.
    if (!recognised) {
        say(sink, fmt::format("[Vantorel] OCR failed for {}: {}", file_name,
                              recognised.error().message()));
        return std::nullopt;
    }
    // Trimming serves only this test; the text returned keeps its surrounding white space.
    if (extract::trim_white_space(*recognised).empty()) return std::nullopt;
    say(sink,
        fmt::format("[Vantorel] OCR extracted {} chars from {}", recognised->size(), file_name));
    metadata["has_ocr"] = true;
    return std::move(recognised).value();
}

}  // namespace

// Callers decide about case: the image-vector back-fill lower-cases the extension first, while
// `enrich_in_run` passes it on as it was given.
bool is_image_extension(std::string_view extension) {
    static constexpr std::array<std::string_view, 8> kImages = {"jpg", "jpeg", "png",  "gif",
                                                                "bmp", "webp", "tiff", "tif"};
    for (std::string_view e : kImages)
        if (e == extension) return true;
    return false;
}

// For "a.png" with blank text, caption "a cat" and OCR text "STOP" the result is "Image: a.png AI
// description: a cat OCR text: STOP". The file name is used only when there is a caption and no
// other text to go with it.
std::string combine_image_text(std::string_view file_name, std::string_view extracted_text,
                               const std::optional<std::string>& caption,
                               const std::optional<std::string>& ocr_text) {
    std::string out;
    if (caption) {
        if (!extract::trim_white_space(extracted_text).empty()) {
            out = fmt::format("AI description: {} {}", *caption, extracted_text);
        } else {
            out = fmt::format("Image: {} AI description: {}", file_name, *caption);
        }
    } else {
        out = std::string(extracted_text);
    }
    if (ocr_text) {
        out += " OCR text: ";
        out += *ocr_text;
    }
    return out;
}

bool caption_inline(const std::optional<std::string>& performance_profile, bool gpu_usable,
                    uint64_t total_ram_mb) {
    const bool lite = performance_profile && *performance_profile == "lite";
    return !lite && gpu_usable && total_ram_mb > kInlineCaptionMinRamMb;
}

bool system_gpu_usable() {
    return ml::metal_probe().ok;
}

ImageOcr system_image_ocr() {
    return [](const std::filesystem::path& path) { return extract::ocr::ocr_image(path); };
}

DiagnosticSink stderr_diagnostics() {
    return [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    };
}

bool enrich_in_run(const RunImageInput& input, const RunImageTools& tools, std::string& text,
                   Json& metadata) {
    // A name-only file returns before any tool sees its path, so its contents are not read here.
    if (!is_image_extension(input.extension) || input.name_only) return false;
    bool deferred = false;
    std::optional<std::string> caption;
    if (input.caption_inline && tools.captioner != nullptr) {
        // Broad scope only marks the caption as pending and takes no permit; OCR below still runs,
        // so a deferred image can already be indexed with its OCR text.
        if (input.broad_scope) {
            metadata["caption_pending"] = true;
            deferred = true;
        } else {
            // The permit lives until the end of this block, so it is released before OCR starts.
            gpu::BackgroundGpuPermit permit = gpu::background_gpu_permit();
            caption = caption_of(*tools.captioner, input.path, input.file_name, tools.diagnostics);
        }
    }
    std::optional<std::string> ocr_text;
    if (tools.ocr && extract::ocr::should_ocr(input.path))
        ocr_text = keep_ocr(tools.ocr(input.path), input.file_name, metadata, tools.diagnostics);
    // With neither a caption nor OCR text, the caller's text stays exactly as it was.
    if (caption || ocr_text) {
        // `text` is read through a view while the result is built in a separate string, so the
        // assignment cannot overwrite its own source.
        text = combine_image_text(input.file_name, text, caption, ocr_text);
        if (caption) metadata["ai_caption"] = *caption;
    }
    return deferred;
}

// The caption, OCR and the image vector are independent: each runs when its tool is set, whatever
// became of the others.
ImageEnrichment enrich_image(TaskRuntime& runtime, const std::filesystem::path& path,
                             std::string_view file_name, std::string_view extracted_text,
                             Json& metadata, const EnrichImageTools& tools) {
    ImageEnrichment out;
    if (tools.captioner != nullptr && tools.caption_switch)
        out.caption = caption_of(*tools.captioner, path, file_name, tools.diagnostics);

    if (tools.ocr && extract::ocr::should_ocr(path)) {
        const ImageOcr& ocr = tools.ocr;
        // The task borrows `tools.ocr` but copies `path`; the borrowed function stays alive
        // because this call waits for the result below.
        auto pending = runtime.blocking().submit([&ocr, path] { return ocr(path); });
        // Stays empty when the task throws, which skips `keep_ocr`, so the exception gets its one
        // line and no "has_ocr".
        std::optional<Result<std::string>> recognised;
        try {
            recognised.emplace(pending.get());
        } catch (...) {
            say(tools.diagnostics, fmt::format("[Vantorel] OCR task panicked for {}: {}", file_name,
                                               panic_message(std::current_exception())));
        }
        if (recognised)
            out.ocr_text = keep_ocr(std::move(*recognised), file_name, metadata, tools.diagnostics);
    }

    if (tools.image_embedder != nullptr) {
        Result<std::vector<float>> vector = tools.image_embedder->embed_image(path);
        if (!vector) {
            say(tools.diagnostics, fmt::format("[Vantorel] CLIP failed for {}: {}", file_name,
                                               vector.error().message()));
        } else {
            say(tools.diagnostics, fmt::format("[Vantorel] CLIP embedded: {}", file_name));
            out.vector = std::move(vector).value();
        }
    }

    // Built even when every step failed; the result is then the extracted text unchanged.
    out.text = combine_image_text(file_name, extracted_text, out.caption, out.ocr_text);
    if (out.caption) metadata["ai_caption"] = *out.caption;
    return out;
}

}  // namespace vantorel::indexer
