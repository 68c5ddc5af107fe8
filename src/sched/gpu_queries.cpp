/*
 * Turns the text output of the NVIDIA tool into typed answers and checks the runtime pack on disk.
 * Both GPU questions go through one bounded child run, then take the first output line, trim it
 * and check it strictly. A failure at any of these steps gives an empty result instead of an
 * error, so callers cannot tell a missing tool from an unusable answer.
 */
#include "sched/gpu_queries.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "core/child_process.h"
#include "core/utf8.h"

#ifndef VANTOREL_RELEASE_ORIGIN
#error "VANTOREL_RELEASE_ORIGIN must be defined by the build"
#endif

namespace vantorel::gpu {

namespace {

struct PackFile {
    const char* name;
    uintmax_t size;
};
constexpr std::array<PackFile, 3> kPackFiles = {{
    {"cublas64_12.dll", 104883712},
    {"cublasLt64_12.dll", 531812352},
    {"curand64_10.dll", 63279104},
}};

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The whole string must be digits: "8192" gives 8192, while "8192 MiB", "-1", an empty string and
// a number too large for 64 bits give nothing.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || s.empty() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::string> query_nvidia_smi(std::string_view query,
                                            std::chrono::milliseconds timeout) {
    ChildOptions limits;
    limits.max_output = 64 * 1024;
    limits.timeout = timeout;
    auto run =
        run_child({"nvidia-smi", std::string(query), "--format=csv,noheader,nounits"}, limits);
    if (!run.ok() || !run->succeeded()) return std::nullopt;
    return utf8_lossy(run->output);
}

std::optional<std::pair<uint64_t, uint64_t>> free_total_vram_mb() {
    auto out = query_nvidia_smi("--query-gpu=memory.free,memory.total");
    if (!out) return std::nullopt;
    // The line is a view into the buffer of out, which must stay alive and unchanged while the
    // parts are parsed.
    std::string_view line = first_line(*out);
    size_t comma = line.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    // For "8000, 24000" the part after the comma still starts with a blank, which the number
    // parser would reject without the trim.
    auto free_mb = parse_unsigned(trim(line.substr(0, comma)));
    auto total_mb = parse_unsigned(trim(line.substr(comma + 1)));
    if (!free_mb || !total_mb) return std::nullopt;
    return std::make_pair(*free_mb, *total_mb);
}

std::optional<std::string> read_driver_version() {
    auto out = query_nvidia_smi("--query-gpu=driver_version");
    if (!out) return std::nullopt;
    std::string_view version = trim(first_line(*out));
    if (version.empty() || version.find("N/A") != std::string_view::npos) return std::nullopt;
    return std::string(version);
}

std::optional<std::string> driver_version() {
    // The first result is kept even when it is empty, so a driver that becomes available later is
    // not noticed by this function. Concurrent first callers wait for the one query.
    static const std::optional<std::string> cached = read_driver_version();
    return cached;
}

std::string cuda_pack_base_url() {
    if (const char* v = std::getenv("VANTOREL_CUDA_PACK_URL")) return v;
    return std::string(VANTOREL_RELEASE_ORIGIN) + "/cuda-runtime/12.6";
}

bool cuda_pack_installed(const std::filesystem::path& dir) {
    const auto folder = dir / "cuda_runtime";
    for (const auto& f : kPackFiles) {
        std::error_code ec;
        // The error code form reports a missing file without throwing. Comparing exact sizes makes
        // a partly copied file count as not installed.
        uintmax_t size = std::filesystem::file_size(folder / f.name, ec);
        if (ec || size != f.size) return false;
    }
    return true;
}

}  // namespace vantorel::gpu
