/*
 * Checks the queries sent to nvidia-smi and the test for an installed CUDA pack, without needing a
 * GPU. A fake nvidia-smi script placed first on PATH plays the tool's answers, failures and hangs,
 * and records its arguments for inspection. The pack tests build sparse files of exact sizes in a
 * temporary folder. PATH and the environment variables belong to the whole process, so these tests
 * must not run in parallel threads.
 */
#include "sched/gpu_queries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace vantorel::gpu {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Puts a fake `nvidia-smi` shell script first on PATH for one test.
class FakeNvidiaSmi {
  public:
    // The script first writes its arguments, one per line, to a file named args beside itself and
    // then runs the given body. The old PATH stays behind the new folder because the script needs
    // ordinary commands such as dirname and sleep.
    explicit FakeNvidiaSmi(const std::string& body) {
        if (const char* p = std::getenv("PATH")) saved_ = p;
        const auto script = dir_ / "nvidia-smi";
        write_file(script,
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n" + body + "\n");
        ::chmod(script.c_str(), 0755);
        ::setenv("PATH", (dir_.path().string() + ":" + saved_).c_str(), 1);
    }
    // PATH is restored before the members are destroyed, so it no longer names the folder when
    // that goes away.
    ~FakeNvidiaSmi() { ::setenv("PATH", saved_.c_str(), 1); }
    std::string args() const { return read_file(dir_ / "args"); }

  private:
    TempDir dir_;
    std::string saved_;
};

TEST(NvidiaSmi, AnswersOfTheTool) {
    using Pair = std::optional<std::pair<uint64_t, uint64_t>>;
    using Text = std::optional<std::string>;
    struct Case {
        const char* name;
        const char* script;
        Pair vram;
        Text driver;
    };
    // Only the first output line counts, and the driver text is trimmed. Scripts that ignore their
    // argument give both queries the same text, which is why "100, 200" is also expected as a
    // driver version. A failing exit code discards output that would have parsed.
    const Case cases[] = {
        {"good CSV", R"(case "$1" in *memory*) echo "7800, 12288";; *) echo " 550.54.14 ";; esac)",
         Pair({7800, 12288}), Text("550.54.14")},
        {"several GPUs, CRLF", R"(printf '100, 200\r\n300, 400\r\n')", Pair({100, 200}),
         Text("100, 200")},
        {"N/A", R"(case "$1" in *memory*) echo "[N/A], [N/A]";; *) echo "N/A";; esac)",
         std::nullopt, std::nullopt},
        {"no comma", "echo 8192", std::nullopt, Text("8192")},
        {"signed or fractional", "echo '-5, 1.5'", std::nullopt, Text("-5, 1.5")},
        {"empty output", "true", std::nullopt, std::nullopt},
        {"exit 1", "echo '1, 2'; exit 1", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeNvidiaSmi tool(c.script);
        EXPECT_EQ(free_total_vram_mb(), c.vram) << c.name;
        // read_driver_version asks the tool on each call; driver_version would repeat the first
        // row's answer for all the rows.
        EXPECT_EQ(read_driver_version(), c.driver) << c.name;
    }
}

TEST(NvidiaSmi, RunsByArgumentVector) {
    FakeNvidiaSmi tool("echo ok");
    // A query with shell characters reaches the tool as one argument and runs nothing.
    EXPECT_EQ(query_nvidia_smi("--query-gpu=name; touch pwned"), "ok\n");
    // Two lines mean two arguments: the semicolon and the spaces stayed inside the first one,
    // where a shell would have split it.
    EXPECT_EQ(tool.args(), "--query-gpu=name; touch pwned\n--format=csv,noheader,nounits\n");
    (void)free_total_vram_mb();
    EXPECT_EQ(tool.args(), "--query-gpu=memory.free,memory.total\n--format=csv,noheader,nounits\n");
}

TEST(NvidiaSmi, MissingToolHangingToolAndFloodingTool) {
    {
        // Copied into a string, because the setenv below may invalidate the pointer that getenv
        // returned.
        const std::string saved = std::getenv("PATH");
        TempDir empty;
        ::setenv("PATH", empty.path().c_str(), 1);
        EXPECT_EQ(query_nvidia_smi("--query-gpu=name"), std::nullopt);
        EXPECT_EQ(free_total_vram_mb(), std::nullopt);
        ::setenv("PATH", saved.c_str(), 1);
    }
    {
        // A usable answer is printed before the hang, so this also shows that partial output is
        // dropped on a timeout.
        FakeNvidiaSmi tool("echo '1, 2'; sleep 60");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(query_nvidia_smi("--query-gpu=name", 300ms), std::nullopt);
        // The bound lies well above the 300 ms timeout and well below the 60 second sleep, so it
        // fails only if the query waits for the tool.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
    {
        // Far more than 64 KiB: the output is cut and the tool, writing on, fails.
        FakeNvidiaSmi tool("while :; do echo 0123456789abcdef0123456789abcdef; done");
        EXPECT_EQ(query_nvidia_smi("--query-gpu=name"), std::nullopt);
    }
    {
        FakeNvidiaSmi tool(R"(printf 'bad \377 byte\n')");
        // The octal escape is byte 0xFF, which is not valid UTF-8. It is replaced by U+FFFD, whose
        // three bytes are EF BF BD.
        EXPECT_EQ(query_nvidia_smi("--query-gpu=name"), "bad \xEF\xBF\xBD byte\n");
    }
}

TEST(NvidiaSmi, DriverVersionIsAskedOncePerProcess) {
    {
        FakeNvidiaSmi tool("echo 535.104.05");
        // This must be the first call of driver_version in the process; an earlier one would
        // already have fixed another answer.
        EXPECT_EQ(driver_version(), "535.104.05");
    }
    FakeNvidiaSmi changed("echo 999.0");
    EXPECT_EQ(driver_version(), "535.104.05");
    EXPECT_EQ(read_driver_version(), "999.0");
}

void make_file(const std::filesystem::path& p, off_t size) {
    // truncate needs an existing file, so an empty one is written first and then stretched.
    write_file(p, "");
    ASSERT_EQ(::truncate(p.c_str(), size), 0);  // sparse: no disk space is used
}

TEST(CudaPack, InstalledOnlyWithAllThreeFilesAtTheirSizes) {
    TempDir dir;
    EXPECT_FALSE(cuda_pack_installed(dir.path()));
    const auto pack = dir / "cuda_runtime";
    make_file(pack / "cublas64_12.dll", 104883712);
    make_file(pack / "cublasLt64_12.dll", 531812352 - 1);
    make_file(pack / "curand64_10.dll", 63279104);
    EXPECT_FALSE(cuda_pack_installed(dir.path()));  // one byte short
    make_file(pack / "cublasLt64_12.dll", 531812352);
    EXPECT_TRUE(cuda_pack_installed(dir.path()));
    // One byte too many is refused as well: the sizes must match exactly, not just reach a
    // minimum.
    make_file(pack / "curand64_10.dll", 63279104 + 1);
    EXPECT_FALSE(cuda_pack_installed(dir.path()));
}

TEST(CudaPack, BaseUrlFromTheEnvironmentEvenWhenEmpty) {
    ::unsetenv("VANTOREL_CUDA_PACK_URL");
    const std::string built_in = cuda_pack_base_url();
    // Only the scheme and the versioned ending are checked, so the host may change without
    // breaking the test.
    EXPECT_EQ(built_in.rfind("https://", 0), 0u) << built_in;
    EXPECT_TRUE(built_in.ends_with("/cuda-runtime/12.6")) << built_in;
    ::setenv("VANTOREL_CUDA_PACK_URL", "", 1);
    EXPECT_EQ(cuda_pack_base_url(), "");
    ::setenv("VANTOREL_CUDA_PACK_URL", "http://mirror.local/pack", 1);
    EXPECT_EQ(cuda_pack_base_url(), "http://mirror.local/pack");
    ::unsetenv("VANTOREL_CUDA_PACK_URL");
}

}  // namespace
}  // namespace vantorel::gpu
