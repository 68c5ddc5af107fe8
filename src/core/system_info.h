// Facts about the machine read from the kernel: total and available memory (/proc/meminfo),
// the first processor's model name (/proc/cpuinfo), the number of online processors and the
// number this process may run on.
// The readers take the file-system root as a parameter so that tests can hand them fixture
// trees; each reads a bounded prefix of its file and turns a missing or malformed line into
// "no figure". Free functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vantorel {

struct MemoryFigures {
    std::optional<uint64_t> total_mb;      // MemTotal in MiB (bytes >> 20)
    std::optional<uint64_t> available_mb;  // MemAvailable in MiB (bytes >> 20)
};

// Reads <root>/proc/meminfo afresh.
MemoryFigures read_memory_figures(const std::filesystem::path& root = "/");
// The value of the first "model name" line of <root>/proc/cpuinfo; none when the file has no
// such line (many ARM kernels) or cannot be read.
std::optional<std::string> read_cpu_model(const std::filesystem::path& root = "/");
// The first model name, or "Unknown CPU".
std::string cpu_model_or_unknown(const std::filesystem::path& root = "/");
// Logical processors online now (sysconf); 0 when the figure is unavailable.
unsigned logical_cpu_count();
// Processors the calling thread may run on (its affinity mask, which a process started under
// taskset or in a cpuset has narrowed), at least 1; the online count when the mask cannot be
// read. Workers sized by it never outnumber the processors they can actually get.
unsigned usable_cpu_count();

// The machine's total memory in MiB, measured once per process on first use and never changed
// afterwards; 0 when /proc/meminfo gives no figure. The low-memory rules compare it with
// kLowMemoryMb.
uint64_t total_ram_mb();

// A machine with at most this much memory is a low-memory one: the interactive model commands
// refuse to run beside an index run, idle models unload sooner and the captioner loads lazily.
inline constexpr uint64_t kLowMemoryMb = 12288;

}  // namespace vantorel
