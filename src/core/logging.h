// Process logging: level filter by target, one line per event, written by a single writer
// thread to the daily file "vantorel.log.<UTC date>" (or to standard output when there is no
// log folder). Callers never block: lines pass a queue bounded at 128,000 and are dropped
// when it is full. Every function here may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace vantorel {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view log_level_name(LogLevel level);  // "INFO", "WARN", ...

// Comma-separated directives: a bare level (default for every target) or target=level. A
// directive applies to its target and to every target below it ("app_lib" covers
// "app_lib::db"); the longest matching target wins.
class LogFilter {
  public:
    static Result<LogFilter> parse(std::string_view text);
    static const char* default_text() { return "app_lib=info,warn"; }
    static LogFilter default_filter();

    bool enabled(std::string_view target, LogLevel level) const;
    // The lowest level that any target may log at; a fast pre-check.
    LogLevel min_level() const { return min_level_; }

  private:
    LogLevel default_level_ = LogLevel::Error;
    std::vector<std::pair<std::string, LogLevel>> directives_;
    LogLevel min_level_ = LogLevel::Error;
};

// Replaces line breaks, other control characters and backslashes with visible escapes, so
// logged user text cannot forge a log line.
std::string log_escape(std::string_view text);
// User text (queries, questions) for a log line: log_escape, and the quotation marks "«" and
// "»" written as the visible escapes \u00ab and \u00bb, so that a line can quote the text
// between those marks and a typed mark can neither end the quotation early nor leave part
// of the text outside it (bug-report redaction cuts between the marks).
std::string log_user_text(std::string_view text);

// The log file name for a time: "vantorel.log.2025-03-01".
std::string log_file_name(TimePoint t);

// Deletes regular files in `folder` last modified before now - max_age; folders and links
// are never touched, failures are skipped. Returns how many files were deleted.
size_t prune_log_folder(const std::filesystem::path& folder, TimePoint now,
                        std::chrono::seconds max_age = std::chrono::seconds(1209600));

class Logger {
  public:
    static constexpr size_t kQueueCapacity = 128000;

    struct Options {
        LogFilter filter = LogFilter::default_filter();
        // Folder for the daily files; nullopt writes to standard output.
        std::optional<std::filesystem::path> folder;
        std::shared_ptr<const Clock> clock = system_clock();
        size_t queue_capacity = kQueueCapacity;
    };

    explicit Logger(Options options);
    ~Logger();  // drains the queue and stops the writer
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool enabled(std::string_view target, LogLevel level) const {
        return level >= filter_.min_level() && filter_.enabled(target, level);
    }
    void log(LogLevel level, std::string_view target, std::string_view message);
    // Blocks until every line queued before the call has been written.
    void flush();
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // The line as it is written, without the line feed.
    static std::string format_line(TimePoint t, LogLevel level, std::string_view target,
                                   std::string_view message);

  private:
    struct Line {
        TimePoint time;
        std::string text;
    };
    void writer_loop();
    void write_line(const Line& line);

    const LogFilter filter_;
    const std::optional<std::filesystem::path> folder_;
    const std::shared_ptr<const Clock> clock_;
    const size_t capacity_;

    std::mutex mutex_;
    std::condition_variable wake_writer_;
    std::condition_variable drained_;
    std::deque<Line> queue_;  // guarded by mutex_
    uint64_t enqueued_ = 0;   // guarded by mutex_
    uint64_t written_ = 0;    // guarded by mutex_
    bool stopping_ = false;   // guarded by mutex_
    std::atomic<uint64_t> dropped_{0};

    // Owned by the writer thread only.
    std::string open_date_;
    struct FileCloser {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, FileCloser> file_;

    std::thread writer_;
};

// The process-wide logger. Installing a second one fails.
Status install_global_logger(std::unique_ptr<Logger> logger);
Logger* global_logger();
// Flushes and removes the global logger (for orderly exit and for tests).
void shutdown_global_logger();

template <typename... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> f,
            Args&&... args) {
    Logger* logger = global_logger();
    if (logger == nullptr || !logger->enabled(target, level)) return;
    logger->log(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vantorel

// Targets of the system's own components live under "app_lib", e.g. "app_lib::db".
#define VLOG_INFO(target, ...) ::vantorel::log_at(::vantorel::LogLevel::Info, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) ::vantorel::log_at(::vantorel::LogLevel::Warn, target, __VA_ARGS__)
#define VLOG_ERROR(target, ...) ::vantorel::log_at(::vantorel::LogLevel::Error, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) ::vantorel::log_at(::vantorel::LogLevel::Debug, target, __VA_ARGS__)
