// The random-weight Qwen2 GGUF files of the language-model benchmarks, in the published 0.5B
// and 1.5B shapes and the Q4_K_M mix: made on first use by
// tools/fixtures/make_qwen2_bench_gguf.py (a minute or two), kept in VANTOREL_LLM_BENCH_DIR
// when that is set, else in the folder the caller names. Main thread of a benchmark.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace vantorel::bench {

// The file "qwen2-{shape}-q4_k_m.gguf" ("0.5b" or "1.5b"), made when missing.
Result<std::filesystem::path> qwen2_bench_gguf(const std::string& shape,
                                               const std::filesystem::path& source_dir,
                                               const std::filesystem::path& default_dir);

}  // namespace vantorel::bench
