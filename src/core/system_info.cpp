#include "core/system_info.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "core/unique_fd.h"

namespace vantorel {

namespace {

// Both files are a few KiB on ordinary machines; cpuinfo repeats a block per processor, and
// the first block is all that is read from it.
constexpr size_t kMeminfoLimit = 16 * 1024;
constexpr size_t kCpuinfoLimit = 64 * 1024;

// /proc files report size 0, so they are read until end of file or `limit` bytes.
std::optional<std::string> read_prefix(const std::filesystem::path& path, size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string out(limit, '\0');
    size_t done = 0;
    while (done < limit) {
        ssize_t n = ::read(fd.get(), out.data() + done, limit - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

std::string_view trim_blanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Calls on_line(key, value) for every "key: value" line, key and value trimmed, until it
// returns false. Lines without a colon are skipped.
template <typename F>
void for_each_field(std::string_view text, F&& on_line) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!on_line(trim_blanks(line.substr(0, colon)), trim_blanks(line.substr(colon + 1))))
            return;
    }
}

// "32791400 kB" -> MiB; anything else (no digits, another unit, overflow) is no figure.
std::optional<uint64_t> kib_to_mib(std::string_view value) {
    uint64_t kib = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
    if (ec != std::errc() || end == value.data()) return std::nullopt;
    if (trim_blanks(std::string_view(end, value.data() + value.size() - end)) != "kB")
        return std::nullopt;
    return kib >> 10;  // (kib * 1024) >> 20 without the multiplication's overflow
}

}  // namespace

MemoryFigures read_memory_figures(const std::filesystem::path& root) {
    MemoryFigures out;
    auto text = read_prefix(root / "proc/meminfo", kMeminfoLimit);
    if (!text) return out;
    bool total_seen = false, available_seen = false;
    for_each_field(*text, [&](std::string_view key, std::string_view value) {
        if (key == "MemTotal" && !total_seen) {
            total_seen = true;
            out.total_mb = kib_to_mib(value);
        } else if (key == "MemAvailable" && !available_seen) {
            available_seen = true;
            out.available_mb = kib_to_mib(value);
        }
        return !(total_seen && available_seen);
    });
    return out;
}

std::optional<std::string> read_cpu_model(const std::filesystem::path& root) {
    auto text = read_prefix(root / "proc/cpuinfo", kCpuinfoLimit);
    if (!text) return std::nullopt;
    std::optional<std::string> model;
    for_each_field(*text, [&](std::string_view key, std::string_view value) {
        if (key != "model name") return true;
        if (!value.empty()) model = std::string(value);
        return false;
    });
    return model;
}

std::string cpu_model_or_unknown(const std::filesystem::path& root) {
    return read_cpu_model(root).value_or("Unknown CPU");
}

unsigned logical_cpu_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 0u;
}

unsigned usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, logical_cpu_count());
}

uint64_t total_ram_mb() {
    static const uint64_t figure = read_memory_figures().total_mb.value_or(0);
    return figure;
}

}  // namespace vantorel
