// The audit's measurements: resident memory and CPU use over a fixture /proc folder, the GPU
// tool's answers through fake `nvidia-smi` scripts on PATH, and the report texts against
// golden files.
#include "diagnostics/audit_sampler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "diagnostics/audit_report.h"
#include "support/temp_dir.h"

namespace vantorel::diagnostics {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string stat_line(uint64_t utime, uint64_t stime) {
    // The command name holds a space and a parenthesis, as a process may name itself.
    return "77 (vantorel (x) y) S 1 77 77 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " +
           std::to_string(stime) + " 0 0 20 0 9 0 100 1000 256\n";
}

TEST(ProcReader, ReadsResidentPagesAndCpuTimeOverTheWallTime) {
    TempDir proc;
    write_file(proc / "self" / "statm", "5000 2560 100 10 0 900 0\n");
    write_file(proc / "self" / "stat", stat_line(100, 50));
    ProcReader reader(proc.path());
    const auto t0 = std::chrono::steady_clock::now();
    const auto first = reader.read(t0);
    EXPECT_EQ(first.rss_mb, 2560 * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1048576);
    EXPECT_EQ(first.cpu_pct, 0.0f);  // nothing to compare with yet
    // Two seconds of CPU time in half a second of wall time: four cores busy.
    const auto hz = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    write_file(proc / "self" / "stat", stat_line(100 + hz, 50 + hz));
    EXPECT_FLOAT_EQ(reader.read(t0 + milliseconds(500)).cpu_pct, 400.0f);

    // The process entry gone: both figures 0.
    fs::remove_all(proc / "self");
    const auto gone = reader.read(t0 + milliseconds(1000));
    EXPECT_EQ(gone.rss_mb, 0u);
    EXPECT_EQ(gone.cpu_pct, 0.0f);
}

TEST(GpuAnswers, TheFieldsReadAsTheToolWritesThem) {
    EXPECT_EQ(parse_compute_apps("4242, 512\n", 4242), 512u);
    EXPECT_EQ(parse_compute_apps("1, 9\n4242, 512\nbad\n4242, 600\n", 4242), 600u);  // the last
    EXPECT_EQ(parse_compute_apps("4242, [N/A]\n", 4242), 0u);
    EXPECT_EQ(parse_compute_apps("42420, 512\n", 4242), 0u);
    EXPECT_EQ(parse_compute_apps("", 4242), 0u);
    EXPECT_EQ(parse_gpu_query(" 37 , 2048\n99, 1\n"), (std::pair<uint8_t, uint64_t>{37, 2048}));
    EXPECT_EQ(parse_gpu_query("+5, +7"), (std::pair<uint8_t, uint64_t>{5, 7}));
    EXPECT_EQ(parse_gpu_query("[N/A], 2048"), (std::pair<uint8_t, uint64_t>{0, 2048}));
    EXPECT_EQ(parse_gpu_query("300, x"), (std::pair<uint8_t, uint64_t>{0, 0}));
    EXPECT_EQ(parse_gpu_query("37"), (std::pair<uint8_t, uint64_t>{0, 0}));
}

struct FakeTool : ::testing::Test {
    TempDir bin;
    std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }
    // An `nvidia-smi` answering the two queries with `apps` and `gpu`, then exiting `code`.
    void install(const std::string& apps, const std::string& gpu, int code = 0) {
        write_file(bin / "nvidia-smi",
                   "#!/bin/sh\ncase \"$1\" in\n--query-compute-apps=pid,used_memory) printf '" +
                       apps + "';;\n--query-gpu=utilization.gpu,memory.used) printf '" + gpu +
                       "';;\nesac\nexit " + std::to_string(code) + "\n");
        ::chmod((bin / "nvidia-smi").c_str(), 0755);
        ::setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
    }
};

TEST_F(FakeTool, TheToolsAnswersBecomeTheFigures) {
    install("1, 64\\n4242, 512\\n4242, [N/A]\\n", "37, 2048\\n12, 99\\n");
    const GpuReader reader;
    ASSERT_TRUE(reader.available());
    const auto r = reader.read(4242);
    EXPECT_EQ(r.vram_mb,
              512u);  // the later line for the process does not read, so it replaces nothing
    EXPECT_EQ(r.vram_total_mb, 2048u);
    EXPECT_EQ(r.gpu_util_pct, 37);
}

