/*
 * Finds the benchmark model file for a shape, or runs the Python generator to make it and waits
 * for the result. The directory is settled first, then an existing file ends the call early.
 */
#include "qwen2_bench_gguf.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/child_process.h"

namespace vantorel::bench {

Result<std::filesystem::path> qwen2_bench_gguf(const std::string& shape,
                                               const std::filesystem::path& source_dir,
                                               const std::filesystem::path& default_dir) {
    const char* env = std::getenv("VANTOREL_LLM_BENCH_DIR");
    // A variable that is set but empty counts as unset.
    const std::filesystem::path dir =
        env != nullptr && *env != '\0' ? std::filesystem::path(env) : default_dir;
    const std::filesystem::path file = dir / ("qwen2-" + shape + "-q4_k_m.gguf");
    // The name alone decides: the contents are not checked, so a changed generator takes effect
    // only after the old file is deleted.
    if (std::filesystem::exists(file)) return file;
    std::filesystem::create_directories(file.parent_path());
    // Debian's interpreter, into which python3-numpy installs.
    const std::vector<std::string> argv = {
        "/usr/bin/python3", (source_dir / "tools/fixtures/make_qwen2_bench_gguf.py").string(),
        "--shape", shape, file.string()};
    std::fprintf(stderr, "making %s (a minute or two)\n", file.c_str());
    auto made = run_child(argv, {.max_output = 4096, .timeout = std::chrono::minutes(30)});
    if (!made.ok()) return made.error();
    // A clean exit is not enough; the file must also be there.
    if (!made->succeeded() || !std::filesystem::exists(file))
        return make_error("{} {} --shape {} {} failed; run it by hand to see why", argv[0], argv[1],
                          shape, file.string());
    return file;
}

}  // namespace vantorel::bench
