#include "indexer/bounded_extraction.h"

#include <algorithm>
#include <exception>
#include <future>
#include <stop_token>

#include "core/panic.h"
#include "extract/text_extractor.h"
#include "sched/resource_governor.h"

namespace vantorel::indexer {

Extractor system_extractor() {
    return [](const std::filesystem::path& p, const extract::ExtractOptions& o) {
        return extract::extract_with_metadata(p, o);
    };
}

BoundedExtraction extract_bounded(TaskRuntime& runtime, const Extractor& extractor,
                                  const std::filesystem::path& path, std::chrono::nanoseconds limit,
                                  std::chrono::nanoseconds slice,
                                  const std::function<bool()>& stopped) {
    // The stop source is copied into the job, so an abandoned extraction still sees its stop.
    std::stop_source stop;
    extract::ExtractOptions options;
    options.stop = stop.get_token();
    // The extraction runs at background priority, so the time its threads wait for a CPU
    // that other work holds does not count against the limit: on a busy machine a file that is
    // only slowed down is still read, and only work that is itself slow or stuck reaches it.
    const auto deadline = std::make_shared<WorkDeadline>(
        std::chrono::duration_cast<WorkDeadline::Clock::duration>(limit));
    options.deadline = deadline;
    auto job = runtime.blocking().submit([&runtime, extractor, path, options] {
        return run_with_background_qos(runtime, [&] {
            options.deadline->enlist_current_thread();
            return extractor(path, options);
        });
    });

    BoundedExtraction out;
    for (;;) {
        const auto left = deadline->end() - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            stop.request_stop();
            out.end = BoundedExtraction::End::TimedOut;
            return out;
        }
        const auto step = std::min<std::chrono::nanoseconds>(left, slice);
        if (job.wait_for(step) == std::future_status::ready) break;
        if (stopped && stopped()) {
            stop.request_stop();
            out.end = BoundedExtraction::End::Stopped;
            return out;
        }
    }
    try {
        Result<extract::ExtractedContent> content = job.get();
        if (!content) {
            out.end = BoundedExtraction::End::Failed;
            out.failure = content.error().message();
            return out;
        }
        out.content = std::move(content).value();
        return out;
    } catch (...) {
        out.end = BoundedExtraction::End::TaskFailed;
        out.failure = panic_message(std::current_exception());
        return out;
    }
}

}  // namespace vantorel::indexer
