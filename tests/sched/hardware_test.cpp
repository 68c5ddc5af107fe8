/*
 * Checks hardware detection and the performance profile recommended from it. Detection is given a
 * root folder with made-up proc files, a ready probe result and a function that reports GPU
 * memory, so memory sizes, CPU names and GPU kinds can be varied on any host. The thresholds and
 * sentences of the recommendation are then tested on their own with plain numbers. Two tests do
 * read the real machine: the one for the affinity mask and the one for detection with default
 * options.
 */
#include "sched/hardware.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "core/system_info.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

using testing::TempDir;
using testing::write_file;

// Divided by 1024 and rounded down, these give 32022 MB in total and 20480 MB available.
constexpr const char* kX86Meminfo =
    "MemTotal:       32791400 kB\n"
    "MemFree:         1234567 kB\n"
    "MemAvailable:   20971520 kB\n"
    "Buffers:          456789 kB\n";
// The two processors carry different model names, so the test can tell that the first one is used.
constexpr const char* kX86Cpuinfo =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "model name\t: Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz\n"
    "flags\t\t: fpu vme\n\n"
    "processor\t: 1\n"
    "model name\t: Second Processor\n";
// A typical arm64 kernel lists no model name at all.
constexpr const char* kArmCpuinfo =
    "processor\t: 0\n"
    "BogoMIPS\t: 48.00\n"
    "Features\t: fp asimd evtstrm\n"
    "CPU implementer\t: 0x41\n"
    "CPU part\t: 0xd08\n";

ml::ProbeResult probe(bool ok, ml::GpuStatus status) {
    // The error text is present only when the probe failed.
    return ml::ProbeResult{ok ? std::nullopt : std::optional<std::string>("no"), ok, status};
}

struct ProcTree {
    TempDir dir;
    ProcTree(const char* meminfo, const char* cpuinfo) {
        // A null text leaves the file out altogether, which is a different case from an empty or
        // malformed file.
        if (meminfo) write_file(dir / "proc/meminfo", meminfo);
        if (cpuinfo) write_file(dir / "proc/cpuinfo", cpuinfo);
    }
};

TEST(DetectHardware, ReadsTheProcFilesBelowItsRoot) {
    struct Case {
        const char* name;
        const char* meminfo;
        const char* cpuinfo;
        uint64_t total, available;
        const char* cpu;
    };
    // Figures that are missing or unreadable become 0 and a missing name becomes "Unknown CPU".
    // Without MemAvailable the available memory is 0 and MemFree is not used in its place. The
    // malformed row also shows that a figure in MB is not accepted, since only kB is understood.
    const Case cases[] = {
        {"x86", kX86Meminfo, kX86Cpuinfo, 32022, 20480, "Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz"},
        {"arm without model name", kX86Meminfo, kArmCpuinfo, 32022, 20480, "Unknown CPU"},
        {"old kernel without MemAvailable", "MemTotal:  8388608 kB\nMemFree:  1 kB\n", kX86Cpuinfo,
         8192, 0, "Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz"},
        {"malformed figures", "MemTotal: lots kB\nMemAvailable: 1024 MB\n", "model name\t:\n", 0, 0,
         "Unknown CPU"},
        {"no files", nullptr, nullptr, 0, 0, "Unknown CPU"},
    };
    const auto unavailable = probe(false, ml::GpuStatus::CudaError);
    for (const Case& c : cases) {
        ProcTree tree(c.meminfo, c.cpuinfo);
        // The last member, the GPU memory query, can stay empty because a CudaError probe does not
        // lead to it.
        HardwareInfo hw = detect_hardware({tree.dir.path(), &unavailable, {}});
        EXPECT_EQ(hw.total_ram_mb, c.total) << c.name;
        EXPECT_EQ(hw.available_ram_mb, c.available) << c.name;
        EXPECT_EQ(hw.cpu_model, c.cpu) << c.name;
        // The core count comes from the running system and not from the made-up cpuinfo, which
        // lists two processors at most.
        EXPECT_EQ(hw.cpu_cores, static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN))) << c.name;
    }
}

// The count follows the calling thread's affinity mask, which taskset or a cpuset narrows
// below the online processors; a thread narrowed to one or two of them sees one or two.
TEST(UsableCpuCount, FollowsTheAffinityMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    // A pid of 0 means the calling thread, so this is the mask that the count below must follow.
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usable_cpu_count(), static_cast<unsigned>(CPU_COUNT(&all)));
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    for (size_t want : {size_t{1}, size_t{2}}) {
        // A host or container with a single usable processor cannot test the narrower mask of two,
        // so that round is skipped.
        if (cpus.size() < want) continue;
        unsigned seen = 0;
        // The mask is narrowed in a thread of its own and goes away with it, leaving the test
        // thread and later tests unaffected.
        std::thread narrowed([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            // The processors are picked from those already allowed, because numbers such as 0 and
            // 1 may be outside the mask in a container.
            for (size_t i = 0; i < want; ++i) CPU_SET(cpus[i], &some);
            if (::pthread_setaffinity_np(pthread_self(), sizeof some, &some) == 0)
                seen = usable_cpu_count();
        });
        narrowed.join();
        EXPECT_EQ(seen, want);
    }
}

