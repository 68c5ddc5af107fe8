#include "app/logging_setup.h"

#include <cstdlib>

#include "core/clock.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "core/panic.h"
#include "diagnostics/log_folders.h"

namespace vantorel {

std::optional<std::filesystem::path> setup_logging() {
    LogFilter filter = LogFilter::default_filter();
    if (const char* env = std::getenv("VANTOREL_LOG")) {
        if (auto parsed = LogFilter::parse(env); parsed.ok()) filter = std::move(parsed).value();
    }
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
