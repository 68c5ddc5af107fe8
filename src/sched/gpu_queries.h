// Small GPU queries: free and total GPU memory and the driver version from the NVIDIA
// command-line tool (they answer only where an NVIDIA driver is installed and give nothing
// elsewhere), and the location and installation check of the optional CUDA runtime pack.
// The tool runs by argument vector (no shell), at most 64 KiB of its output is read, and it
// is killed after 5 s. Free functions; any thread. They block while the tool runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantorel::gpu {

inline constexpr std::chrono::milliseconds kNvidiaSmiTimeout{5000};

// Runs `nvidia-smi <query> --format=csv,noheader,nounits`; its standard output with invalid
// UTF-8 replaced, or nothing when it cannot start, fails, or runs past `timeout`.
std::optional<std::string> query_nvidia_smi(std::string_view query,
                                            std::chrono::milliseconds timeout = kNvidiaSmiTimeout);

// (free, total) MiB of the first GPU; nothing on a failed run or a first line that is not two
// unsigned numbers separated by a comma. Asked afresh on every call.
std::optional<std::pair<uint64_t, uint64_t>> free_total_vram_mb();

// The driver version, asked once per process and kept; nothing when the tool fails or
// answers empty or "N/A".
std::optional<std::string> driver_version();
// The same question asked afresh, without the cache.
std::optional<std::string> read_driver_version();

// $VANTOREL_CUDA_PACK_URL when set (also when empty), else the release server's address
// ending in "/cuda-runtime/12.6".
std::string cuda_pack_base_url();

// Whether <dir>/cuda_runtime holds the pack's three files, each with exactly its size.
bool cuda_pack_installed(const std::filesystem::path& dir);

}  // namespace vantorel::gpu