TEST_F(FakeTool, AFailingToolGivesZeros) {
    install("4242, 512\\n", "37, 2048\\n", 1);
    const auto r = GpuReader().read(4242);
    EXPECT_EQ(r.vram_mb, 0u);
    EXPECT_EQ(r.vram_total_mb, 0u);
    EXPECT_EQ(r.gpu_util_pct, 0);
}

TEST_F(FakeTool, WithoutTheToolNothingIsStarted) {
    ::setenv("PATH", bin.path().c_str(), 1);
    const GpuReader reader;
    EXPECT_FALSE(reader.available());
    // Installed later: the reader looked once and still starts nothing.
    install("4242, 512\\n", "37, 2048\\n");
    EXPECT_EQ(reader.read(4242).vram_total_mb, 0u);
}

struct ReportTexts : ::testing::Test {
    std::string saved_tz = std::getenv("TZ") != nullptr ? std::getenv("TZ") : "";
    bool had_tz = std::getenv("TZ") != nullptr;
    const std::chrono::system_clock::time_point generated =
        std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (had_tz)
            ::setenv("TZ", saved_tz.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    static std::string golden(const std::string& name) {
        return read_file(fs::path(VANTOREL_TEST_DATA_DIR) / "audit" / name);
    }
};

Sample sample(uint64_t t, const char* phase, uint64_t rss, uint64_t vram, uint8_t gpu, float cpu) {
    return Sample{t, phase, rss, 0, vram, gpu, cpu};
}

TEST_F(ReportTexts, PercentilesMediansPeaksAndDeltasMatchTheGoldenReport) {
    std::vector<Sample> samples = {
        // Two samples: the median is the larger one.
        sample(0, "boot-wait", 100, 0, 0, 10.0f), sample(1500, "boot-wait", 120, 0, 5, 30.3f),
        // One sample: duration 0, median and peak equal it.
        sample(70000, "active-idle-after-chat", 500, 2000, 50, 5.5f),
        sample(80000, "performance-idle", 400, 1000, 20, 1.0f),
        sample(81000, "performance-idle", 380, 900, 10, 2.0f),
        sample(82999, "performance-idle", 390, 950, 15, 3.0f),
        // gaming-idle has none: its row is zeros and it contributes zeros.
    };
    std::vector<JitterTick> ticks;
    // Ten ticks: p50 is the sixth smallest (index 5), p95 and p99 the largest.
    for (uint64_t us : {10000, 1000, 9000, 2000, 8000, 3000, 7000, 4000, 6000, 5000})
        ticks.push_back({"indexing", us});
    ticks.push_back({"boot-wait", 1540});
    EXPECT_EQ(samples_csv(samples), golden("samples.csv"));
    EXPECT_EQ(jitter_csv(ticks), golden("jitter.csv"));
    EXPECT_EQ(audit_markdown(samples, ticks, generated), golden("report.md"));
}

TEST_F(ReportTexts, EmptyListsKeepTheirHeadersAndZeroRows) {
    EXPECT_EQ(samples_csv({}), "t_ms,phase,rss_mb,vram_mb,vram_total_mb,gpu_util_pct,cpu_pct\n");
    EXPECT_EQ(jitter_csv({}), "phase,lateness_us\n");
    EXPECT_EQ(audit_markdown({}, {}, generated), golden("empty.md"));
}

TEST_F(ReportTexts, TheFilesShareOneLocalTimeStamp) {
    const auto paths = audit_report_paths("/out", generated);
    EXPECT_EQ(paths.csv, "/out/perf_audit_20270115_080000.csv");
    EXPECT_EQ(paths.jitter, "/out/perf_audit_20270115_080000_jitter.csv");
    EXPECT_EQ(paths.markdown, "/out/perf_audit_20270115_080000.md");
}

}  // namespace
}  // namespace vantorel::diagnostics
