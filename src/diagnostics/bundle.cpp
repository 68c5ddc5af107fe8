/*
 * Turns a folder of logs into one compressed text with a preview. `build_bundle` takes the paths
 * from `bundle_files`, loads them one after another with `read_log_text`, splits them with
 * `log_lines`, redacts the lines if asked and appends them to a single string that `gzip_compress`
 * packs at the end. The whole text stays in memory until then, and the first file that fails to
 * read ends the build without a bundle.
 */
#include "diagnostics/bundle.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/file_io.h"
#include "core/utf8.h"
#include "diagnostics/log_folders.h"

namespace vantorel::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDailyPrefix = "vantorel.log";

// The name as the bundle shows it: empty when it is not valid UTF-8.
std::string shown_name(const fs::path& path) {
    std::string name = path.filename().string();
    return is_valid_utf8(name) ? name : std::string();
}

}  // namespace

// Opened without blocking, so a FIFO or device that took a log's name fails instead of
// hanging the report.
Result<std::string> read_log_text(const fs::path& path) {
    auto fail = [&path] { return Error("read " + path.string()); };
    auto file = open_regular_file(path, FinalLink::Follow);
    if (!file.ok()) return fail();
    const auto size = static_cast<uint64_t>(std::max<off_t>(file->status.st_size, 0));
    // A 70 MiB file is read from offset 6 MiB, so the latest entries are the ones kept; up to 64
    // MiB the start is 0.
    const uint64_t start = size > kMaxLogBytesRead ? size - kMaxLogBytesRead : 0;
    std::string bytes(static_cast<size_t>(size - start), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        // The offset is explicit, so a short or interrupted read just continues at `start + got`.
        const ssize_t n = ::pread(file->fd.get(), bytes.data() + got, bytes.size() - got,
                                  static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail();
        if (n == 0) break;  // the file shrank meanwhile: keep what was there
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    if (start > 0) {
        // A cut usually lands inside a line, so everything through the first line feed goes; a
        // tail without a line feed leaves an empty text.
        const size_t lf = bytes.find('\n');
        bytes.erase(0, lf == std::string::npos ? bytes.size() : lf + 1);
    }
    if (is_valid_utf8(bytes)) return bytes;
    return utf8_lossy(bytes);
}

Json Bundle::preview_json() const {
    Json j = Json::object();
    j["files"] = files;
    j["raw_bytes"] = raw_bytes;
    j["gzip_bytes"] = gzip.size();
    j["sample"] = sample;
    return j;
}

std::vector<fs::path> bundle_files(const fs::path& logs) {
    std::vector<fs::path> daily;
    std::error_code ec;
    fs::directory_iterator it(logs, ec);
    // A listing error, at the start or midway, ends the loop and keeps the names gathered so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_valid_utf8(name) || !name.starts_with(kDailyPrefix)) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) continue;
        daily.push_back(it->path());
    }
    // Age is judged by name alone, not by modification time: sorted upwards, then reversed, the
    // highest name comes first and the cut below drops the lowest.
    std::sort(daily.begin(), daily.end());
    std::reverse(daily.begin(), daily.end());
    if (daily.size() > kDailyLogsInBundle) daily.resize(kDailyLogsInBundle);
    const fs::path panic = logs / kPanicLogName;
    struct stat st {};
    // Added after the cut, so the crash log never takes the place of a daily log.
    if (::stat(panic.c_str(), &st) == 0) daily.push_back(panic);
    return daily;
}

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": after the
// second line `pos` is 5, the size, and the loop ends without an empty third line.
std::vector<std::string_view> log_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) lf = text.size();
        std::string_view line = text.substr(pos, lf - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        pos = lf + 1;
    }
    return lines;
}

Result<std::string> gzip_compress(std::string_view text) {
    z_stream z{};
    // 15 + 16: a gzip wrapper; without deflateSetHeader it carries no name, no comment and
    // modification time 0.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return Error(z.msg != nullptr ? z.msg : "cannot start the compressor");
    std::string out;
    // Sized to zlib's upper bound for this input, so the single `deflate` call with `Z_FINISH` has
    // room to complete; the string is trimmed to `total_out` afterwards.
    out.resize(deflateBound(&z, static_cast<uLong>(text.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const std::string message = z.msg != nullptr ? z.msg : "compression failed";
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return Error(message);
    return out;
}

Result<Bundle> build_bundle(const fs::path& logs, bool redact, const RedactionNames& names) {
    Bundle bundle;
    std::string text;
    size_t sampled = 0;
    for (const fs::path& path : bundle_files(logs)) {
        const std::string name = shown_name(path);
        bundle.files.push_back(name);
        text += "==== ";
        text += name.empty() ? "log" : name;
        text += " ====\n";
        VANTOREL_ASSIGN_OR_RETURN(std::string content, read_log_text(path));
        for (std::string_view line : log_lines(content)) {
            // Declared outside the `if` because `line` may point into it until the appends below
            // are done.
            std::string redacted;
            if (redact) {
                redacted = redact_line(line, names);
                line = redacted;
            }
            if (sampled < kSampleLines) {
                // Tests the count, not whether the sample is empty: a blank first line followed by
                // "x" must give "\nx". The count runs on across files, and the "====" headers are
                // not sampled.
                if (sampled > 0) bundle.sample += '\n';
                bundle.sample += line;
                ++sampled;
            }
            text += line;
            text += '\n';
        }
    }
    bundle.raw_bytes = text.size();
    VANTOREL_ASSIGN_OR_RETURN(bundle.gzip, gzip_compress(text));
    return bundle;
}

}  // namespace vantorel::diagnostics
