// One extraction of a file with a time limit: the extractor runs on the task runtime's
// blocking pool at background priority while the caller waits in slices, so a stop of the
// caller ends the wait early. The limit does not count the time the extraction's threads wait
// for a CPU (see WorkDeadline). At the limit (or a stop) the extraction's own stop is raised,
// so the abandoned job ends at its next check; its result is dropped. Used by the folder run
// and the single-file re-index; any thread but the blocking pool's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"
#include "core/task_runtime.h"
#include "extract/extracted_content.h"

namespace vantorel::indexer {

// Reads one file's text and metadata; the system's is the extraction layer's dispatch.
using Extractor = std::function<Result<extract::ExtractedContent>(const std::filesystem::path&,
                                                                  const extract::ExtractOptions&)>;
// The extraction layer's dispatch.
Extractor system_extractor();

struct BoundedExtraction {
    enum class End { Content, TimedOut, TaskFailed, Failed, Stopped };
    End end = End::Content;
    extract::ExtractedContent content;  // with End::Content
    std::string failure;                // the extractor's error or the task failure's text
};

// `stopped` (may be empty) is polled once per `slice` while the caller waits.
BoundedExtraction extract_bounded(TaskRuntime& runtime, const Extractor& extractor,
                                  const std::filesystem::path& path, std::chrono::nanoseconds limit,
                                  std::chrono::nanoseconds slice,
                                  const std::function<bool()>& stopped = {});

}  // namespace vantorel::indexer
