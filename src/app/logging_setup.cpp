/*
 * Settles the filter text and the folder before the logger is built, since its options take both;
 * a missing folder is tolerated, but a failed install panics.
 */
#include "app/logging_setup.h"

#include <cstdlib>

#include "core/clock.h"
#include "core/file_io.h"
#include "core/latency_stamp.h"
#include "core/logging.h"
#include "core/panic.h"
#include "diagnostics/log_folders.h"

namespace vantorel {

std::optional<std::filesystem::path> setup_logging(bool latency_stamps) {
    std::string text = LogFilter::default_text();
    if (const char* env = std::getenv("VANTOREL_LOG")) {
        // A value that does not parse is ignored, and the default text stays.
        if (LogFilter::parse(env).ok()) text = env;
    }
    if (latency_stamps) text = latency_filter_text(text);
    // Parsed again because the latency stamps may have changed the text.
    LogFilter filter = LogFilter::parse(text).value_or(LogFilter::default_filter());
    std::optional<std::filesystem::path> folder;
    if (auto logs = diagnostics::logs_dir(); logs.ok()) {
        if (ensure_private_dir(*logs).ok()) folder = *logs;
    }
    if (folder) prune_log_folder(*folder, system_clock()->now());
    Logger::Options options;
    options.filter = std::move(filter);
    options.folder = folder;
    if (auto st = install_global_logger(std::make_unique<Logger>(std::move(options))); !st)
        panic(st.error().message());
    if (folder) install_panic_hook(*folder);
    return folder;
}

}  // namespace vantorel
