/*
 * Turns log calls into text lines and hands them to one writer thread. A call passes the level
 * filter, is formatted in the calling thread and joins a queue under the mutex; the writer takes
 * the whole queue at once and does its input and output without holding that mutex. Two running
 * counts, lines queued and lines written, let a flush wait for exactly the lines before it. The
 * process-wide logger is published through an atomic pointer, and shutting it down destroys it,
 * which drains the queue. Text helpers escape messages, and a separate function prunes old files.
 */
#include "core/logging.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace vantorel {

namespace fs = std::filesystem;

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
            return "TRACE";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Off:
            return "OFF";
    }
    // Reached only by a value that is none of the enumerators.
    return "INFO";
}

namespace {

// Case does not matter, and "warning" is taken as "warn". Empty or unknown text gives nullopt,
// which the filter parser turns into an error.
std::optional<LogLevel> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "trace") return LogLevel::Trace;
    if (lower == "debug") return LogLevel::Debug;
    if (lower == "info") return LogLevel::Info;
    if (lower == "warn" || lower == "warning") return LogLevel::Warn;
    if (lower == "error") return LogLevel::Error;
    if (lower == "off") return LogLevel::Off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
    });
}

// The "::" check keeps a match to whole name segments: "app_lib" covers "app_lib" and
// "app_lib::db", but not "app_library", where the two characters after the prefix are "ra".
bool covers(std::string_view directive, std::string_view target) {
    if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0)
        return false;
    return target.size() == directive.size() || target.compare(directive.size(), 2, "::") == 0;
}

}  // namespace

Result<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter f;
    bool have_default = false;
    size_t start = 0;
    // After a trailing comma start equals text.size(); that last round sees an empty part, which
    // is skipped like every other empty part.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string_view part = trim(text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!part.empty()) {
            size_t eq = part.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(part);
                if (!level) return make_error("invalid log directive \"{}\"", part);
                // A later bare level replaces an earlier one; with none at all the default stays
                // at Error.
                f.default_level_ = *level;
                have_default = true;
            } else {
                std::string_view target = trim(part.substr(0, eq));
                auto level = parse_level(trim(part.substr(eq + 1)));
                if (!valid_target(target) || !level)
                    return make_error("invalid log directive \"{}\"", part);
                f.directives_.emplace_back(std::string(target), *level);
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (!have_default && f.directives_.empty()) return Error("empty log filter");
    // The minimum must include the default as well as every directive, or the pre-check in
    // Logger::enabled would reject lines that the full filter allows. For "app_lib=info,warn" the
    // default is Warn and the result Info. Off has the highest value, so it never lowers the
    // minimum.
    f.min_level_ = f.default_level_;
    for (const auto& [target, level] : f.directives_) f.min_level_ = std::min(f.min_level_, level);
    return f;
}

LogFilter LogFilter::default_filter() {
    return LogFilter::parse(default_text()).value();
}

bool LogFilter::enabled(std::string_view target, LogLevel level) const {
    LogLevel threshold = default_level_;
    size_t best = 0;
    bool matched = false;
    for (const auto& [dir, lvl] : directives_) {
        // With >= the later of two directives of equal length wins: "app_lib=info,app_lib=debug"
        // lets Debug through.
        if (covers(dir, target) && (!matched || dir.size() >= best)) {
            threshold = lvl;
            best = dir.size();
            matched = true;
        }
    }
    // Off needs its own test, because a line logged at level Off would otherwise satisfy level >=
    // threshold.
    return threshold != LogLevel::Off && level >= threshold;
}

// Doubling the backslash keeps a typed \n distinct from an escaped line break. Bytes from 0x80 up
// pass unchanged, so UTF-8 text stays readable; an escape byte 0x1b becomes \x1b.
std::string log_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string log_user_text(std::string_view text) {
    const std::string escaped = log_escape(text);
    std::string out;
    out.reserve(escaped.size());
    for (size_t i = 0; i < escaped.size(); ++i) {
        // "«" is C2 AB and "»" C2 BB; log_escape leaves both bytes as they are.
        if (escaped[i] == '\xC2' && i + 1 < escaped.size() &&
            (escaped[i + 1] == '\xAB' || escaped[i + 1] == '\xBB')) {
            out += escaped[i + 1] == '\xAB' ? "\\u00ab" : "\\u00bb";
            ++i;
            continue;
        }
        out += escaped[i];
    }
    return out;
}

std::string log_file_name(TimePoint t) {
    return "vantorel.log." + format_utc_date(t);
}

// Names are not looked at: an old regular file directly in the folder is removed whatever it is
// called. Subfolders are not entered, and a folder that cannot be opened gives 0.
size_t prune_log_folder(const fs::path& folder, TimePoint now, std::chrono::seconds max_age) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    const auto cutoff = now - max_age;
    size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        // lstat: a link is never followed, so only regular files themselves are judged.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        TimePoint mtime{std::chrono::seconds(st.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
        // A file whose age is exactly max_age stays.
        if (mtime < cutoff) {
            std::error_code rm;
            if (fs::remove(it->path(), rm)) ++removed;
        }
    }
    return removed;
}