TEST(DetectHardware, GpuDescriptionAndKindFollowTheProbe) {
    ProcTree tree("MemTotal: 33554432 kB\nMemAvailable: 1048576 kB\n", kX86Cpuinfo);  // 32 GiB
    int vram_asked = 0;
    auto vram = [&]() -> std::optional<std::pair<uint64_t, uint64_t>> {
        ++vram_asked;
        // Free memory first, then total. The Max expected for CUDA shows that the total of 12288
        // decides; the recommendation table below gives only Lite for 5000.
        return std::make_pair(uint64_t{4000}, uint64_t{12288});
    };
    struct Case {
        ml::ProbeResult probe;
        bool available;
        const char* description;
        PerformanceProfile profile;  // with 32 GiB of memory and 12 GiB of GPU memory
    };
    // Only the two active states count as an available GPU. Each of the other three ends in Lite
    // despite the 32 GiB of memory, and differs only in its description.
    const Case cases[] = {
        {probe(true, ml::GpuStatus::MetalActive), true, "Metal GPU detected",
         PerformanceProfile::Max},
        {probe(true, ml::GpuStatus::CudaActive), true, "CUDA GPU detected",
         PerformanceProfile::Max},
        {probe(false, ml::GpuStatus::NoNvidiaGpu), false, "No NVIDIA GPU detected",
         PerformanceProfile::Lite},
        {probe(false, ml::GpuStatus::CudaRuntimeMissing), false,
         "NVIDIA GPU found, CUDA runtime not installed", PerformanceProfile::Lite},
        {probe(false, ml::GpuStatus::CudaError), false, "GPU unavailable",
         PerformanceProfile::Lite},
    };
    for (const Case& c : cases) {
        HardwareInfo hw = detect_hardware({tree.dir.path(), &c.probe, vram});
        EXPECT_EQ(hw.gpu_available, c.available) << c.description;
        EXPECT_EQ(hw.gpu_description, c.description);
        EXPECT_EQ(hw.recommended_profile, c.profile) << c.description;
    }
    EXPECT_EQ(vram_asked, 1);  // only the CUDA branch asks for GPU memory
}

TEST(DetectHardware, ThisBuildHasNoGpuAndRecommendsLite) {
    // Default options read the real proc files and run the real probe, so the memory checks
    // compare with the host instead of fixed numbers.
    HardwareInfo hw = detect_hardware();
    EXPECT_FALSE(hw.gpu_available);
    EXPECT_EQ(hw.gpu_description, "GPU unavailable");
    EXPECT_EQ(hw.recommended_profile, PerformanceProfile::Lite);
    EXPECT_EQ(hw.total_ram_mb, total_ram_mb());
    EXPECT_GT(hw.total_ram_mb, 0u);
    EXPECT_LE(hw.available_ram_mb, hw.total_ram_mb);
    auto j = hw.to_json();
    std::vector<std::string> keys;
    // Iteration follows the order of the JSON object, so the expected list fixes the order of the
    // fields as well as their names.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"total_ram_mb", "available_ram_mb", "cpu_model",
                                              "cpu_cores", "gpu_available", "gpu_description",
                                              "recommended_profile", "recommended_reason"}));
    EXPECT_EQ(j["recommended_profile"], "lite");
}

TEST(Recommendation, ProfilesAndTheirSentences) {
    using P = PerformanceProfile;
    struct Case {
        // System memory in MB. For Metal it is also the memory the GPU works with, so those rows
        // give no separate figure.
        uint64_t ram;
        GpuKind kind;
        // Empty when the size of the GPU memory is not known, which for CUDA gives Balanced and
        // not Lite.
        std::optional<uint64_t> vram;
        P profile;
        const char* reason;
    };
    // On Metal, 14999 is still Lite, 15000 is Balanced and 24000 is Max. CUDA weighs both
    // memories: 10000 MB on the card with 16000 MB of system memory gives Max, while 12288 MB with
    // only 12000 MB gives Balanced. Without a usable GPU, large figures for both still give Lite.
    // The sentences divide by 1024 and round down, so 15000 reads as 14 GB, 24000 as 23 GB and
    // 10000 as 9 GB.
    const Case cases[] = {
        {16384, GpuKind::Metal, std::nullopt, P::Balanced,
         "16 GB unified memory fits the mid AI features. Max also loads a large chat model that "
         "wants about 24 GB."},
        {14999, GpuKind::Metal, std::nullopt, P::Lite,
         "On Apple Silicon the AI models share this 14 GB with your apps, so heavier tiers can "
         "stutter or freeze. Search stays fast and light."},
        {15000, GpuKind::Metal, std::nullopt, P::Balanced,
         "14 GB unified memory fits the mid AI features. Max also loads a large chat model that "
         "wants about 24 GB."},
        {24000, GpuKind::Metal, std::nullopt, P::Max,
         "23 GB unified memory is enough for the full on-device AI stack."},
        {32000, GpuKind::Cuda, 8192, P::Balanced,
         "8 GB of GPU memory fits the mid AI features on the graphics card."},
        {12000, GpuKind::Cuda, 12288, P::Balanced,
         "12 GB of GPU memory fits the mid AI features on the graphics card."},
        {16000, GpuKind::Cuda, 10000, P::Max,
         "9 GB of GPU memory runs the AI models on the graphics card, sparing your system RAM."},
        {32000, GpuKind::Cuda, 5000, P::Lite,
         "4 GB of GPU memory is too little for the AI models, so search-only runs smoothest."},
        {32000, GpuKind::Cuda, std::nullopt, P::Balanced,
         "A CUDA GPU was detected. The AI models run on the graphics card."},
        {65536, GpuKind::None, 24576, P::Lite,
         "No usable GPU. Running the AI models on the CPU is slow and pegs every core, so "
         "search-only runs smoothest."},
    };
    for (const Case& c : cases) {
        Recommendation r = recommendation(c.ram, c.kind, c.vram);
        EXPECT_EQ(r.profile, c.profile) << c.ram << " " << c.vram.value_or(0);
        // The whole sentence is compared, so a change of wording or rounding has to be made in the
        // table too.
        EXPECT_EQ(r.reason, c.reason);
    }
}

}  // namespace
}  // namespace vantorel
