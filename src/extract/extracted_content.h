// What every reader returns (`ExtractedContent`), what it is given (`ExtractOptions`: the
// caller's stop token and time limits) and the reader signature the dispatch table holds.
// Plain value types; an ExtractOptions may be shared read-only by the threads of one extraction.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/work_deadline.h"

namespace vantorel::extract {

// Written as `extractor_version` by the readers whose output changed with this version, so that
// the background heal can tell stale stored metadata apart.
inline constexpr int64_t kExtractorVersion = 6;

// No extraction result is longer than this (50 MiB); longer texts are cut by the dispatch.
inline constexpr size_t MAX_EXTRACTED_TEXT_BYTES = 52428800;

struct ExtractedContent {
    std::string text;              // UTF-8, may hold location markers
    std::optional<Json> metadata;  // when present, a JSON object
};

// Cooperative cancellation and time budgets. Readers call `check()` between steps (pages,
// sheets, parts); a stop requested by the caller ends the extraction with a `cancelled` error
// whose text is `kCancelledMessage`.
struct ExtractOptions {
    using Clock = std::chrono::steady_clock;

    std::stop_token stop;
    // The caller's own time limit, if it has one. Long optional work (OCR) ends before it;
    // the threads doing that work enlist in it, so their waits for a CPU do not count.
    std::shared_ptr<WorkDeadline> deadline;
    // OCR of one file stops after this long (its threads' waits for a CPU not counted) even
    // without a deadline; the text recognised so far is kept.
    Clock::duration ocr_budget = std::chrono::seconds(40);

    bool cancelled() const { return stop.stop_requested(); }
    Status check() const;
};

inline constexpr const char* kCancelledMessage = "extraction cancelled";

// A reader of one format family: the path of the file and the options of this extraction.
using Reader = Result<ExtractedContent> (*)(const std::filesystem::path&, const ExtractOptions&);

// Builds metadata objects: every object inside `value` gets its keys in ascending byte order,
// the order in which stored metadata is always serialised.
Json sorted_keys(Json value);

// {"format": format, "type": type}: the metadata of the records that carry only a kind.
Json kind_metadata(std::string_view type, std::string_view format);

}  // namespace vantorel::extract