std::string Logger::format_line(TimePoint t, LogLevel level, std::string_view target,
                                std::string_view message) {
    // Microsecond precision and "Z", e.g. 2025-03-01T10:11:12.345678Z  INFO app_lib::db: ...
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
    std::string stamp = format_rfc3339(secs);
    stamp.resize(stamp.size() - 6);  // drop "+00:00"
    std::string line =
        fmt::format("{}.{:06d}Z {:>5} {}: ", stamp, micros, log_level_name(level), target);
    line += log_escape(message);
    return line;
}

Logger::Logger(Options options)
    : filter_(std::move(options.filter)),
      folder_(std::move(options.folder)),
      clock_(std::move(options.clock)),
      capacity_(options.queue_capacity) {
    // Started in the body, once the other members are initialized, because the writer uses them
    // straight away.
    writer_ = std::thread([this] { writer_loop(); });
}

Logger::~Logger() {
    {
        // Setting the flag under the mutex means the writer cannot miss it between testing its
        // condition and going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_writer_.notify_one();
    writer_.join();
}

void Logger::log(LogLevel level, std::string_view target, std::string_view message) {
    if (!enabled(target, level)) return;
    // One reading serves both the stamp in the text and the choice of daily file, so the two
    // agree.
    TimePoint now = clock_->now();
    Line line{now, format_line(now, level, target, message)};
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_) {
            // A dropped line is left out of enqueued_, so flush() does not wait for something that
            // will never be written.
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        queue_.push_back(std::move(line));
        ++enqueued_;
    }
    wake_writer_.notify_one();
}

void Logger::flush() {
    std::unique_lock lock(mutex_);
    // Lines queued after this snapshot do not prolong the wait. With 10 queued and 7 written it
    // waits for 10; written_ grows by whole batches and may jump past that, hence >=.
    uint64_t target = enqueued_;
    drained_.wait(lock, [&] { return written_ >= target; });
}

void Logger::writer_loop() {
    std::deque<Line> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_writer_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Stopping alone does not end the loop: lines still queued are written first.
            if (queue_.empty() && stopping_) break;
            // batch is empty here, so the swap also empties the queue and frees its whole capacity
            // for callers during the slow writes.
            batch.swap(queue_);
        }
        for (const auto& line : batch) write_line(line);
        // The stdio buffers go to the kernel before written_ advances, so a returning flush()
        // means the lines have left the process.
        if (file_) std::fflush(file_.get());
        std::fflush(stdout);
        {
            std::lock_guard lock(mutex_);
            written_ += batch.size();
        }
        batch.clear();
        drained_.notify_all();
    }
}

void Logger::write_line(const Line& line) {
    if (!folder_) {
        std::fwrite(line.text.data(), 1, line.text.size(), stdout);
        std::fputc('\n', stdout);
        return;
    }
    // The date comes from the line, not from the present moment, so a line queued before midnight
    // and written after it still lands in its own day's file.
    std::string date = format_utc_date(line.time);
    if (!file_ || date != open_date_) {
        // A new file begins with the first line written after UTC midnight.
        file_.reset();
        fs::path path = *folder_ / ("vantorel.log." + date);
        // Append mode keeps the lines already there when a day's file is opened again, after a
        // restart or when lines around midnight arrive out of order.
        file_.reset(std::fopen(path.c_str(), "ae"));
        if (file_) ::chmod(path.c_str(), 0600);
        // Stored even when opening failed; the !file_ test above makes the next line try again.
        open_date_ = date;
    }
    if (!file_) return;
    std::fwrite(line.text.data(), 1, line.text.size(), file_.get());
    std::fputc('\n', file_.get());
}

namespace {
std::mutex g_logger_mutex;
std::unique_ptr<Logger> g_logger_owner;  // guarded by g_logger_mutex
// Lets global_logger() read without taking the mutex; g_logger_owner holds the lifetime.
std::atomic<Logger*> g_logger{nullptr};
}  // namespace

Status install_global_logger(std::unique_ptr<Logger> logger) {
    std::lock_guard lock(g_logger_mutex);
    if (g_logger_owner) return Error("Unable to install global subscriber");
    g_logger_owner = std::move(logger);
    // The release store pairs with the acquire load in global_logger(), so a thread that sees the
    // pointer also sees a fully constructed logger.
    g_logger.store(g_logger_owner.get(), std::memory_order_release);
    return {};
}

Logger* global_logger() {
    return g_logger.load(std::memory_order_acquire);
}

void shutdown_global_logger() {
    // Declared outside the locked block so that the destructor, which drains the queue and joins
    // the writer, runs after g_logger_mutex is released.
    std::unique_ptr<Logger> old;
    {
        std::lock_guard lock(g_logger_mutex);
        g_logger.store(nullptr, std::memory_order_release);
        old = std::move(g_logger_owner);
    }
    // Threads that loaded the pointer just before may still be inside log(); callers shut
    // down only after the other threads have stopped.
}

}  // namespace vantorel
